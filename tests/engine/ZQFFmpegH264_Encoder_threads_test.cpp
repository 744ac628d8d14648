/*
 * Drives the FFmpeg H.264 encoder's NVENC variant, running on libx264, from several threads: a key
 * frame request from another thread must mark the next encoded frame, and Close from another
 * thread must end both an encoding loop and a loop reading the input format. Driver owns the
 * encoder, the simulated clock and the output buffer, and only one thread calls its Encode.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "HwEncoderSeam_test_helper.h"
#include "ZQH264Stream_test_helper.h"
#include "engine/ZQFFmpegH264_Encoder.h"
#include "engine/ZQNvi264_Encoder.h"

namespace {

constexpr int kW = 160;
constexpr int kH = 120;

// An NVENC-variant encoder on libx264 with yuv420p pictures, driven by one
// thread; the clock belongs to that thread.
struct Driver {
  // Output of three bytes per pixel; the encoder reads time from this Driver's clock.
  Driver() : enc(OnSoftwareEncoder(NvencH264Variant())), out(kW * kH * 3) {
    enc.SetTickSource(SimClock::Tick, &clock);
  }
  bool Open() {
    ExternParams params;
    FillExternParams(&params, kNvencPresets, 0);
    return enc.Open(&params, kW, kH, 25, 512);
  }
  // Encodes the next picture; the result of Encode and whether the frame was
  // marked as a key frame.
  int Encode(bool* key) {
    // frame++ gives each call a different picture.
    Bytes pic = ColourBarsI420(kW, kH, frame++);
    FramePtr f = WrapPacked(pic, AV_PIX_FMT_YUV420P, kW, kH);
    const int n = enc.Encode(f.get(), out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    // Whether the frame is a key frame is read from its pict_type after Encode.
    if (key != nullptr) *key = f->pict_type == AV_PICTURE_TYPE_I;
    // 40 ms per picture, matching 25 fps.
    clock.now += 40;
    return n;
  }

  CFFmpegH264Encoder enc;
  SimClock clock;
  Bytes out;
  int frame = 0;
};

TEST(FFmpegH264Threads, AKeyFrameRequestFromAnotherThreadMarksTheNextFrame) {
  Driver d;
  ASSERT_TRUE(d.Open());
  std::atomic<bool> stop{false};
  std::thread requester([&] {
    while (!stop.load()) {
      d.enc.ForceIdr();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 30; ++i) EXPECT_GT(d.Encode(nullptr), 0);
  stop.store(true);
  requester.join();
  // The requester may have left a request pending; this Encode consumes it so every round starts
  // with none.
  d.Encode(nullptr);  // takes a request that may still be pending
  for (int round = 0; round < 5; ++round) {
    // A single request made and finished on another thread: exactly the next frame is key, and the
    // one after is not.
    std::thread once([&] { d.enc.ForceIdr(); });
    once.join();
    bool key = false;
    EXPECT_GT(d.Encode(&key), 0);
    EXPECT_TRUE(key) << round;
    EXPECT_GT(d.Encode(&key), 0);
    EXPECT_FALSE(key) << round;
  }
}

TEST(FFmpegH264Threads, CloseFromAnotherThreadEndsEncodingCleanly) {
  Driver d;
  ASSERT_TRUE(d.Open());
  std::atomic<int> encoded{0};
  std::atomic<bool> ended{false};
  std::thread encoder([&] {
    for (;;) {
      const int n = d.Encode(nullptr);
      // A negative result means Close ran under the loop; that ends the thread.
      if (n < 0) break;  // closed under it
      ++encoded;
    }
    ended.store(true);
  });
  std::thread reader([&] {
    int fmt = 0, w = 0, h = 0;
    // Reads the format until GetInputFormat returns false after Close, with the width staying kW
    // the whole time.
    while (d.enc.GetInputFormat(&fmt, &w, &h)) {
      EXPECT_EQ(kW, w);
      std::this_thread::yield();
    }
  });
  while (encoded.load() < 10 && !ended.load()) std::this_thread::yield();
  EXPECT_GE(encoded.load(), 10);
  d.enc.Close();
  encoder.join();
  reader.join();
  EXPECT_FALSE(d.enc.IsOpen());
}

}  // namespace
