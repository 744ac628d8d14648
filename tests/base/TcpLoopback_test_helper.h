// A connected pair of TCP sockets on loopback, made with the layer's own
// listen, connect and accept; and ShortSends, which makes the platform's
// send come back short or fail part-way while it lives.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ZQSocketUtil.h"

struct TcpLoopback {
  TcpLoopback();
  ~TcpLoopback();
  TcpLoopback(const TcpLoopback&) = delete;
  TcpLoopback& operator=(const TcpLoopback&) = delete;

  // Writes raw bytes from the client end to the server end.
  void SendRaw(const std::vector<uint8_t>& bytes);
  // Closes the client end (the server then reads the end of the stream).
  void CloseClient();
  // Reads the server end until the stream ends (or its receive time-out
  // expires) and returns every byte that came.
  std::vector<uint8_t> ReceiveUntilClosed();

  ZQSOCKET listener = ZQ_INVALID_SOCKET;
  ZQSOCKET client = ZQ_INVALID_SOCKET;
  ZQSOCKET server = ZQ_INVALID_SOCKET;
  uint16_t port = 0;
  uint32_t peerAddr = 0;
};

// Replaces the platform's send while it lives. Every call puts at most
// `piece` bytes on the socket through the system's send, so the bytes really
// travel; once `failAfter` bytes have gone (when it is >= 0) every call fails
// with `error`; with `interruptEvery` > 0, every that-many-th call fails with
// EINTR and sends nothing. One instance at a time, on the sending thread.
class ShortSends {
 public:
  struct Plan {
    int piece = 1;
    int failAfter = -1;
    int error = ECONNRESET;
    int interruptEvery = 0;
  };
  explicit ShortSends(const Plan& plan);
  ~ShortSends();
  ShortSends(const ShortSends&) = delete;
  ShortSends& operator=(const ShortSends&) = delete;

  int ShortCalls() const;  // sends that put on the socket less than asked
  int SentBytes() const;   // bytes that went
};
