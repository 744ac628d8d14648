/*
 * Tests the TCP helpers over a loopback pair from TcpLoopback: dotted-quad parsing, public-address
 * checks, connection setup and a refused connect, the interruptible poll, the receive and send
 * loops, and how send_all copes with short and failing sends. ShortSends applies a plan that cuts
 * or fails send calls while it is alive, and it counts what passed. The tests end its scope before
 * closing the client and reading what arrived.
 */
#include "base/ZQSocketTcp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/TcpLoopback_test_helper.h"

namespace {

int AlwaysStop(void*) { return 1; }

// Bytes that differ from their neighbours and do not repeat within 256, so a
// piece sent twice or from the wrong offset shows.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Because 31 is odd, i * 31 takes every value modulo 256 once per 256 bytes, and the i >> 8 term
  // shifts each later run: byte 0 is 3 and byte 256 is 4.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(3 + i * 31 + (i >> 8));
  return v;
}

// ---- Address tests ----------------------------------------------------------

TEST(AddressTests, IsAddressAcceptsOnlyTheCanonicalDottedQuad) {
  struct Row {
    const char* text;
    int expected;
  };
  // Only exactly four decimal parts from 0 to 255 are accepted, with no leading zero, sign, space
  // or fifth part.
  const Row rows[] = {
      {"10.0.0.1", 1},  {"255.255.255.255", 1}, {"0.0.0.0", 1},      {"010.0.0.1", 0}, {"10.0.0.1 ", 0},
      {" 10.0.0.1", 0}, {"256.0.0.1", 0},       {"1.2.3", 0},        {"1.1.1", 0},     {"-1.0.0.0", 0},
      {"1.2.3.4.5", 0}, {"a.b.c.d", 0},         {"+1.2.3.4", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(single_IsAddress(row.text), row.expected);
  }
  EXPECT_EQ(single_IsAddress(nullptr), 0);
}

TEST(AddressTests, PrivateRangesAreNotPublic) {
  struct Row {
    const char* text;
    uint32_t addr;
    int publicText;
    int publicAddr;
  };
  const Row rows[] = {
      {"168.192.1.1", 0xA8C00101u, 0, 0},   {"172.32.0.1", 0xAC200001u, 1, 1},
      {"172.16.0.1", 0xAC100001u, 0, 0},    {"172.31.255.255", 0xAC1FFFFFu, 0, 0},
      {"172.15.0.1", 0xAC0F0001u, 1, 1},    {"192.168.3.4", 0xC0A80304u, 0, 0},
      {"127.0.0.1", 0x7F000001u, 0, 0},     {"169.254.9.9", 0xA9FE0909u, 0, 0},
      {"10.1.2.3", 0x0A010203u, 0, 1},      {"8.8.8.8", 0x08080808u, 1, 1},
      {"192.169.0.1", 0xC0A90001u, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(single_IsPublicIP(row.text), row.publicText);
    EXPECT_EQ(single_IsPublicAddr(row.addr), row.publicAddr);
  }
  EXPECT_EQ(single_IsPublicIP(nullptr), 0);
}

// ---- Connections --------------------------------------------------------------

TEST(TcpConnection, ConnectsAcceptsAndKnowsBothAddresses) {
  TcpLoopback tcp;
  // Addresses are compared in host order, where 0x7F000001 is 127.0.0.1.
  EXPECT_EQ(tcp.peerAddr, 0x7F000001u);
  EXPECT_EQ(single_GetLocalAddr(tcp.client), 0x7F000001u);
  EXPECT_EQ(single_GetLocalAddr(tcp.server), 0x7F000001u);
  int bytes = 0;
  ASSERT_EQ(plat::SockGetRecvBuf(tcp.server, &bytes), 0);
  // Both ends must report buffers of at least 262144 bytes, which is 256 KiB.
  EXPECT_GE(bytes, 262144);
  ASSERT_EQ(plat::SockGetSendBuf(tcp.client, &bytes), 0);
  EXPECT_GE(bytes, 262144);
  EXPECT_EQ(ZqSetKeepAlive(tcp.client, 5000, 1500), 0);
}

TEST(TcpConnection, RefusedConnectionGivesTheNegatedError) {
  // A port that was just free and has no listener.
  const ZQSOCKET probe = single_listen(0);
  ASSERT_NE(probe, -1);
  plat::Ipv4Addr to;
  ASSERT_EQ(plat::SockGetName(probe, &to), 0);
  single_close(probe);
  to.ip = 0x7F000001u;
  const ZQSOCKET s = plat::SockCreate(plat::SockType::kTcp);
  ASSERT_NE(s, ZQ_INVALID_SOCKET);
  // The low-level connect returns the negated errno, while single_connect returns only -1.
  EXPECT_EQ(ZqConnectTimeout(s, to, 2000, nullptr, nullptr), -ECONNREFUSED);
  single_close(s);
  EXPECT_EQ(single_connect("127.0.0.1", to.port, 2000, nullptr, nullptr), -1);
}

TEST(TcpConnection, SingleConnectRefusesBadAddressTexts) {
  EXPECT_EQ(single_connect(nullptr, 80, 100, nullptr, nullptr), -1);
  EXPECT_EQ(single_connect("not an address", 80, 100, nullptr, nullptr), -1);
}

// ---- Polls, receives and sends ----------------------------------------------------

TEST(TcpTransfer, PollInterruptibleReportsInterruptionTimeOutAndData) {
  TcpLoopback tcp;
  ZqPollFd pfd{tcp.server, ZQ_POLLIN, 0};
  // A stop callback that returns 1 ends the poll with -1 even with a zero time-out. With no data,
  // 150 ms ends in -ETIMEDOUT, and once bytes are waiting the poll returns 1.
  EXPECT_EQ(ZqPollInterruptible(&pfd, 0, AlwaysStop, nullptr), -1);
  EXPECT_EQ(ZqPollInterruptible(&pfd, 150, nullptr, nullptr), -ETIMEDOUT);
  tcp.SendRaw({1, 2, 3});
  EXPECT_EQ(ZqPollInterruptible(&pfd, 0, nullptr, nullptr), 1);
}

TEST(TcpTransfer, ReceiveAllGathersPiecesAndFailsWhenThePeerCloses) {
  TcpLoopback tcp;
  tcp.SendRaw({1, 2});
  tcp.SendRaw({3});
  tcp.SendRaw({4, 5, 6});
  uint8_t buf[6] = {};
  // Three separate sends are gathered into one six-byte read.
  EXPECT_EQ(single_recive_all(tcp.server, buf, 6, 1), 1);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  tcp.SendRaw({7});
  tcp.CloseClient();
  // Only one byte is left before the close, so a two-byte read fails with 0.
  EXPECT_EQ(single_recive_all(tcp.server, buf, 2, 0), 0);
}

TEST(TcpTransfer, ReceiveTimeOutEndsAReceiveThatMayNotRetry) {
  TcpLoopback tcp;
  ASSERT_TRUE(ZqSetReceiveTimeout(tcp.server, 100));
  uint8_t buf[4];
  // With a 100 ms receive time-out and nothing sent, the read fails even with 1 as its last
  // argument, and ZqNetErrno reports -ETIMEDOUT.
  EXPECT_EQ(single_recive_all(tcp.server, buf, 4, 1), 0);
  EXPECT_EQ(ZqNetErrno(), -ETIMEDOUT);
  EXPECT_EQ(single_set_recive_timeout(tcp.server, 4, buf, 100), 0);
  tcp.SendRaw({9, 8, 7, 6});
  EXPECT_EQ(single_set_recive_timeout(tcp.server, 4, buf, 1000), 1);
  EXPECT_EQ(buf[3], 6);
}

TEST(TcpTransfer, ReceiveRawWantsExactlyTheCount) {
  TcpLoopback tcp;
  tcp.SendRaw({1, 2, 3});
  uint8_t buf[8];
  EXPECT_EQ(single_recive_raw(tcp.server, 3, buf), 1);
  tcp.SendRaw({1, 2});
  tcp.CloseClient();
  // Two of three bytes followed by a close give 0, not a short count.
  EXPECT_EQ(single_recive_raw(tcp.server, 3, buf), 0);
}

TEST(TcpTransfer, SendAllDeliversLargeBuffersAndFailsQuietlyAfterThePeerLeft) {
  TcpLoopback tcp;
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(single_send_all(tcp.client, static_cast<int>(big.size()), big.data()), 1);
  std::vector<uint8_t> got(big.size());
  EXPECT_EQ(single_recive_all(tcp.server, got.data(), static_cast<int>(got.size()), 0), 1);
  EXPECT_EQ(got, big);

  // Writing to a connection the peer closed must fail, not raise SIGPIPE.
  single_close(tcp.server);
  tcp.server = ZQ_INVALID_SOCKET;
  int result = 1;
  // The first sends after the close can still be accepted, so up to 20 are tried until one fails.
  for (int i = 0; i < 20 && result == 1; ++i) {
    result = single_send_all(tcp.client, static_cast<int>(big.size()), big.data());
  }
  EXPECT_EQ(result, 0);
}

// ---- Short sends -------------------------------------------------------------

struct ShortSendRow {
  const char* name;
  ShortSends::Plan plan;
};

TEST(TcpShortSends, SendAllFinishesEveryShortSendInOrder) {
  const std::vector<uint8_t> data = Pattern(20000);
  const ShortSendRow rows[] = {
      {"one byte a call", {1}},
      {"seven bytes a call", {7}},
      {"all but the last byte at first", {19999}},
      {"interrupted calls between the pieces", {1000, -1, ECONNRESET, 3}},
  };
  for (const ShortSendRow& row : rows) {
    SCOPED_TRACE(row.name);
    TcpLoopback tcp;
    {
      ShortSends shortSends(row.plan);
      EXPECT_EQ(single_send_all(tcp.client, static_cast<int>(data.size()), data.data()), 1);
      // A ShortCalls count above zero shows that the plan really cut calls rather than passing
      // them whole.
      EXPECT_GT(shortSends.ShortCalls(), 0);
    }
    tcp.CloseClient();
    EXPECT_EQ(tcp.ReceiveUntilClosed(), data);
  }
}

TEST(TcpShortSends, SendAllReportsAnErrorPartWayAsFailure) {
  const std::vector<uint8_t> data = Pattern(20000);
  const ShortSendRow rows[] = {
      {"reset before the first byte", {1000, 0}},
      {"reset after the first piece", {1000, 1000}},
      {"reset one byte short", {4096, 19999}},
      {"send time-out part-way", {1000, 5000, EAGAIN}},
      {"reset after an interrupted call", {1000, 3000, ECONNRESET, 2}},
  };
  for (const ShortSendRow& row : rows) {
    SCOPED_TRACE(row.name);
    TcpLoopback tcp;
    {
      ShortSends shortSends(row.plan);
      EXPECT_EQ(single_send_all(tcp.client, static_cast<int>(data.size()), data.data()), 0);
    }
    tcp.CloseClient();
    // What went before the failure arrives once, and nothing after it.
    EXPECT_EQ(tcp.ReceiveUntilClosed(),
              std::vector<uint8_t>(data.begin(), data.begin() + row.plan.failAfter));
  }
}

TEST(TcpShortSends, SendAllFailsWhenItsSendTimeOutCutsABufferOnARealSocket) {
  // Nobody reads and both buffers are small: the first send takes what fits
  // and comes back short when its time-out expires, the next one fails.
  TcpLoopback tcp;
  ASSERT_EQ(plat::SockSetRecvBuf(tcp.server, 4096), 0);
  ASSERT_EQ(plat::SockSetSendBuf(tcp.client, 4096), 0);
  ASSERT_EQ(plat::SockSetSendTimeoutMs(tcp.client, 50), 0);
  const std::vector<uint8_t> big = Pattern(1u << 20);  // many times what fits
  ShortSends counting({INT_MAX});  // passes every call through whole
  // The send fails overall, while a SentBytes count above zero shows that part of the buffer went
  // out first.
  EXPECT_EQ(single_send_all(tcp.client, static_cast<int>(big.size()), big.data()), 0);
  EXPECT_GT(counting.ShortCalls(), 0);  // the kernel really cut a send short
  EXPECT_GT(counting.SentBytes(), 0);
  // Drop what is still queued instead of lingering over it at the close.
  plat::SockSetLinger(tcp.client, true, 0);
}

}  // namespace
