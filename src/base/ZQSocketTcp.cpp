// TCP helpers over the platform's BSD sockets.
//
// Where this departs from the obvious:
// - Error numbers are this system's errno values, so "in progress" is
//   EINPROGRESS (115 here) and a connect time-out is -ETIMEDOUT (-110).
// - single_send_all repeats a partial send until every byte went; a short
//   send used to be reported as success with the rest of the data lost.
// - single_connect refuses an address text that is not a dotted quad instead
//   of connecting to 255.255.255.255.
#include "base/ZQSocketTcp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/zqlog/ZQLog.h"
#include "platform/PlatTime.h"

namespace {

constexpr int kSendTimeoutMs = 1000;
constexpr int kDefaultRecvTimeoutMs = 4000;
constexpr int kLingerSeconds = 2;
constexpr int kMinSocketBufferBytes = 262144;
constexpr uint32_t kRetrySleepMs = 10;
constexpr int kListenBacklog = 5;

// 0 for the private, loopback and link-local ranges; 10/8 is left to the caller.
int IsPublicOctets(int a, int b) {
  if (a == 127) return 0;
  if (a == 192 && b == 168) return 0;
  if (a == 168 && b == 192) return 0;
  if (a == 172 && b >= 16 && b <= 31) return 0;
  if (a == 169 && b == 254) return 0;
  return 1;
}

// Only ever raises a buffer, never lowers it. A 131072-byte buffer is set to 262144, while a
// 524288-byte one is left as it is. When the current size cannot be read, the minimum is set
// anyway.
void RaiseBufferTo(ZQSOCKET s, int (*get)(plat::SockHandle, int*), int (*set)(plat::SockHandle, int)) {
  int current = 0;
  if (get(s, &current) == 0 && current >= kMinSocketBufferBytes) return;
  set(s, kMinSocketBufferBytes);
}

}  // namespace

int ff_socket_nonblock(ZQSOCKET s, int on) { return plat::SockSetNonBlocking(s, on != 0); }

// The time-out is counted in whole 100 ms poll slices. 250 ms gives 2 slices, about 200 ms.
// Anything from 1 to 99 ms gives 0 slices, which still ends after the first empty slice because
// the decrement makes the count negative.
int ZqPollInterruptible(ZqPollFd* pfd, int timeoutMs, ZqInterruptFn interrupt, void* arg) {
  int slicesLeft = timeoutMs / kZqPollSliceMs;
  for (;;) {
    if (interrupt != nullptr && interrupt(arg)) return -1;
    const int ready = ZqPoll(pfd);
    if (ready < 0) return -plat::SockLastError();
    if (ready > 0) return ready;
    // With timeoutMs of 0 or less this test never fires, so only readiness, an interrupt or a poll
    // error ends the loop.
    if (timeoutMs > 0 && --slicesLeft <= 0) return -ETIMEDOUT;
  }
}

int ZqConnectTimeout(ZQSOCKET s, const plat::Ipv4Addr& to, int timeoutMs, ZqInterruptFn interrupt, void* arg) {
  // Failing to switch to non-blocking is only logged; the connect still runs.
  if (ff_socket_nonblock(s, 1) != 0) LOGF_ERROR("ff_socket_nonblock failed!");
  int result = 0;
  // The loop repeats only for EINTR; every other outcome leaves it through the final break.
  for (;;) {
    if (plat::SockConnect(s, to) == 0) {
      result = 0;
      break;
    }
    result = ZqNetErrno();
    if (result == -EINTR) {
      if (interrupt != nullptr && interrupt(arg)) {
        result = -1;
        break;
      }
      continue;
    }
    // A pending connect is awaited by polling for writability. The socket's pending error then
    // decides the result, replacing the positive ready count from the poll.
    if (result == -EINPROGRESS || result == -EAGAIN) {
      ZqPollFd pfd{s, ZQ_POLLOUT, 0};
      result = ZqPollInterruptible(&pfd, timeoutMs, interrupt, arg);
      // A negative poll result (-1 when interrupted, -ETIMEDOUT, or -errno) is returned as it is,
      // without reading the pending error.
      if (result < 0) break;
      int error = 0;
      if (plat::SockPendingError(s, &error) != 0) {
        result = ZqNetErrno();
      } else {
        result = error != 0 ? -error : 0;
      }
    }
    break;
  }
  // Blocking mode is restored on every path out of the loop, success or failure.
  if (ff_socket_nonblock(s, 0) != 0) LOGF_ERROR("ff_socket_nonblock to 0 failed!");
  return result;
}

int ZqSetKeepAlive(ZQSOCKET s, uint32_t idleMs, uint32_t intervalMs) {
  // The idle and interval times are set only after keep-alive was switched on.
  int r = plat::SockSetKeepAlive(s, true);
  if (r != 0) return r;
  return plat::SockSetKeepAliveTimes(s, idleMs, intervalMs);
}

bool ZqSetSendTimeout(ZQSOCKET s) { return plat::SockSetSendTimeoutMs(s, kSendTimeoutMs) == 0; }

bool ZqSetReceiveTimeout(ZQSOCKET s, int ms) { return plat::SockSetRecvTimeoutMs(s, ms) == 0; }

// The two time-outs are the only steps that can fail this call, and they run before the buffers
// are touched. The linger result is ignored, and buffer or no-delay failures are at most logged.
int ZqSetDefaultTcpOptions(ZQSOCKET s) {
  plat::SockSetLinger(s, true, kLingerSeconds);
  if (!ZqSetSendTimeout(s)) return 0;
  if (!ZqSetReceiveTimeout(s, kDefaultRecvTimeoutMs)) return 0;
  RaiseBufferTo(s, plat::SockGetRecvBuf, plat::SockSetRecvBuf);
  RaiseBufferTo(s, plat::SockGetSendBuf, plat::SockSetSendBuf);
  if (plat::SockSetNoDelay(s, true) != 0) LOGF_ERROR("setsockopt TCP_NODELAY failed, close Nagle failed!");
  return 1;
}

ZQSOCKET single_connect(const char* ip, uint16_t port, int timeoutMs, ZqInterruptFn interrupt, void* arg) {
  if (ip == nullptr) {
    LOGF_ERROR("single_connect failed because of point is null!");
    return -1;
  }
  plat::Ipv4Addr to;
  to.port = port;
  // The address is parsed before any socket exists, so this failure has nothing to close.
  if (!plat::ParseIpv4(ip, &to.ip)) {
    LOGF_ERROR("connect ip:%s port:%d failed!", ip, port);
    return -1;
  }
  const ZQSOCKET s = plat::SockCreate(plat::SockType::kTcp);
  if (s == ZQ_INVALID_SOCKET) {
    LOGF_ERROR("socket create error:%s", std::strerror(plat::SockLastError()));
    return -1;
  }
  if (!ZqSetDefaultTcpOptions(s)) {
    LOGF_ERROR("set default parameter Error:%s", std::strerror(plat::SockLastError()));
    single_close(s);
    return -1;
  }
  if (ZqConnectTimeout(s, to, timeoutMs, interrupt, arg) != 0) {
    LOGF_ERROR("connect ip:%s port:%d failed!", ip, port);
    single_close(s);
    return -1;
  }
  return s;
}

int single_IsAddress(const char* text) {
  if (text == nullptr) {
    LOGF_ERROR("single_IsAddress failed point is NULL!");
    return 0;
  }
  if (std::strlen(text) < 7) return 0;
  int a = -1, b = -1, c = -1, d = -1;
  if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) == 4 && a >= 0 && a <= 255 && b >= 0 && b <= 255 &&
      c >= 0 && c <= 255 && d >= 0 && d <= 255) {
    char printed[16];
    std::snprintf(printed, sizeof printed, "%d.%d.%d.%d", a, b, c, d);
    if (std::strcmp(printed, text) == 0) return 1;
  }
  LOGF_ERROR("IP:%s is invalid!!", text);
  return 0;
}

int single_IsPublicIP(const char* text) {
  if (text == nullptr) {
    LOGF_ERROR("Param is invalid when call single_IsPublicIP!");
    return 0;
  }
  int a = -1, b = -1;
  // Text that does not start with two numbers counts as public: "abc" gives 1.
  if (std::sscanf(text, "%d.%d", &a, &b) != 2) return 1;
  if (a == 10) return 0;
  return IsPublicOctets(a, b);
}

int single_IsPublicAddr(uint32_t addr) {
  // The top byte is the first octet. 0xC0A80101 gives 192 and 168, so the result is 0.
  return IsPublicOctets(static_cast<int>(addr >> 24), static_cast<int>((addr >> 16) & 0xFFu));
}

uint32_t single_GetLocalAddr(ZQSOCKET s) {
  plat::Ipv4Addr local;
  if (plat::SockGetName(s, &local) != 0) return 0;
  return local.ip;
}

void single_close(ZQSOCKET s) {
  if (s == 0) return;
  plat::SockShutdownBoth(s);
  plat::SockClose(s);
}

int single_set_recive_timeout(ZQSOCKET s, int n, uint8_t* buf, int ms) {
  if (!ZqSetReceiveTimeout(s, ms)) {
    LOGF_ERROR("single_set_recive_timeout failed!");
    return 0;
  }
  const int r = single_recive_raw(s, n, buf);
  // The receive time-out is reset to 0 whatever the receive returned.
  ZqSetReceiveTimeout(s, 0);
  return r;
}

int single_recive_raw(ZQSOCKET s, int n, uint8_t* buf) {
  // A shorter receive counts as failure, although its bytes have already been taken from the
  // socket.
  if (plat::SockRecv(s, buf, n) == n) return 1;
  LOGF_WARN("single_recive_raw failed!");
  return 0;
}

int single_recive_all(ZQSOCKET s, uint8_t* buf, int n, int noRetry) {
  int got = 0;
  while (got < n) {
    const int r = plat::SockRecv(s, buf + got, n - got);
    if (r > 0) {
      got += r;
      continue;
    }
    if (r == 0) return 0;  // the peer closed
    const int err = ZqNetErrno();
    // noRetry only affects -ETIMEDOUT; would-block and interruption are retried whatever it says.
    if (err == -EAGAIN || err == -EINTR || (err == -ETIMEDOUT && !noRetry)) {
      plat::SleepMs(kRetrySleepMs);
      continue;
    }
    return 0;
  }
  return 1;
}

int single_send_all(ZQSOCKET s, int n, const uint8_t* buf) {
  int sent = 0;
  while (sent < n) {
    const int r = plat::SockSend(s, buf + sent, n - sent);
    if (r > 0) {
      sent += r;
      continue;
    }
    // SockLastError is not negated, so it is compared with EINTR itself. A send returning 0 is
    // treated as a failure.
    if (r < 0 && plat::SockLastError() == EINTR) continue;
    LOGF_ERROR("TCP send failed error:%d, data len:%d!", plat::SockLastError(), n);
    return 0;
  }
  return 1;
}

ZQSOCKET single_listen(uint16_t port) {
  const ZQSOCKET s = plat::SockCreate(plat::SockType::kTcp);
  if (s == ZQ_INVALID_SOCKET) {
    LOGF_ERROR("socket create error:%s", std::strerror(plat::SockLastError()));
    return -1;
  }
  plat::SockSetReuseAddr(s, true);
  // Listen runs only when bind succeeded, and the logged error is the one from the call that
  // failed.
  if (plat::SockBindAny(s, port) != 0 || plat::SockListen(s, kListenBacklog) != 0) {
    LOGF_ERROR("listen on port:%d failed, error:%d!", port, plat::SockLastError());
    plat::SockClose(s);
    return -1;
  }
  return s;
}

int single_accept(ZQSOCKET listener, ZQSOCKET* out, uint32_t* peerAddr) {
  plat::Ipv4Addr peer;
  const ZQSOCKET s = plat::SockAccept(listener, &peer);
  if (s == ZQ_INVALID_SOCKET) {
    LOGF_ERROR("accept failed, error:%d!", plat::SockLastError());
    return 0;
  }
  if (!ZqSetDefaultTcpOptions(s)) {
    LOGF_ERROR("set default parameter Error:%s", std::strerror(plat::SockLastError()));
    single_close(s);
    return 0;
  }
  // The outputs are written only on success. When the options cannot be set, the accepted
  // connection is closed and the outputs stay untouched.
  if (out != nullptr) *out = s;
  if (peerAddr != nullptr) *peerAddr = peer.ip;
  return 1;
}
