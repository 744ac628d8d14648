/*
 * Drives the x264 encoder from more than one thread: key frame requests from another thread must
 * leave the last picture encoded after them as an IDR, and several encoder and decoder pairs, each
 * on its own thread, must run together. HasIdr looks for a type 5 NAL unit in an encoded picture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ZQH264Stream_test_helper.h"
#include "engine/ZQX264_Decoder.h"
#include "engine/ZQX264_Encoder.h"

namespace {

bool HasIdr(const uint8_t* data, int len) {
  for (const NalInfo& n : ListNals(data, len)) {
    if (n.type == 5) return true;
  }
  return false;
}

TEST(X264Threads, AKeyFrameRequestFromAnotherThreadMakesTheNextPictureIdr) {
  CX264_Encoder enc;
  SimClock clock;  // touched by the encoding thread only
  enc.SetTickSource(SimClock::Tick, &clock);
  ExternParams params;
  FillExternParams(&params, kX264Presets, 0);
  ASSERT_TRUE(enc.Open(&params, 160, 120, 25, 512, 5));
  std::atomic<bool> requested{false};
  std::thread requester([&] {
    for (int i = 0; i < 50; ++i) {
      enc.ForceIdr();
      std::this_thread::yield();
    }
    requested.store(true);
  });
  Bytes out(160 * 120 * 3);
  std::vector<uint32_t> sizes(kX264MaxNals);
  int after = 0;
  bool lastWasIdr = false;
  // The loop ends after one picture encoded once the requester was seen finished; done is read
  // before that encode, so all 50 requests came before it, and that picture must hold an IDR.
  for (int i = 0; after < 1; ++i) {
    const bool done = requested.load();
    const Bytes pic = ColourBarsI420(160, 120, i);
    const int n = enc.Encode(pic.data(), out.data(), sizes.data(), nullptr, nullptr);
    ASSERT_GT(n, 0);
    lastWasIdr = HasIdr(out.data(), n);
    clock.now += 40;
    if (done) ++after;
  }
  requester.join();
  EXPECT_TRUE(lastWasIdr);
  enc.Close();
}

TEST(X264Threads, EncodersAndDecodersRunOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 3;
  std::vector<std::thread> threads;
  std::atomic<int> pictures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pictures, t] {
      CX264_Encoder enc;
      SimClock clock;
      enc.SetTickSource(SimClock::Tick, &clock);
      ExternParams params;
      // Each thread takes the preset at its own index t.
      FillExternParams(&params, kX264Presets, t);
      // A failed open returns without counting, so the total below falls short.
      if (!enc.Open(&params, 160, 120, 25, 512, 5)) return;
      CX264_Decoder dec;
      if (!dec.Open()) return;
      Bytes out(160 * 120 * 3);
      Bytes picOut(kX264DecoderOutBytes);
      std::vector<uint32_t> sizes(kX264MaxNals);
      for (int i = 0; i < 20; ++i) {
        const Bytes pic = ColourBarsI420(160, 120, i);
        const int n = enc.Encode(pic.data(), out.data(), sizes.data(), nullptr, nullptr);
        int w = 0, h = 0;
        // Only pictures the decoder returns are counted, 20 encoded per thread.
        if (n > 0 && dec.Decode(out.data(), n, picOut.data(), &w, &h) > 0) ++pictures;
        clock.now += 40;
      }
      enc.Close();
      dec.Close();
    });
  }
  for (std::thread& th : threads) th.join();
  // The parser holds back the last picture of each stream.
  EXPECT_EQ(kThreads * 19, pictures.load());
}

}  // namespace
