// A pair of UDP sockets on loopback: `sender` is connected to `receiver`.
#pragma once

#include <cstdint>
#include <string>

#include "platform/PlatSocket.h"

struct UdpLoopback {
  UdpLoopback();
  ~UdpLoopback();
  UdpLoopback(const UdpLoopback&) = delete;
  UdpLoopback& operator=(const UdpLoopback&) = delete;

  // Sends one datagram from `sender` to `receiver`.
  void Send(const std::string& payload);
  // True once `receiver` holds a datagram (waits at most a few seconds).
  bool WaitReadable();

  plat::SockHandle receiver = plat::kInvalidSocket;
  plat::SockHandle sender = plat::kInvalidSocket;
  uint16_t receiverPort = 0;
  uint16_t senderPort = 0;
};
