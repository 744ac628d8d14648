#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "engine/video/ZQX264_Decoder.h"
#include "engine/video/ZQX264_Encoder.h"
#include "platform/PlatProc_test_helper.h"
#include "platform/PlatThread.h"

namespace {

bool HasIdr(const uint8_t* data, int len) {
  for (const NalInfo& n : ListNals(data, len)) {
    if (n.type == 5) return true;
  }
  return false;
}

TEST(X264Threads, AKeyFrameRequestFromAnotherThreadMakesTheNextPictureIdr) {
  CX264_Encoder enc;
  ManualClock clock;  // touched by this thread only
  enc.SetTickSource(ManualClock::Tick, &clock);
  ExternParams params;
  FillExternParams(&params, kX264Presets, 0);
  ASSERT_TRUE(enc.Open(&params, 160, 120, 25, 512, 5));
  Bytes out(160 * 120 * 3);
  std::vector<uint32_t> sizes(kX264MaxNals);
  int frame = 0;
  auto encode = [&]() {
    const Bytes pic = ColourBarsI420(160, 120, frame++);
    const int n = enc.Encode(pic.data(), out.data(), sizes.data(), nullptr, nullptr);
    EXPECT_GT(n, 0);
    clock.now += 40;
    return n > 0 && HasIdr(out.data(), n);
  };
  // Requests racing with pictures.
  std::atomic<bool> stop{false};
  std::thread requester([&] {
    while (!stop.load()) {
      enc.ForceIdr();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 30; ++i) encode();
  stop.store(true);
  requester.join();
  encode();  // takes a request that may still be pending
  // One request between two pictures: exactly the next picture is IDR.
  for (int round = 0; round < 5; ++round) {
    std::thread once([&] { enc.ForceIdr(); });
    once.join();
    EXPECT_TRUE(encode()) << round;
    EXPECT_FALSE(encode()) << round;
  }
  enc.Close();
}

// A manual clock whose next reading, when armed, first runs `onRead`: the
// encoder reads the tick under its lock, so `onRead` runs while a picture is
// in flight.
struct HoldingClock {
  ManualClock clock;
  bool armed = false;  // encode thread only
  std::function<void()> onRead;
  static uint32_t Tick(void* user) {
    HoldingClock* self = static_cast<HoldingClock*>(user);
    if (self->armed) {
      self->armed = false;
      self->onRead();
    }
    return self->clock.now;
  }
};

// A timestamp reset from another thread while a picture is being encoded:
// the reset waits for that picture and raises its key-frame request under
// the encoder's lock, so the picture in flight cannot take the request away.
// The first picture encoded after the reset returns is an IDR picture with
// the timestamps started again at 0.
TEST(X264Threads, TheFirstPictureAfterAResetBesideAPictureInFlightIsIdr) {
  CX264_Encoder enc;
  HoldingClock tick;
  enc.SetTickSource(HoldingClock::Tick, &tick);
  ExternParams params;
  FillExternParams(&params, kX264Presets, 0);
  ASSERT_TRUE(enc.Open(&params, 160, 120, 25, 512, 5));
  Bytes out(160 * 120 * 3);
  std::vector<uint32_t> sizes(kX264MaxNals);
  int frame = 0;
  int64_t pts = -1;
  int64_t dts = -1;
  auto encode = [&]() {
    const Bytes pic = ColourBarsI420(160, 120, frame++);
    const int n = enc.Encode(pic.data(), out.data(), sizes.data(), &pts, &dts);
    EXPECT_GT(n, 0);
    tick.clock.now += 40;
    return n > 0 && HasIdr(out.data(), n);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(round == 0, encode());  // the first picture after the open is IDR
    EXPECT_FALSE(encode());

    // The reset starts while the next picture holds the encoder and is let
    // go only once the reset thread sleeps inside ResetTimestamps, waiting
    // for the lock: whatever it does before taking the lock is done by then.
    std::thread reset;
    std::atomic<uint32_t> resetTid{0};
    std::atomic<bool> resetReturned{false};
    tick.onRead = [&] {
      reset = std::thread([&] {
        resetTid.store(plat::CurrentThreadId());
        enc.ResetTimestamps();
        resetReturned.store(true);
      });
      EXPECT_TRUE(WaitUntil([&] {
        const uint32_t tid = resetTid.load();
        return resetReturned.load() || (tid != 0 && ThreadIsSleeping(tid));
      }));
    };
    tick.armed = true;
    encode();  // the picture in flight
    reset.join();

    EXPECT_TRUE(encode()) << "the first picture after the reset is not IDR";
    EXPECT_EQ(0, pts);
  }
  enc.Close();
}

TEST(X264Threads, EncodersAndDecodersRunOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 3;
  std::vector<std::thread> threads;
  std::atomic<int> pictures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pictures, t] {
      CX264_Encoder enc;
      ManualClock clock;
      enc.SetTickSource(ManualClock::Tick, &clock);
      ExternParams params;
      FillExternParams(&params, kX264Presets, t);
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
