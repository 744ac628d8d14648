/*
 * Runs the stoppable receive and the netblock CRC check across threads: a stop flag set by the
 * main thread ends a receive on which nothing arrives, receivers on separate loopback pairs each
 * get only their own datagram, and a CRC mismatch writes one log line with both values. The stop
 * callback reads a shared std::atomic, which makes a flag written by another thread visible to the
 * receive loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/UdpLoopback_test_helper.h"
#include "base/ZQSocketUtil.h"
#include "LogCapture_test_helper.h"

#include <cstdio>
#include <cstring>

namespace {

// The load is atomic, so a flag set by another thread is seen the next time the receive asks.
int IsClosed(void* arg) { return static_cast<std::atomic<int>*>(arg)->load() ? 1 : 0; }

TEST(RecvFromInterruptibleThreads, SeesAStopSetByAnotherThreadWhileNothingArrives) {
  UdpLoopback udp;
  std::atomic<int> closed{0};
  std::atomic<int> result{-100};
  std::thread receiver([&] {
    std::vector<uint8_t> buf(kZqRecvBufferBytes);
    result = single_RecvFromInterruptible(udp.receiver, buf.data(), nullptr, nullptr, IsClosed, &closed);
  });
  // May land before the receive even starts; either way the next stop question answers 1 and the
  // call returns 0.
  closed = 1;
  receiver.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(RecvFromInterruptibleThreads, EachThreadReceivesOnItsOwnSocket) {
  constexpr int kThreads = 3;
  // Sized once and never resized, so the references the threads capture stay valid.
  std::vector<UdpLoopback> pairs(kThreads);
  std::atomic<int> closed{0};
  std::vector<int> got(kThreads, -100);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint8_t> buf(kZqRecvBufferBytes);
      got[i] = single_RecvFromInterruptible(pairs[i].receiver, buf.data(), nullptr, nullptr, IsClosed, &closed);
    });
  }
  // The stop flag stays 0, so each thread returns only when its own 10+i byte datagram arrives;
  // got[i] of 10+i shows no thread read another's socket.
  for (int i = 0; i < kThreads; ++i) pairs[i].Send(std::string(10 + i, 'd'));
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], 10 + i);
}

TEST(NetblockCrcLog, AMismatchLogsBothValuesAsSignedNumbers) {
  LogCapture log;
  std::vector<uint8_t> block(kNetblockBytes, 0);
  std::memcpy(block.data() + kNetblockTailOffset, "abc", 4);
  SetNetblockCrc(block.data());
  // The stored CRC still covers "abc\0" while the check now recomputes over "xbc\0".
  block[kNetblockTailOffset] = 'x';
  const uint32_t stored = ZqCrc32("abc", 4);
  const uint32_t computed = ZqCrc32("xbc", 4);
  char expected[96];
  // Both CRCs are printed as signed 32-bit numbers, so a value with the top bit set appears
  // negative.
  std::snprintf(expected, sizeof expected, "check error. block crc=%d, computer crc=%d!!!",
                static_cast<int32_t>(stored), static_cast<int32_t>(computed));
  EXPECT_EQ(CheckNetblockCrc(block.data()), 0);
  EXPECT_EQ(log.WaitFor(expected), 1);
}

}  // namespace
