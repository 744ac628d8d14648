/*
 * Runs the encoder under concurrency. In the first test, one thread sends 6000 packets while a
 * second delivers NACK records, each repeated kNackRequestRepeat times with one counter, and a
 * third keeps changing group size and redundancy; afterwards the per-type request counts must
 * equal the distinct counters. In the second, four channels send on their own threads, and
 * ParityMismatch checks every parity group they produced.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "transport/fec/ZQFec_test_helper.h"
#include "transport/fec/ZQFecEncProcess.h"

namespace {

// The send thread encodes while a receive thread delivers request records
// and another changes the parameters, as the channels do.
TEST(FecEncoderThreads, ServesRequestsAndParameterChangesWhileSending) {
  TestSender tx(kFecVideoSaveRingEntries);
  ASSERT_EQ(0, FecEncode_Start(&tx));
  constexpr int kPackets = 6000;
  constexpr int kRequests = 400;
  std::thread sender([&] {
    const Bytes payload(500, 0x5A);
    for (int i = 0; i < kPackets; ++i) tx.Send(payload, i % 50 == 0 ? kRtpPtQosReport : kRtpPtVideo);
  });
  std::thread requests([&] {
    for (uint32_t c = 0; c < kRequests; ++c) {
      // Every tenth counter has type 1, which the expectations count as a key-frame request; the
      // rest have type 0.
      T_NackRequest r{kNackMagic, c, c % 10 == 0 ? 1u : 0u, 1, static_cast<uint16_t>(1000 + c * 10),
                      static_cast<uint16_t>(1005 + c * 10)};
      // Repeated copies share a counter, so each counter should count once.
      for (int copy = 0; copy < kNackRequestRepeat; ++copy) FecEncode_OnNackRequest(&r, &tx);
    }
  });
  std::thread params([&] {
    for (int i = 0; i < 200; ++i) {
      uint8_t k = static_cast<uint8_t>(8 + i % 60);
      uint8_t r = static_cast<uint8_t>(10 + i % 90);
      FecEncode_SetParam(&k, &tx, kFecParamGroupSize);
      FecEncode_SetParam(&r, &tx, kFecParamRedundancy);
    }
  });
  sender.join();
  requests.join();
  params.join();
  uint32_t retrans = 0, idr = 0;
  FecEncode_GetRequestCounts(&tx, &retrans, &idr);
  // 400 counters: 40 key-frame requests and 360 retransmit requests.
  EXPECT_EQ(static_cast<uint32_t>(kRequests - kRequests / 10), retrans);
  EXPECT_EQ(static_cast<uint32_t>(kRequests / 10), idr);
  EXPECT_EQ(kRequests / 10, tx.idrCalls);
  EXPECT_LE(tx.m_nNackQueued.load(), kFecNackQueueSlots);
  // Each packet yields at least one datagram; parity and resends only add more.
  EXPECT_GE(tx.sent.size(), static_cast<size_t>(kPackets));
  EXPECT_EQ(0, FecEncode_Stop(&tx));
}

// Channels on their own threads send video frames whose piece counts make
// the dynamic group size pick sizes without precomputed rows, all at once;
// each channel's parity is that of freshly computed generator rows.
TEST(FecEncoderThreads, ChannelsOnSeveralThreadsSendTheSameParityForUnlistedSizes) {
  constexpr int kChannels = 4;
  std::vector<std::unique_ptr<TestSender>> channels;
  for (int c = 0; c < kChannels; ++c) {
    channels.emplace_back(new TestSender());
    ASSERT_EQ(0, FecEncode_Start(channels.back().get()));
  }
  std::vector<std::thread> threads;
  for (int c = 0; c < kChannels; ++c)
    threads.emplace_back([&, c] {
      // Piece counts between 29 and 76, all above the configured 28 and at most 76, so each frame
      // becomes one group of its own size.
      const uint32_t frames[] = {29u + c, 45u + 2 * c, 61u - c, 37, 76u - c};
      Bytes payload(400 + 100 * c, static_cast<uint8_t>(0x31 * (c + 1)));
      for (int pass = 0; pass < 2; ++pass)
        for (uint32_t n : frames)
          for (uint32_t i = 0; i < n; ++i) {
            // Changes payload bytes per piece, so each group's packets differ and the parity
            // depends on all of them.
            payload[i % payload.size()] ^= static_cast<uint8_t>(i * 13 + n);
            channels[c]->Send(payload, kRtpPtVideo, n, i);
          }
    });
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < kChannels; ++c) {
    int groups = 0;
    // An empty message means every parity packet matched.
    EXPECT_EQ("", ParityMismatch(channels[c]->sent, &groups)) << "channel " << c;
    // Five frames in each of two passes give 10 groups.
    EXPECT_EQ(10, groups) << "channel " << c;
    EXPECT_EQ(0, FecEncode_Stop(channels[c].get()));
  }
}

}  // namespace
