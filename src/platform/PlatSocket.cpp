/*
 * Wraps IPv4 BSD sockets. Ipv4Addr keeps address and port in host order, and ToSockaddr and
 * FromSockaddr convert them at each system call. Failures return -1 with errno set, which
 * SockLastError reads. Send, SendTo and the buffer-size reads go through atomic function pointers
 * that another function can replace, and null restores the system call. The poll helpers turn poll
 * results into readable, writable and except flags the way select reports them. The drop counters
 * read SO_MEMINFO, either for one socket or summed over the process's UDP sockets bound to a port.
 */
#include "platform/PlatSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plat {
namespace {

sockaddr_in ToSockaddr(const Ipv4Addr& a) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  // For example, ip 0x7F000001 and port 8080 are stored in network byte order here.
  sin.sin_addr.s_addr = htonl(a.ip);
  sin.sin_port = htons(a.port);
  return sin;
}

Ipv4Addr FromSockaddr(const sockaddr_in& sin) {
  Ipv4Addr a;
  a.ip = ntohl(sin.sin_addr.s_addr);
  a.port = ntohs(sin.sin_port);
  return a;
}

int SetIntOption(SockHandle s, int level, int name, int value) {
  return setsockopt(s, level, name, &value, sizeof value);
}

int GetIntOption(SockHandle s, int level, int name, int* value) {
  socklen_t len = sizeof *value;
  return getsockopt(s, level, name, value, &len);
}

int SetTimeoutOption(SockHandle s, int name, int ms) {
  if (ms < 0) {
    errno = EINVAL;
    return -1;
  }
  timeval tv;
  // For example, 2500 ms gives 2 s and 500000 us; a zero timeval turns the timeout off.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv);
}

}  // namespace

int SockLastError() { return errno; }
void SockSetLastError(int error) { errno = error; }

SockHandle SockCreate(SockType type) {
  const int kind = type == SockType::kUdp ? SOCK_DGRAM : SOCK_STREAM;
  // SOCK_CLOEXEC keeps the descriptor out of any program started by exec.
  return socket(AF_INET, kind | SOCK_CLOEXEC, 0);
}

int SockClose(SockHandle s) { return close(s); }

int SockShutdownBoth(SockHandle s) { return shutdown(s, SHUT_RDWR); }

int SockPollOne(SockHandle s, bool wantRead, bool wantWrite, bool wantExcept, int timeoutMs,
                bool* readable, bool* writable, bool* except) {
  pollfd p;
  p.fd = s;
  p.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0) |
                                (wantExcept ? POLLPRI : 0));
  p.revents = 0;
  const int n = poll(&p, 1, timeoutMs);
  if (n < 0) return -1;
  // POLLNVAL means s is not an open descriptor.
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // select reports a socket with an error or a hang-up as readable and
  // writable; keep that so a waiting caller wakes and learns the error.
  const bool broken = (p.revents & (POLLERR | POLLHUP)) != 0;
  const bool r = wantRead && ((p.revents & POLLIN) || broken);
  // A hang-up alone makes the socket readable but not writable; an error makes it both.
  const bool w = wantWrite && ((p.revents & POLLOUT) || (p.revents & POLLERR));
  const bool x = wantExcept && (p.revents & POLLPRI);
  if (readable) *readable = r;
  if (writable) *writable = w;
  if (except) *except = x;
  // Returns 1 when a wanted condition holds, and 0 on time-out or when only unwanted events came.
  return (r || w || x) ? 1 : 0;
}

int SockRecvFrom(SockHandle s, void* buf, int len, Ipv4Addr* from) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  socklen_t slen = sizeof sin;
  // MSG_TRUNC makes the kernel report the datagram's real length.
  const ssize_t n = recvfrom(s, buf, static_cast<size_t>(len), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&sin), &slen);
  if (n < 0) return -1;
  // For a datagram larger than the buffer, only len bytes were copied and the rest is gone. For
  // example, 1500 bytes into 1000 gives n of 1500 and fails with EMSGSIZE.
  if (n > len) {
    errno = EMSGSIZE;
    return -1;
  }
  if (from) *from = FromSockaddr(sin);
  return static_cast<int>(n);
}

int SockConnect(SockHandle s, const Ipv4Addr& to) {
  const sockaddr_in sin = ToSockaddr(to);
  return connect(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

int SockGetName(SockHandle s, Ipv4Addr* local) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  socklen_t slen = sizeof sin;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sin), &slen) != 0) return -1;
  if (sin.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (local) *local = FromSockaddr(sin);
  return 0;
}

int SockSendSystem(SockHandle s, const void* buf, int len) {
  // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE.
  return static_cast<int>(send(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}

namespace {
// Atomic so that a sender on another thread never reads a torn pointer.
std::atomic<SockSendFn> g_sendFn{&SockSendSystem};
std::atomic<SockSendToFn> g_sendToFn{&SockSendToSystem};
}  // namespace

SockSendFn SockReplaceSend(SockSendFn fn) {
  // Returns the previous function. A null argument puts the system call back, so SockSend never
  // loads a null pointer.
  return g_sendFn.exchange(fn != nullptr ? fn : &SockSendSystem, std::memory_order_acq_rel);
}

int SockSend(SockHandle s, const void* buf, int len) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  return g_sendFn.load(std::memory_order_acquire)(s, buf, len);
}

int SockRecv(SockHandle s, void* buf, int len) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = recv(s, buf, static_cast<size_t>(len), 0);
  // A blocking socket gets EAGAIN only when its receive timeout runs out, and that is reported as
  // ETIMEDOUT. A non-blocking socket, or one whose flags cannot be read, reports EAGAIN.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    const int flags = fcntl(s, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) errno = ETIMEDOUT;  // SO_RCVTIMEO expired
    else errno = EAGAIN;
  }
  return static_cast<int>(n);
}

int SockSetNonBlocking(SockHandle s, bool on) {
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0) return -1;
  // Only O_NONBLOCK changes; the other status flags are written back as they were read.
  return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Reading SO_ERROR also clears it, for example the result of a non-blocking connect once poll
// reports the socket writable.
int SockPendingError(SockHandle s, int* error) { return GetIntOption(s, SOL_SOCKET, SO_ERROR, error); }

int SockSetLinger(SockHandle s, bool on, int seconds) {
  linger l;
  l.l_onoff = on ? 1 : 0;
  // With on and 0 seconds, close resets the connection instead of shutting it down gracefully.
  l.l_linger = seconds;
  return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int SockSetSendTimeoutMs(SockHandle s, int ms) { return SetTimeoutOption(s, SO_SNDTIMEO, ms); }
int SockSetRecvTimeoutMs(SockHandle s, int ms) { return SetTimeoutOption(s, SO_RCVTIMEO, ms); }

// Linux reports (and takes into account) twice the size that was set; the
// caller compares sizes it reads, so that is what it gets.
int SockGetRecvBufSystem(SockHandle s, int* bytes) { return GetIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes); }
int SockGetSendBufSystem(SockHandle s, int* bytes) { return GetIntOption(s, SOL_SOCKET, SO_SNDBUF, bytes); }

namespace {
std::atomic<SockGetBufFn> g_getRecvBufFn{&SockGetRecvBufSystem};
std::atomic<SockGetBufFn> g_getSendBufFn{&SockGetSendBufSystem};
}  // namespace

SockGetBufFn SockReplaceGetRecvBuf(SockGetBufFn fn) {
  return g_getRecvBufFn.exchange(fn != nullptr ? fn : &SockGetRecvBufSystem, std::memory_order_acq_rel);
}

SockGetBufFn SockReplaceGetSendBuf(SockGetBufFn fn) {
  return g_getSendBufFn.exchange(fn != nullptr ? fn : &SockGetSendBufSystem, std::memory_order_acq_rel);
}

// Reads go through the replaceable pointers, while the matching sets always go to the kernel.
int SockGetRecvBuf(SockHandle s, int* bytes) { return g_getRecvBufFn.load(std::memory_order_acquire)(s, bytes); }
int SockSetRecvBuf(SockHandle s, int bytes) { return SetIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes); }
int SockGetSendBuf(SockHandle s, int* bytes) { return g_getSendBufFn.load(std::memory_order_acquire)(s, bytes); }
int SockSetSendBuf(SockHandle s, int bytes) { return SetIntOption(s, SOL_SOCKET, SO_SNDBUF, bytes); }

int SockSetNoDelay(SockHandle s, bool on) { return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

int SockSetKeepAlive(SockHandle s, bool on) { return SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

int SockSetKeepAliveTimes(SockHandle s, uint32_t idleMs, uint32_t intervalMs) {
  auto seconds = [](uint32_t ms) {
    // Rounds up to whole seconds and clamps to 1..32767. For example, 1500 ms gives 2, 0 gives 1,
    // and 40000000 ms gives 32767.
    const uint32_t sec = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return static_cast<int>(sec == 0 ? 1 : (sec > 32767 ? 32767 : sec));
  };
  // If the idle time cannot be set, the interval is left as it was. Keep-alive itself is switched
  // on by SockSetKeepAlive.
  if (SetIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, seconds(idleMs)) != 0) return -1;
  return SetIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, seconds(intervalMs));
}

int SockSetReuseAddr(SockHandle s, bool on) { return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

int SockBindAny(SockHandle s, uint16_t port) {
  Ipv4Addr any;
  any.ip = INADDR_ANY;
  any.port = port;
  const sockaddr_in sin = ToSockaddr(any);
  return bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

int SockBind(SockHandle s, const Ipv4Addr& local) {
  const sockaddr_in sin = ToSockaddr(local);
  return bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

SockSendToFn SockReplaceSendTo(SockSendToFn fn) {
  // As with SockReplaceSend, a null argument restores SockSendToSystem and the previous function
  // is returned.
  return g_sendToFn.exchange(fn != nullptr ? fn : &SockSendToSystem, std::memory_order_acq_rel);
}

int SockSendTo(SockHandle s, const void* buf, int len, const Ipv4Addr& to) {
  if (len < 0) {
    errno = EINVAL;
    return -1;
  }
  return g_sendToFn.load(std::memory_order_acquire)(s, buf, len, to);
}

int SockSendToSystem(SockHandle s, const void* buf, int len, const Ipv4Addr& to) {
  const sockaddr_in sin = ToSockaddr(to);
  return static_cast<int>(sendto(s, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&sin), sizeof sin));
}

int SockListen(SockHandle s, int backlog) { return listen(s, backlog); }

SockHandle SockAccept(SockHandle s, Ipv4Addr* peer) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  socklen_t slen = sizeof sin;
  // On failure errno is set and peer is left untouched.
  const int c = accept4(s, reinterpret_cast<sockaddr*>(&sin), &slen, SOCK_CLOEXEC);
  if (c < 0) return kInvalidSocket;
  if (peer) *peer = FromSockaddr(sin);
  return c;
}

bool ParseIpv4(const char* text, uint32_t* ip) {
  if (text == nullptr) return false;
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  // The address is stored in host order; inet_pton takes only dotted-decimal text, and ip is
  // untouched on failure.
  if (ip) *ip = ntohl(a.s_addr);
  return true;
}

char* FormatIpv4(uint32_t ip, char* out) {
  in_addr a;
  a.s_addr = htonl(ip);
  // out must hold INET_ADDRSTRLEN (16) bytes, and it is left empty if formatting fails.
  if (inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN) == nullptr) out[0] = '\0';
  return out;
}

bool ResolveIpv4(const char* host, uint32_t* ip) {
  if (host == nullptr) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // One socket type keeps getaddrinfo from listing each address once per type. The first IPv4
  // entry wins.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool found = false;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      if (ip) *ip = ntohl(sin->sin_addr.s_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

int SockPollReadable(const SockHandle* socks, int count, int timeoutMs, bool* readable) {
  // A count of 0 is allowed with null arrays, and poll then just waits timeoutMs.
  if (count < 0 || (count > 0 && (socks == nullptr || readable == nullptr))) {
    errno = EINVAL;
    return -1;
  }
  std::vector<pollfd> p(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    p[i].fd = socks[i];
    p[i].events = POLLIN;
    p[i].revents = 0;
    readable[i] = false;
  }
  const int n = poll(p.data(), static_cast<nfds_t>(count), timeoutMs);
  if (n < 0) return -1;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    // One invalid descriptor fails the whole call with EBADF. Entries after it keep the false set
    // above.
    if (p[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    // Errors and hang-ups count as readable, so the caller's recv picks them up.
    readable[i] = (p[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if (readable[i]) ++ready;
  }
  return ready;
}

namespace {

// True for an open IPv4 datagram socket.
bool IsIpv4Udp(int fd) {
  int type = 0;
  int domain = 0;
  return GetIntOption(fd, SOL_SOCKET, SO_TYPE, &type) == 0 && type == SOCK_DGRAM &&
         GetIntOption(fd, SOL_SOCKET, SO_DOMAIN, &domain) == 0 && domain == AF_INET;
}

// The socket's own drop count, read from the kernel's memory summary of it
// (SO_MEMINFO, Linux 4.12): the number /proc/net/udp shows as "drops", but
// read for this one socket at once. The table would have to be scanned, and
// it is read a page at a time, so a row can be skipped when sockets listed
// before it close between two reads.
int64_t MemInfoDrops(int fd) {
  uint32_t mem[SK_MEMINFO_VARS];
  socklen_t len = sizeof mem;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0) return -1;
  // A reply too short to reach the drops field gives -1.
  if (len < (SK_MEMINFO_DROPS + 1) * sizeof mem[0]) return -1;
  return static_cast<int64_t>(mem[SK_MEMINFO_DROPS]);
}

}  // namespace

int64_t SockKernelDrops(SockHandle s) {
  // Gives -1 for a negative handle, for anything but an IPv4 UDP socket, or when SO_MEMINFO cannot
  // be read.
  if (s < 0 || !IsIpv4Udp(s)) return -1;
  return MemInfoDrops(s);
}

int64_t UdpKernelDropsAtPort(uint16_t port) {
  if (port == 0) return -1;  // no bound socket has it
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // The directory stream's own descriptor appears in the list and is skipped.
  const int own = dirfd(dir);
  int64_t drops = -1;
  // Another thread may close a descriptor (and the system hand its number
  // out again) while the list is walked: every call below is a harmless
  // query that fails or reads the new file.
  for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == own) continue;
    Ipv4Addr local;
    if (!IsIpv4Udp(static_cast<int>(fd)) || SockGetName(static_cast<int>(fd), &local) != 0 || local.port != port) {
      continue;
    }
    const int64_t n = MemInfoDrops(static_cast<int>(fd));
    // Sums over every matching socket; for example, two sockets at the port with 3 and 4 drops
    // give 7. The result stays -1 when no socket matched or none could be read.
    if (n >= 0) drops = (drops < 0 ? 0 : drops) + n;
  }
  closedir(dir);
  return drops;
}

}  // namespace plat
