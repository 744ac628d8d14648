/*
 * Tests UDP kernel drop counters and readability polling. LoopUdp owns a non-blocking loopback UDP
 * socket, and its port stays 0 if setup fails. Tests shrink a receive buffer and flood it from
 * another LoopUdp. They then compare SockKernelDrops for one handle with UdpKernelDropsAtPort,
 * which sums over every socket bound to a port. An unreadable counter or an empty port reads -1.
 */
#include "platform/PlatSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/PlatTime.h"

namespace {

// A non-blocking UDP socket on 127.0.0.1 at a port the system chooses.
struct LoopUdp {
  // With wanted 0 the system picks the port, and SockGetName reads back the one actually bound;
  // any failure returns early with port still 0.
  explicit LoopUdp(const char* ip = "127.0.0.1", uint16_t wanted = 0) {
    handle = plat::SockCreate(plat::SockType::kUdp);
    plat::Ipv4Addr local;
    plat::ParseIpv4(ip, &local.ip);
    local.port = wanted;
    if (handle < 0 || plat::SockBind(handle, local) != 0 || plat::SockGetName(handle, &local) != 0) return;
    port = local.port;
    plat::SockSetNonBlocking(handle, true);
  }
  ~LoopUdp() {
    if (handle >= 0) plat::SockClose(handle);
  }
  LoopUdp(const LoopUdp&) = delete;
  LoopUdp& operator=(const LoopUdp&) = delete;

  void SendTo(uint16_t to, const std::vector<uint8_t>& d, const char* ip = "127.0.0.1") const {
    plat::Ipv4Addr a;
    plat::ParseIpv4(ip, &a.ip);
    a.port = to;
    plat::SockSendTo(handle, d.data(), static_cast<int>(d.size()), a);
  }
  // Reads every datagram waiting; how many there were.
  int Drain() const {
    std::vector<uint8_t> buf(65536);
    int n = 0;
    while (plat::SockRecvFrom(handle, buf.data(), static_cast<int>(buf.size()), nullptr) >= 0) ++n;
    return n;
  }

  plat::SockHandle handle = plat::kInvalidSocket;
  uint16_t port = 0;
};

// Waits (bounded) until a socket has dropped something.
void AwaitDrops(plat::SockHandle s) {
  // Up to 2500 polls 2 ms apart, about five seconds; it never fails by itself, the caller's
  // expectations do.
  for (int i = 0; i < 2500 && plat::SockKernelDrops(s) <= 0; ++i) plat::SleepMs(2);
}

TEST(UdpKernelDrops, CountRisesWhenAFloodOverflowsAQueueNobodyReads) {
  LoopUdp rx;
  LoopUdp tx;
  ASSERT_GT(rx.port, 0);
  ASSERT_GT(tx.port, 0);
  // The kernel rounds a tiny buffer up to its minimum: room for a couple of
  // these datagrams, no more.
  ASSERT_EQ(plat::SockSetRecvBuf(rx.handle, 1), 0);
  EXPECT_EQ(plat::SockKernelDrops(rx.handle), 0);
  EXPECT_EQ(plat::UdpKernelDropsAtPort(rx.port), 0);

  constexpr int kSent = 300;
  const std::vector<uint8_t> datagram(1200, 0x5A);
  for (int i = 0; i < kSent; ++i) tx.SendTo(rx.port, datagram);

  // Every datagram is either queued or counted as dropped once the loopback
  // device has handed it over, which may take the kernel a moment.
  int received = 0;
  int64_t drops = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Repeats until all 300 sends are either drained or counted as drops, or five seconds pass.
  do {
    received += rx.Drain();
    drops = plat::SockKernelDrops(rx.handle);
    if (received + drops >= kSent) break;
    plat::SleepMs(2);
  } while (std::chrono::steady_clock::now() < deadline);

  // Only rx is bound to this port, so the port reading must equal its own count.
  EXPECT_GT(drops, kSent / 2);
  EXPECT_EQ(received + drops, kSent);
  EXPECT_EQ(plat::UdpKernelDropsAtPort(rx.port), drops);
  // The sending socket dropped nothing of its own.
  EXPECT_EQ(plat::SockKernelDrops(tx.handle), 0);
}

TEST(UdpKernelDrops, PortReadingSumsOnlyTheSocketsBoundThere) {
  LoopUdp quiet;
  LoopUdp flooded;
  LoopUdp tx;
  ASSERT_EQ(plat::SockSetRecvBuf(flooded.handle, 1), 0);
  const std::vector<uint8_t> datagram(1200, 0x11);
  for (int i = 0; i < 50; ++i) tx.SendTo(flooded.port, datagram);
  AwaitDrops(flooded.handle);
  EXPECT_GT(plat::UdpKernelDropsAtPort(flooded.port), 0);
  EXPECT_EQ(plat::UdpKernelDropsAtPort(quiet.port), 0);
  EXPECT_EQ(plat::SockKernelDrops(quiet.handle), 0);
}

TEST(UdpKernelDrops, PortReadingSumsEverySocketAtThatPort) {
  LoopUdp first;
  ASSERT_GT(first.port, 0);
  LoopUdp second("127.0.0.2", first.port);
  ASSERT_EQ(second.port, first.port);
  LoopUdp tx;
  ASSERT_EQ(plat::SockSetRecvBuf(first.handle, 1), 0);
  ASSERT_EQ(plat::SockSetRecvBuf(second.handle, 1), 0);
  const std::vector<uint8_t> datagram(1200, 0x33);
  for (int i = 0; i < 40; ++i) tx.SendTo(first.port, datagram, "127.0.0.1");
  for (int i = 0; i < 60; ++i) tx.SendTo(first.port, datagram, "127.0.0.2");
  AwaitDrops(first.handle);
  AwaitDrops(second.handle);
  const int64_t a = plat::SockKernelDrops(first.handle);
  const int64_t b = plat::SockKernelDrops(second.handle);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  // Sending 40 and 60 datagrams makes the two counts differ, so a sum can't be mistaken for one
  // socket counted twice.
  EXPECT_NE(a, b);
  EXPECT_EQ(plat::UdpKernelDropsAtPort(first.port), a + b);
}

TEST(UdpKernelDrops, PortReadingFindsASocketBoundToAnyAddress) {
  const plat::SockHandle any = plat::SockCreate(plat::SockType::kUdp);
  ASSERT_GE(any, 0);
  plat::Ipv4Addr local;
  // The wildcard bind still receives the loopback sends, and the port reading must find it.
  ASSERT_EQ(plat::SockBindAny(any, 0), 0);
  ASSERT_EQ(plat::SockGetName(any, &local), 0);
  ASSERT_EQ(plat::SockSetRecvBuf(any, 1), 0);
  LoopUdp tx;
  const std::vector<uint8_t> datagram(1200, 0x22);
  for (int i = 0; i < 50; ++i) tx.SendTo(local.port, datagram);
  AwaitDrops(any);
  EXPECT_GT(plat::SockKernelDrops(any), 0);
  EXPECT_EQ(plat::UdpKernelDropsAtPort(local.port), plat::SockKernelDrops(any));
  plat::SockClose(any);
}

struct UnknownSocketCase {
  const char* name;
  plat::SockHandle (*make)();
};

// Makes gtest print the case name for a parameter instead of its raw bytes.
void PrintTo(const UnknownSocketCase& c, std::ostream* os) { *os << c.name; }

class UdpKernelDropsUnknown : public ::testing::TestWithParam<UnknownSocketCase> {};

TEST_P(UdpKernelDropsUnknown, ReadsMinusOne) {
  const plat::SockHandle s = GetParam().make();
  EXPECT_EQ(plat::SockKernelDrops(s), -1);
  if (s >= 0) plat::SockClose(s);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, UdpKernelDropsUnknown,
    ::testing::Values(
        UnknownSocketCase{"InvalidHandle", [] { return plat::kInvalidSocket; }},
        UnknownSocketCase{"ClosedHandle",
                          [] {
                            // A number that was a bound UDP socket a moment ago.
                            LoopUdp gone;
                            // The handle is set invalid after closing so LoopUdp's destructor does
                            // not close the number a second time.
                            const plat::SockHandle s = gone.handle;
                            plat::SockClose(gone.handle);
                            gone.handle = plat::kInvalidSocket;
                            return s;
                          }},
        UnknownSocketCase{"TcpSocket",
                          [] {
                            const plat::SockHandle s = plat::SockCreate(plat::SockType::kTcp);
                            plat::Ipv4Addr local;
                            plat::ParseIpv4("127.0.0.1", &local.ip);
                            plat::SockBind(s, local);
                            return s;
                          }}),
    [](const ::testing::TestParamInfo<UnknownSocketCase>& info) { return std::string(info.param.name); });

TEST(UdpKernelDrops, NoSocketAtAPortReadsMinusOne) {
  uint16_t freed = 0;
  {
    LoopUdp gone;
    freed = gone.port;
  }
  // The socket was closed when gone left scope, so nothing is bound at freed; port 0 is not a
  // bound port either.
  EXPECT_EQ(plat::UdpKernelDropsAtPort(freed), -1);
  EXPECT_EQ(plat::UdpKernelDropsAtPort(0), -1);
}

TEST(SockPollReadable, FlagsOnlyTheSocketsThatHaveADatagram) {
  LoopUdp a;
  LoopUdp b;
  LoopUdp c;
  a.SendTo(c.port, {1, 2, 3});
  const plat::SockHandle socks[] = {a.handle, b.handle, c.handle};
  // The flags start mixed to show every entry is overwritten; the result counts readable sockets,
  // and 2000 ms only bounds the wait for c's datagram.
  bool readable[3] = {true, true, false};
  EXPECT_EQ(plat::SockPollReadable(socks, 3, 2000, readable), 1);
  EXPECT_FALSE(readable[0]);
  EXPECT_FALSE(readable[1]);
  EXPECT_TRUE(readable[2]);

  EXPECT_EQ(c.Drain(), 1);
  // Preset true so the zero-timeout poll must clear it once c is drained.
  readable[2] = true;
  EXPECT_EQ(plat::SockPollReadable(socks, 3, 0, readable), 0);
  EXPECT_FALSE(readable[2]);
}

TEST(SockPollReadable, FailsWithBadHandleForASocketThatIsNotOpen) {
  LoopUdp a;
  const plat::SockHandle socks[] = {a.handle, plat::kInvalidSocket + 1000};
  bool readable[2];
  // One handle that is not open fails the whole call with -1 and EBADF, rather than only that
  // entry reading false.
  EXPECT_EQ(plat::SockPollReadable(socks, 2, 0, readable), -1);
  EXPECT_EQ(plat::SockLastError(), EBADF);
}

}  // namespace
