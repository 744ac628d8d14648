// TCP helpers of the socket layer: interruptible connect with a time-out,
// socket options, whole-buffer send and receive, listen and accept, and the
// dotted-quad address tests.
//
// Results follow the layer's conventions: functions named single_ give 1/0
// (or a socket, -1 on failure); the Zq functions give 0 or a negated errno
// (compare with -EINPROGRESS, -ETIMEDOUT and so on from <cerrno>).
#pragma once

#include <cstdint>

#include "base/ZQSocketUtil.h"

// Switches non-blocking mode; 0 on success.
int ff_socket_nonblock(ZQSOCKET s, int on);

// ZqPoll in 100 ms slices, asking `interrupt(arg)` (may be null) before each.
// The ready count; -1 when interrupted; -ETIMEDOUT after timeoutMs / 100 empty
// slices (timeoutMs <= 0 waits without end); -errno when the poll fails.
int ZqPollInterruptible(ZqPollFd* pfd, int timeoutMs, ZqInterruptFn interrupt, void* arg);

// Connects `s` to `to` without blocking longer than timeoutMs, interruptible
// like ZqPollInterruptible. 0 on success, else a negative error number (-1
// when interrupted). The socket is blocking again afterwards.
int ZqConnectTimeout(ZQSOCKET s, const plat::Ipv4Addr& to, int timeoutMs, ZqInterruptFn interrupt, void* arg);

// Keep-alive on, with the idle time and the probe interval. 0, or the failing
// call's -1.
int ZqSetKeepAlive(ZQSOCKET s, uint32_t idleMs, uint32_t intervalMs);
bool ZqSetSendTimeout(ZQSOCKET s);  // 1000 ms
bool ZqSetReceiveTimeout(ZQSOCKET s, int ms);
// Linger 2 s, send time-out 1 s, receive time-out 4 s, buffers of at least
// 256 KiB, no Nagle. 1, or 0 when a time-out cannot be set.
int ZqSetDefaultTcpOptions(ZQSOCKET s);

// A new TCP socket with the default options, connected to ip:port. The
// socket, or -1 (everything closed, one log line).
ZQSOCKET single_connect(const char* ip, uint16_t port, int timeoutMs, ZqInterruptFn interrupt, void* arg);

// 1 when the text is exactly the canonical dotted quad of four numbers 0 to
// 255 (no leading zeros, blanks or trailing characters).
int single_IsAddress(const char* text);
// 0 for private, loopback and link-local ranges (10/8, 127/8, 192.168/16,
// 172.16/12, 168.192/16, 169.254/16) and for a null text; else 1.
int single_IsPublicIP(const char* text);
// The same for a host-order address, except that 10/8 counts as public.
int single_IsPublicAddr(uint32_t addr);
// The socket's local IPv4 address in host order; 0 when it has none.
uint32_t single_GetLocalAddr(ZQSOCKET s);
// Shutdown both ways and close, for a socket other than 0.
void single_close(ZQSOCKET s);

// Receive time-out ms, one single_recive_raw, time-out off again. Its result.
int single_set_recive_timeout(ZQSOCKET s, int n, uint8_t* buf, int ms);
// One receive of n bytes: 1 when exactly n came, else 0.
int single_recive_raw(ZQSOCKET s, int n, uint8_t* buf);
// Receives until n bytes came: 1, or 0 when the peer closed or the receive
// failed. Would-block and interruption are retried after 10 ms, and so is a
// receive time-out unless `noRetry` is set.
int single_recive_all(ZQSOCKET s, uint8_t* buf, int n, int noRetry);
// Sends all n bytes (repeating partial sends): 1, or 0 on failure.
int single_send_all(ZQSOCKET s, int n, const uint8_t* buf);

// TCP socket with SO_REUSEADDR, bound to any address and the port, listening
// with a backlog of 5. The socket or -1.
ZQSOCKET single_listen(uint16_t port);
// Accepts one connection and applies the default options. 1 with the socket
// and the peer's host-order address, or 0.
int single_accept(ZQSOCKET listener, ZQSOCKET* out, uint32_t* peerAddr);
