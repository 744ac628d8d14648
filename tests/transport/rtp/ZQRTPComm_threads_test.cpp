/*
 * Exercises a sliced RTP channel from several threads, with every datagram it emits captured by a
 * mutex-guarded recorder that wakes waiters as datagrams arrive. The first test lets the smoother
 * worker pace a frame out, then feeds the captured slices to a recording probe channel to confirm
 * the frame reassembles intact. The second runs two media senders, a report sender, a report
 * receiver and a getter reader at once, then counts what went out by payload type. The third
 * destroys and recreates the channel twenty times while a loop thread keeps sending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/PlatProc_test_helper.h"
#include "transport/rtp/ZQRTPComm_test_helper.h"
#include "transport/rtp/ZQRTPSliceCommn.h"

namespace {

// A send callback that may be called from any thread.
struct SharedWire {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> datagrams;
  std::vector<int> flags;

  // Runs on whichever thread the channel sends from. The datagram and its flag are appended under
  // the lock so the two vectors stay index-aligned, and waiters are woken after the lock is
  // released.
  static int Send(int nLen, const uint8_t* pData, void* pUser, int nFlag) {
    SharedWire* w = static_cast<SharedWire*>(pUser);
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->datagrams.emplace_back(pData, pData + nLen);
      w->flags.push_back(nFlag);
    }
    w->cv.notify_all();
    return nLen;
  }

  // Waits until `n` datagrams went out (or a generous limit passed).
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers spurious wakeups and datagrams that arrived before the wait began;
    // false means the limit passed with fewer than n sent.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return datagrams.size() >= n; });
  }
};

TEST(SmootherWorker, SendsEverySliceInOrderWithFlagOne) {
  struct Row {
    const char* name;
    int frameRate;  // 0: no pacing
    int frameBytes;
  };
  const Row rows[] = {{"without pacing", 0, 3500}, {"paced over 100 ms", 10, 60000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SharedWire wire;
    CZQRTPSliceCommn tx(0, kRtpPtVideo, "SlicedTx");
    if (r.frameRate != 0) tx.SetFrameRateForSmoother(r.frameRate);
    // The first argument is 1 here, unlike the other tests, and the next line requires that a
    // smoother then exists.
    ASSERT_EQ(1, tx.Create(1, nullptr, nullptr, &SharedWire::Send, &wire));
    ASSERT_NE(nullptr, tx.m_pSmoother);
    // With FEC off only data slices reach the wire, so the count below matches.
    tx.m_bFecOn = 0;
    const Bytes block = Pattern(static_cast<size_t>(r.frameBytes), 3);
    ASSERT_EQ(1, tx.SendData(r.frameBytes, block.data(), 0, 0));
    // Slices carry up to 1000 bytes each, rounded up: 3500 bytes give 4 slices and 60000 give 60.
    const size_t slices = static_cast<size_t>((r.frameBytes + 999) / 1000);
    ASSERT_TRUE(wire.WaitFor(slices));
    // Destroying first means the recorder takes no further writes while it is read below.
    tx.Destroy();

    ProbeChannel rx(kRtpPtVideo);
    ASSERT_EQ(1, rx.CreateRecorded(1));
    std::lock_guard<std::mutex> lock(wire.mu);
    ASSERT_EQ(slices, wire.datagrams.size());
    for (size_t i = 0; i < slices; ++i) {
      // Each slice sent through the smoother carries flag 1.
      EXPECT_EQ(1, wire.flags[i]);
      Bytes d = wire.datagrams[i];
      ASSERT_EQ(0, rx.InputPacket(d.data(), static_cast<int>(d.size())));
    }
    ASSERT_EQ(1u, rx.sink.blocks.size());
    EXPECT_EQ(block, rx.sink.blocks[0]);
    rx.Destroy();
  }
}

// Media from two threads, reports from a third, the peer's reports taken on
// a fourth while a fifth reads what the reports measured.
TEST(ChannelThreads, SendersReportsAndReceiptShareTheChannelSafely) {
  SharedWire wire;
  CZQRTPSliceCommn ch(kFecVideoSaveRingEntries, kRtpPtVideo, "Video");
  ASSERT_EQ(1, ch.Create(0, nullptr, nullptr, &SharedWire::Send, &wire));
  ch.EnableAutoFec();

  // The peer's reports, with echoes, prepared beforehand.
  std::vector<Bytes> reports;
  for (uint32_t i = 0; i < 200; ++i) {
    // The first field cycles through 0..39 while the second and fourth rise with i.
    const T_QosReport r{i % 40, 100 + i, 0, 100 + i, 500, 1, 0};
    reports.push_back(ChannelDatagram(kRtpPtQosReport, static_cast<uint16_t>(i), ReportBlock(r)));
  }

  constexpr int kPerSender = 500;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  auto sender = [&](uint8_t seed) {
    const Bytes data = Pattern(300, seed);
    for (int i = 0; i < kPerSender; ++i) sent += ch.SendData(300, data.data(), 0, 0);
  };
  std::thread s1(sender, 1), s2(sender, 2);
  std::thread reporter([&] {
    for (int i = 0; i < 100; ++i) ch.SendReport();
  });
  std::thread receiver([&] {
    for (Bytes& d : reports) ch.InputPacket(d.data(), static_cast<int>(d.size()));
  });
  std::thread reader([&] {
    // At least one look, even when the others are done before this starts.
    uint64_t sum = 0;
    do {
      sum += ch.GetRttMs() + ch.GetRedundancy() + static_cast<uint32_t>(ch.GetPeerLoss()) +
             static_cast<uint32_t>(ch.IsReportHeard()) + static_cast<uint64_t>(ch.GetSendRate());
      const T_QosReport body = ch.GetReportBody();
      sum += body.peerRecvSec;
    } while (!done.load());
    EXPECT_GT(sum, 0u);
  });
  s1.join();
  s2.join();
  reporter.join();
  receiver.join();
  // Set only after the other four threads joined, so the reader's last pass sees the finished
  // state.
  done = true;
  reader.join();
  EXPECT_EQ(2 * kPerSender, sent.load());
  EXPECT_EQ(1, ch.IsReportHeard());
  size_t media = 0, reportsOut = 0;
  {
    std::lock_guard<std::mutex> lock(wire.mu);
    for (const Bytes& d : wire.datagrams) {
      // The low seven bits of the second byte are the payload type; the top bit is the marker.
      if ((d[1] & 0x7F) == kRtpPtVideo) ++media;
      if ((d[1] & 0x7F) == kRtpPtQosReport) ++reportsOut;
    }
  }
  EXPECT_EQ(static_cast<size_t>(2 * kPerSender), media);
  // Each SendReport call put exactly one report datagram on the wire.
  EXPECT_EQ(100u, reportsOut);
  ch.Destroy();
}

TEST(ChannelThreads, DestroyStopsASenderAndCreateLetsItSendAgain) {
  SharedWire wire;
  CZQRTPSliceCommn ch(0, kRtpPtAudio, "Audio");
  ASSERT_EQ(1, ch.Create(0, nullptr, nullptr, &SharedWire::Send, &wire));
  std::atomic<int> ok{0};
  const Bytes data = Pattern(100, 1);
  // The loop thread keeps calling SendData across every Destroy/Create cycle; its successes are
  // counted but not checked.
  LoopThread sender([&](uint32_t) { ok += ch.SendData(100, data.data(), 0, 0); });
  for (int cycle = 0; cycle < 20; ++cycle) {
    ch.Destroy();
    // Between Destroy and Create a send returns 0.
    EXPECT_EQ(0, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
    ASSERT_EQ(1, ch.Create(0, nullptr, nullptr, &SharedWire::Send, &wire));
  }
  sender.Stop();
  // Once the loop thread has stopped, the channel last created still sends.
  EXPECT_EQ(1, ch.SendData(10, Pattern(10, 1).data(), 0, 0));
  ch.Destroy();
}

}  // namespace
