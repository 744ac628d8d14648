// A connected pair of TCP sockets on loopback, made with the layer's own
// listen, connect and accept.
#pragma once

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

  ZQSOCKET listener = ZQ_INVALID_SOCKET;
  ZQSOCKET client = ZQ_INVALID_SOCKET;
  ZQSOCKET server = ZQ_INVALID_SOCKET;
  uint16_t port = 0;
  uint32_t peerAddr = 0;
};
