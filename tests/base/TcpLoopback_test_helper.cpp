#include "base/TcpLoopback_test_helper.h"

#include <gtest/gtest.h>

#include "base/ZQSocketTcp.h"

namespace {
constexpr int kConnectTimeoutMs = 5000;
}  // namespace

TcpLoopback::TcpLoopback() {
  listener = single_listen(0);
  EXPECT_NE(listener, -1);
  plat::Ipv4Addr local;
  EXPECT_EQ(plat::SockGetName(listener, &local), 0);
  port = local.port;
  client = single_connect("127.0.0.1", port, kConnectTimeoutMs, nullptr, nullptr);
  EXPECT_NE(client, -1);
  EXPECT_EQ(single_accept(listener, &server, &peerAddr), 1);
}

TcpLoopback::~TcpLoopback() {
  if (client != ZQ_INVALID_SOCKET) single_close(client);
  if (server != ZQ_INVALID_SOCKET) single_close(server);
  if (listener != ZQ_INVALID_SOCKET) single_close(listener);
}

void TcpLoopback::SendRaw(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(single_send_all(client, static_cast<int>(bytes.size()), bytes.data()), 1);
}

void TcpLoopback::CloseClient() {
  single_close(client);
  client = ZQ_INVALID_SOCKET;
}
