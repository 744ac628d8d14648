/*
 * Builds a UDP pair on loopback. The receiver is bound to an ephemeral port on any address, and
 * the sender is connected to that port so Send needs no address. Both ports are recorded.
 */
#include "base/UdpLoopback_test_helper.h"

#include <gtest/gtest.h>

namespace {
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kReadableWaitMs = 5000;
}  // namespace

UdpLoopback::UdpLoopback() {
  receiver = plat::SockCreate(plat::SockType::kUdp);
  sender = plat::SockCreate(plat::SockType::kUdp);
  EXPECT_NE(receiver, plat::kInvalidSocket);
  EXPECT_NE(sender, plat::kInvalidSocket);
  EXPECT_EQ(plat::SockBindAny(receiver, 0), 0);
  plat::Ipv4Addr local;
  EXPECT_EQ(plat::SockGetName(receiver, &local), 0);
  receiverPort = local.port;
  plat::Ipv4Addr to;
  to.ip = kLoopback;
  to.port = receiverPort;
  // Connecting also binds the sender to a local port, which is read back next.
  EXPECT_EQ(plat::SockConnect(sender, to), 0);
  EXPECT_EQ(plat::SockGetName(sender, &local), 0);
  senderPort = local.port;
}

UdpLoopback::~UdpLoopback() {
  if (sender != plat::kInvalidSocket) plat::SockClose(sender);
  if (receiver != plat::kInvalidSocket) plat::SockClose(receiver);
}

void UdpLoopback::Send(const std::string& payload) {
  EXPECT_EQ(plat::SockSend(sender, payload.data(), static_cast<int>(payload.size())),
            static_cast<int>(payload.size()));
}

bool UdpLoopback::WaitReadable() {
  bool readable = false;
  // Readable only when poll reports one ready socket and sets the readable flag; a time-out or
  // error gives false.
  return plat::SockPollOne(receiver, true, false, false, kReadableWaitMs, &readable, nullptr, nullptr) == 1 &&
         readable;
}
