// Socket utilities: the layer's one-time start-up, the netblock CRC-32, error
// numbers, a single-socket poll with a 100 ms slice, the interruptible UDP
// receive of the transport's receive threads and the outward-address probe.
//
// Error numbers are the negated errno values of this system (-EINTR, -EAGAIN,
// -EINPROGRESS, -ETIMEDOUT, ...); compare them with the <cerrno> constants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlatSocket.h"

using ZQSOCKET = plat::SockHandle;
constexpr ZQSOCKET ZQ_INVALID_SOCKET = plat::kInvalidSocket;

// Poll event bits (requested and returned).
constexpr uint16_t ZQ_POLLIN = 0x0300;   // readable
constexpr uint16_t ZQ_POLLOUT = 0x0010;  // writable
constexpr uint16_t ZQ_POLLERR = 0x0001;  // exceptional condition

struct ZqPollFd {
  ZQSOCKET fd;
  uint16_t events;   // requested
  uint16_t revents;  // returned
};

constexpr int kZqPollSliceMs = 100;

// A netblock: 1320 bytes whose first four bytes hold the CRC-32 of its last
// four bytes (offsets 1316 to 1319), stored little-endian.
constexpr int kNetblockBytes = 1320;
constexpr int kNetblockTailOffset = 1316;

// Asked before every poll slice; non-zero means stop.
using ZqInterruptFn = int (*)(void* arg);

// The process-wide start-up object; a static instance runs ZqSocketStartup
// before main.
class ZqSocketLayer {
 public:
  ZqSocketLayer();
};

// Runs once per process: sets the started flag, builds the CRC-32 table and
// registers ZqSocketCleanup with the exit processing. Later calls do nothing.
ZqSocketLayer* ZqSocketStartup();
// Clears the started flag when it is set.
void ZqSocketCleanup();
bool ZqSocketStarted();

// The low `n` bits of `value` in reverse order (0 for n <= 0; n above 32
// counts as 32).
uint32_t ZqReflectBits(uint32_t value, int n);

// Standard reflected CRC-32 (ISO-HDLC, the CRC of zlib) over `len` bytes.
uint32_t ZqCrc32(const void* data, size_t len);

// 1 when the CRC stored in the netblock equals the one computed from its tail;
// 0 otherwise, after logging both values.
int CheckNetblockCrc(const uint8_t* netblock);
// Stores the tail's CRC at offset 0; returns 1.
int SetNetblockCrc(uint8_t* netblock);

// The calling thread's last socket error, negated (-errno).
int ZqNetErrno();

// Waits at most 100 ms for the requested events. Returns 1 with the returned
// events filled, 0 on time-out (returned events cleared), or a negative value
// when the wait fails (returned events untouched, the error in
// plat::SockLastError()). A socket of -1 gives 0 at once.
int ZqPoll(ZqPollFd* pfd);

// Receives one datagram of at most 2048 bytes into `buf` (which must hold
// 2048), asking `interrupt(arg)` before every 100 ms poll slice. Returns the
// datagram's byte count (0 for an empty datagram), 0 when interrupted, -5 on a
// socket error; a datagram longer than 2048 bytes is consumed and refused (-5).
// `from` (may be null) gets the sender; `fromLen` (may be null) is set to 16,
// the size of an IPv4 socket address.
constexpr int kZqRecvBufferBytes = 2048;
int single_RecvFromInterruptible(ZQSOCKET s, uint8_t* buf, plat::Ipv4Addr* from, int* fromLen,
                                 ZqInterruptFn interrupt, void* arg);

// The local IPv4 address of the route toward `remote` (dotted quad), found by
// connecting a UDP socket, which sends nothing. Without a remote the address
// of a public host name is the target. Returns a per-thread text valid until
// the calling thread's next call, or null on failure (also for a remote text
// that is not a dotted quad).
const char* single_GetExportIP(const char* remote);

// The first IPv4 address of a public host name, in a static buffer; null when
// it does not resolve. Used by single_GetExportIP without a remote only.
const char* single_ForUrlGetIp();
