/*
 * Checks the socket utility layer: the CRC-32 routine against fixed check values and against zlib,
 * the bit reflector, the netblock CRC kept in a block's first four bytes, the negated-errno
 * helper, single-socket polling, the stoppable UDP receive and the outward-address probe. Socket
 * tests build their own UdpLoopback pair, with receiver and sender sockets from the helper header,
 * so no socket state carries from one test to the next. The receive tests assume
 * kZqRecvBufferBytes is 2048, which the exact-buffer and oversized-datagram cases depend on.
 */
#include "base/ZQSocketUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/UdpLoopback_test_helper.h"

namespace {

// ---- CRC-32 ---------------------------------------------------------------

TEST(Crc32, MatchesTheStandardCheckValues) {
  // One case per row; name labels a failing row through SCOPED_TRACE.
  struct Row {
    const char* name;
    std::string text;
    uint32_t crc;
  };
  // Under the CRC-32 standard the all-ones preset and the final inversion cancel when no byte is
  // processed, so the empty text gives 0; "123456789" gives the standard check value.
  const Row rows[] = {
      {"empty", "", 0x00000000u},
      {"abc", "abc", 0x352441C2u},
      {"check string", "123456789", 0xCBF43926u},
      {"fox", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ZqCrc32(row.text.data(), row.text.size()), row.crc);
  }
}

TEST(Crc32, AgreesWithZlibOnRandomBuffers) {
  // A fixed seed gives the same 200 buffers, each 0 to 4999 bytes long, on every run, so a failure
  // reproduces.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> buf(rng() % 5000);
    for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
    SCOPED_TRACE(buf.size());
    // crc32(0, Z_NULL, 0) yields zlib's starting value, over which the whole buffer is then run;
    // uLong may be wider than 32 bits, hence the cast before comparing.
    const uLong expected = crc32(crc32(0L, Z_NULL, 0), buf.data(), static_cast<uInt>(buf.size()));
    EXPECT_EQ(ZqCrc32(buf.data(), buf.size()), static_cast<uint32_t>(expected));
  }
}

// ZqSocketStarted is expected true before this test calls anything, so startup has already run
// before main; a second ZqSocketStartup must hand back the same layer pointer rather than build
// another.
TEST(Crc32, StartupRunsBeforeMainAndOnlyOnce) {
  EXPECT_TRUE(ZqSocketStarted());
  ZqSocketLayer* first = ZqSocketStartup();
  EXPECT_EQ(ZqSocketStartup(), first);
  EXPECT_EQ(ZqCrc32("123456789", 9), 0xCBF43926u);
}

// The second argument is how many low bits are mirrored; higher bits are dropped, e.g. 0xFFFFFF01
// with 4 keeps 0001 and mirrors it to 1000, which is 0x8. A count of zero or below gives 0.
TEST(ReflectBits, ReversesTheLowBitsOnly) {
  EXPECT_EQ(ZqReflectBits(0x01u, 8), 0x80u);
  EXPECT_EQ(ZqReflectBits(0xF0u, 8), 0x0Fu);
  // Mirroring the 32-bit CRC-32 polynomial gives the reversed form used by reflected CRC-32.
  EXPECT_EQ(ZqReflectBits(0x04C11DB7u, 32), 0xEDB88320u);
  EXPECT_EQ(ZqReflectBits(0xFFFFFF01u, 4), 0x8u);
  EXPECT_EQ(ZqReflectBits(0xFFu, 0), 0u);
  EXPECT_EQ(ZqReflectBits(0xFFu, -3), 0u);
}

// ---- Netblock CRC -----------------------------------------------------------

class NetblockCrc : public ::testing::Test {
 protected:
  // Every test starts from a valid block: 0x5A filler, "abc" plus its NUL at the tail offset, and
  // the CRC stamped by SetNetblockCrc.
  void SetUp() override {
    block.assign(kNetblockBytes, 0x5A);
    std::memcpy(block.data() + kNetblockTailOffset, "abc", 4);  // "abc" and its NUL
    // Checked here so a stamping failure shows up in each test that uses the fixture.
    EXPECT_EQ(SetNetblockCrc(block.data()), 1);
  }
  std::vector<uint8_t> block;
};

TEST_F(NetblockCrc, StoresTheCrcOfTheTailLittleEndian) {
  // The stored value must be the CRC of the four tail bytes "abc\0", written into bytes 0 to 3
  // lowest byte first.
  const uint32_t crc = ZqCrc32("abc", 4);
  EXPECT_EQ(block[0], static_cast<uint8_t>(crc));
  EXPECT_EQ(block[1], static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(block[2], static_cast<uint8_t>(crc >> 16));
  EXPECT_EQ(block[3], static_cast<uint8_t>(crc >> 24));
  EXPECT_EQ(CheckNetblockCrc(block.data()), 1);
}

TEST_F(NetblockCrc, IgnoresTheBodyButNotTheTail) {
  // These body offsets lie between the stored CRC and the tail; flipping them must leave the check
  // passing.
  for (int offset : {4, 5, 700, 1315}) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> copy = block;
    copy[offset] ^= 0xFF;
    EXPECT_EQ(CheckNetblockCrc(copy.data()), 1);
  }
  // Each byte from the tail offset to the end of the block is covered, so one flipped bit anywhere
  // there must fail.
  for (int offset = kNetblockTailOffset; offset < kNetblockBytes; ++offset) {
    SCOPED_TRACE(offset);
    std::vector<uint8_t> copy = block;
    copy[offset] ^= 0x01;
    EXPECT_EQ(CheckNetblockCrc(copy.data()), 0);
  }
  block[2] ^= 0x40;  // a damaged stored value
  EXPECT_EQ(CheckNetblockCrc(block.data()), 0);
}

// ---- Errors and poll ----------------------------------------------------

TEST(NetErrno, IsTheNegatedErrorNumber) {
  // ZqNetErrno returns the last socket error negated, e.g. ECONNRESET comes back as -ECONNRESET.
  plat::SockSetLastError(ECONNRESET);
  EXPECT_EQ(ZqNetErrno(), -ECONNRESET);
  plat::SockSetLastError(EINTR);
  EXPECT_EQ(ZqNetErrno(), -EINTR);
}

TEST(NetErrno, ReportsWouldBlockForAnEmptyNonBlockingSocket) {
  UdpLoopback udp;
  // Non-blocking mode turns the empty receive into an immediate -1 with EAGAIN instead of a wait.
  ASSERT_EQ(plat::SockSetNonBlocking(udp.receiver, true), 0);
  uint8_t buf[16];
  EXPECT_EQ(plat::SockRecv(udp.receiver, buf, sizeof buf), -1);
  EXPECT_EQ(ZqNetErrno(), -EAGAIN);
}

TEST(Poll, GivesZeroForNoSocket) {
  // An invalid socket gives 0 at once without polling anything.
  ZqPollFd pfd{ZQ_INVALID_SOCKET, ZQ_POLLIN, 0x7777};
  EXPECT_EQ(ZqPoll(&pfd), 0);
}

TEST(Poll, TimesOutWithClearedEventsThenSeesADatagram) {
  UdpLoopback udp;
  // revents is seeded with 0x7777 so the test can see the time-out clear it to 0; after the
  // 10-byte datagram arrives the next poll reports exactly ZQ_POLLIN.
  ZqPollFd pfd{udp.receiver, ZQ_POLLIN, 0x7777};
  EXPECT_EQ(ZqPoll(&pfd), 0);
  EXPECT_EQ(pfd.revents, 0);
  udp.Send(std::string(10, 'x'));
  EXPECT_EQ(ZqPoll(&pfd), 1);
  EXPECT_EQ(pfd.revents, ZQ_POLLIN);
}

TEST(Poll, ReportsAWritableSocket) {
  UdpLoopback udp;
  // A fresh UDP sender has send room but nothing to read, so asking for both events gives only
  // ZQ_POLLOUT.
  ZqPollFd pfd{udp.sender, static_cast<uint16_t>(ZQ_POLLIN | ZQ_POLLOUT), 0};
  EXPECT_EQ(ZqPoll(&pfd), 1);
  EXPECT_EQ(pfd.revents, ZQ_POLLOUT);
}

TEST(Poll, FailsForAClosedDescriptorAndKeepsTheEvents) {
  const ZQSOCKET s = plat::SockCreate(plat::SockType::kUdp);
  ASSERT_NE(s, ZQ_INVALID_SOCKET);
  plat::SockClose(s);
  // On a closed descriptor the poll fails, leaves the seeded revents 0x1234 as it was, and leaves
  // EBADF as the last error.
  ZqPollFd pfd{s, ZQ_POLLIN, 0x1234};
  EXPECT_LT(ZqPoll(&pfd), 0);
  EXPECT_EQ(pfd.revents, 0x1234);
  EXPECT_EQ(ZqNetErrno(), -EBADF);
}

// ---- Interruptible receive ---------------------------------------------------

int AlwaysStop(void*) { return 1; }
// Stop callbacks take the user argument and end the receive when they return nonzero; NeverStop
// lets it wait until a datagram or an error comes.
int NeverStop(void*) { return 0; }

// Stops on its n-th question.
struct StopAfter {
  // Number of times Ask has been called.
  int asked = 0;
  // The call number on which Ask first answers stop; with 3 the answers are 0, 0, 1.
  int limit;
  // Static so it matches the plain int(void*) callback; the object travels as the argument.
  static int Ask(void* arg) {
    auto* self = static_cast<StopAfter*>(arg);
    return ++self->asked >= self->limit ? 1 : 0;
  }
};

TEST(RecvFromInterruptible, ReturnsAtOnceWhenAlreadyStoppedAndLeavesTheDatagram) {
  UdpLoopback udp;
  udp.Send("waiting");
  // Makes sure the datagram is queued first, so the second call's 7 shows the first call left it,
  // not that it arrived late.
  ASSERT_TRUE(udp.WaitReadable());
  std::vector<uint8_t> buf(kZqRecvBufferBytes);
  EXPECT_EQ(single_RecvFromInterruptible(udp.receiver, buf.data(), nullptr, nullptr, AlwaysStop, nullptr), 0);
  // The socket was not touched: the datagram is still there.
  EXPECT_EQ(single_RecvFromInterruptible(udp.receiver, buf.data(), nullptr, nullptr, NeverStop, nullptr), 7);
}

TEST(RecvFromInterruptible, AsksTheStopQuestionBeforeEverySlice) {
  UdpLoopback udp;
  std::vector<uint8_t> buf(kZqRecvBufferBytes);
  StopAfter stop;
  // After the call returns, asked must be exactly 3: one question per slice and none after the
  // stop.
  stop.limit = 3;
  EXPECT_EQ(single_RecvFromInterruptible(udp.receiver, buf.data(), nullptr, nullptr, StopAfter::Ask, &stop), 0);
  EXPECT_EQ(stop.asked, 3);  // two empty 100 ms slices, then the stop
}

TEST(RecvFromInterruptible, ReturnsEachDatagramWithItsSender) {
  UdpLoopback udp;
  struct Row {
    const char* name;
    size_t size;
    int expected;
  };
  const Row rows[] = {
      {"empty datagram", 0, 0},
      {"small datagram", 100, 100},
      {"exactly the buffer", 2048, 2048},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string payload(row.size, 'q');
    udp.Send(payload);
    std::vector<uint8_t> buf(kZqRecvBufferBytes, 0);
    plat::Ipv4Addr from;
    // fromLen starts at 0, so the 16 seen afterwards was written by the receive.
    int fromLen = 0;
    EXPECT_EQ(single_RecvFromInterruptible(udp.receiver, buf.data(), &from, &fromLen, NeverStop, nullptr),
              row.expected);
    EXPECT_EQ(from.ip, 0x7F000001u);
    EXPECT_EQ(from.port, udp.senderPort);
    EXPECT_EQ(fromLen, 16);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + row.expected), payload);
  }
}

TEST(RecvFromInterruptible, RefusesAnOversizedDatagramAndGoesOnWithTheNext) {
  UdpLoopback udp;
  udp.Send(std::string(3000, 'o'));
  udp.Send("next");
  // The 64 extra bytes filled with 0xEE guard the area past the receive's 2048-byte limit.
  std::vector<uint8_t> buf(kZqRecvBufferBytes + 64, 0xEE);
  // The 3000-byte datagram does not fit and gives -5, yet it is consumed, so the next call gets
  // "next".
  EXPECT_EQ(single_RecvFromInterruptible(udp.receiver, buf.data(), nullptr, nullptr, NeverStop, nullptr), -5);
  EXPECT_EQ(buf[kZqRecvBufferBytes], 0xEE);  // nothing written past the 2048 bytes
  EXPECT_EQ(single_RecvFromInterruptible(udp.receiver, buf.data(), nullptr, nullptr, NeverStop, nullptr), 4);
  EXPECT_EQ(std::memcmp(buf.data(), "next", 4), 0);
}

TEST(RecvFromInterruptible, GivesSocketErrorForAClosedDescriptor) {
  const ZQSOCKET s = plat::SockCreate(plat::SockType::kUdp);
  ASSERT_NE(s, ZQ_INVALID_SOCKET);
  plat::SockClose(s);
  std::vector<uint8_t> buf(kZqRecvBufferBytes);
  // A closed descriptor gives the same -5 as an oversized datagram.
  EXPECT_EQ(single_RecvFromInterruptible(s, buf.data(), nullptr, nullptr, NeverStop, nullptr), -5);
}

// ---- Outward-address probe ------------------------------------------------

TEST(GetExportIP, FindsTheLoopbackAddressTowardLoopback) {
  const char* ip = single_GetExportIP("127.0.0.1");
  ASSERT_NE(ip, nullptr);
  EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(GetExportIP, RefusesTextsThatAreNotAddresses) {
  // Only an exact dotted quad is parsed: empty, non-numeric, three-part, out-of-range,
  // trailing-space and trailing-garbage texts all give nullptr.
  for (const char* text : {"", "abc", "1.2.3", "256.1.1.1", "127.0.0.1 ", "255.255.255.255x"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(single_GetExportIP(text), nullptr);
  }
}

TEST(GetExportIP, RefusesTheBroadcastAddress) {
  // A connect to the broadcast address is refused without SO_BROADCAST.
  EXPECT_EQ(single_GetExportIP("255.255.255.255"), nullptr);
}

}  // namespace
