// BSD sockets behind a small interface, the counterpart of the Winsock calls
// the socket layer makes.
//
// Every call returns what its BSD twin returns (-1 on failure) and leaves the
// error number in errno, which SockLastError() reads; callers compare it with
// the <cerrno> constants. Addresses are IPv4 only and travel in host order.
//
// Departures from the plain BSD calls, all made so that callers see what a
// Windows socket reports:
// - SockRecv on a blocking socket whose receive time-out expires fails with
//   ETIMEDOUT (Linux says EAGAIN, which would read as "would block").
// - SockRecvFrom refuses a datagram longer than the buffer with EMSGSIZE
//   instead of handing back its cut front.
// - SockSend never raises SIGPIPE (MSG_NOSIGNAL); a reset peer gives EPIPE.
// - An unconnected UDP socket never reports an ICMP port-unreachable as a
//   receive error here (Windows needs SIO_UDP_CONNRESET switched off for
//   that), so nothing needs to be done about it.
#pragma once

#include <cstdint>

namespace plat {

using SockHandle = int;
constexpr SockHandle kInvalidSocket = -1;

enum class SockType { kUdp, kTcp };

// An IPv4 address and port, both in host byte order.
struct Ipv4Addr {
  uint32_t ip = 0;
  uint16_t port = 0;
};

// The errno of the calling thread's last failed socket call.
int SockLastError();
void SockSetLastError(int error);

SockHandle SockCreate(SockType type);  // AF_INET, protocol 0
int SockClose(SockHandle s);
int SockShutdownBoth(SockHandle s);

// Waits up to `timeoutMs` for one socket. Returns 1 when any requested
// condition (or an error/hang-up, which also counts as readable and writable
// like select reports it) holds, 0 on time-out, -1 on failure (EBADF for a
// handle that is not open).
int SockPollOne(SockHandle s, bool wantRead, bool wantWrite, bool wantExcept, int timeoutMs,
                bool* readable, bool* writable, bool* except);

// Receives one datagram. `from` (may be null) gets the sender. A datagram
// longer than `len` is consumed and refused: -1 with EMSGSIZE.
int SockRecvFrom(SockHandle s, void* buf, int len, Ipv4Addr* from);

int SockConnect(SockHandle s, const Ipv4Addr& to);
int SockGetName(SockHandle s, Ipv4Addr* local);

// Sends without SIGPIPE; returns the bytes sent or -1. A blocking send may
// still come back short (its SO_SNDTIMEO expired, or a signal arrived, after
// part of the buffer went); callers that need every byte send the rest.
int SockSend(SockHandle s, const void* buf, int len);

// The call SockSend makes once `len` is known to be >= 0: SockSendSystem
// unless replaced. Tests replace it to make sends come back short or fail
// part-way, which loopback sockets rarely do on their own. Returns the
// function replaced; a null `fn` restores SockSendSystem. Replace it only
// while no other thread sends.
using SockSendFn = int (*)(SockHandle s, const void* buf, int len);
SockSendFn SockReplaceSend(SockSendFn fn);
// The system's send(2) with MSG_NOSIGNAL.
int SockSendSystem(SockHandle s, const void* buf, int len);

// Receives up to `len` bytes; 0 when the peer closed, -1 on failure
// (ETIMEDOUT when a blocking socket's receive time-out expired).
int SockRecv(SockHandle s, void* buf, int len);

int SockSetNonBlocking(SockHandle s, bool on);
// The pending error of the socket (SO_ERROR) into *error; -1 when the query fails.
int SockPendingError(SockHandle s, int* error);

int SockSetLinger(SockHandle s, bool on, int seconds);
int SockSetSendTimeoutMs(SockHandle s, int ms);
int SockSetRecvTimeoutMs(SockHandle s, int ms);
int SockGetRecvBuf(SockHandle s, int* bytes);
int SockSetRecvBuf(SockHandle s, int bytes);
int SockGetSendBuf(SockHandle s, int* bytes);
int SockSetSendBuf(SockHandle s, int bytes);
// The calls SockGetRecvBuf and SockGetSendBuf make: the system's getsockopt
// (SockGetRecvBufSystem, SockGetSendBufSystem) unless replaced. Tests replace
// them to read back the size a machine with a lower cap (net.core.rmem_max,
// wmem_max) would grant, which an ordinary process cannot lower. Returns the
// function replaced; a null `fn` restores the system's. Replace them only
// while no other thread sets up sockets.
using SockGetBufFn = int (*)(SockHandle s, int* bytes);
SockGetBufFn SockReplaceGetRecvBuf(SockGetBufFn fn);
SockGetBufFn SockReplaceGetSendBuf(SockGetBufFn fn);
int SockGetRecvBufSystem(SockHandle s, int* bytes);
int SockGetSendBufSystem(SockHandle s, int* bytes);
int SockSetNoDelay(SockHandle s, bool on);
int SockSetKeepAlive(SockHandle s, bool on);
// Idle time before the first probe and the time between probes, rounded up
// to whole seconds (the kernel's unit).
int SockSetKeepAliveTimes(SockHandle s, uint32_t idleMs, uint32_t intervalMs);
int SockSetReuseAddr(SockHandle s, bool on);
int SockBindAny(SockHandle s, uint16_t port);
// Binds to one local address and port (0: the system chooses).
int SockBind(SockHandle s, const Ipv4Addr& local);
// Sends one datagram to `to` without SIGPIPE; the bytes sent or -1.
int SockSendTo(SockHandle s, const void* buf, int len, const Ipv4Addr& to);
// The call SockSendTo makes once `len` is known to be >= 0: SockSendToSystem
// unless replaced. Tests replace it to make datagram sends fail, which
// loopback sockets do not on their own. Returns the function replaced; a
// null `fn` restores SockSendToSystem. The replacement may be called by any
// sending thread from the moment it is installed.
using SockSendToFn = int (*)(SockHandle s, const void* buf, int len, const Ipv4Addr& to);
SockSendToFn SockReplaceSendTo(SockSendToFn fn);
// The system's sendto(2) with MSG_NOSIGNAL.
int SockSendToSystem(SockHandle s, const void* buf, int len, const Ipv4Addr& to);
int SockListen(SockHandle s, int backlog);
// Accepts one connection; the peer into `peer` (may be null). kInvalidSocket on failure.
SockHandle SockAccept(SockHandle s, Ipv4Addr* peer);

// Parses a dotted quad (inet_pton rules: exactly four decimal numbers).
bool ParseIpv4(const char* text, uint32_t* ip);
// Writes the dotted quad of `ip` into `out` (at least 16 bytes); returns out.
char* FormatIpv4(uint32_t ip, char* out);
// First IPv4 address of a host name (a resolver query); false when none.
bool ResolveIpv4(const char* host, uint32_t* ip);

// Waits up to `timeoutMs` (-1: no limit) until at least one of `count`
// sockets has something to read (a datagram, a connection, or an error or
// hang-up, which count as readable like select reports them).
// `readable[i]` says which. Returns how many are readable, 0 on time-out, -1
// on failure (EBADF when one of them is not open, EINVAL for a bad count).
int SockPollReadable(const SockHandle* socks, int count, int timeoutMs, bool* readable);

// Datagrams the kernel has dropped at one IPv4 UDP socket since it was
// opened, nearly always because its receive queue was full (also a bad
// checksum or a socket filter): the socket's "drops" count, the one
// /proc/net/udp lists, read for this socket alone through SO_MEMINFO, so it
// can be read at any time without receiving anything. -1 when it is not
// known: not an open IPv4 UDP socket, or a kernel without SO_MEMINFO.
int64_t SockKernelDrops(SockHandle s);
// The same count for this process's IPv4 UDP sockets bound to local port
// `port` (any local address), summed: for sockets the caller holds no handle
// of. Sockets sharing the port (address reuse) are counted together. -1 when
// none of them is bound there or none can be read.
int64_t UdpKernelDropsAtPort(uint16_t port);

}  // namespace plat
