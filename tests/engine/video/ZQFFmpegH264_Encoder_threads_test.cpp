/*
 * Drives the FFmpeg H.264 encoder from several threads on the libx264 seam: key-frame requests and
 * Close come from other threads while one thread encodes, and a timestamp reset lands in the
 * middle of an Encode. Driver owns the encoder, a manual clock that only its encoding thread
 * advances by 40 ms per picture, and the output buffer. ResetWhileEncoding is a tick source that,
 * once armed, stalls inside the encoder's tick reading until a thread calling ResetTimestamps is
 * seen sleeping, which pins the reset inside that encode.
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

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "engine/video/ZQFFmpegH264_Encoder.h"
#include "engine/video/ZQNvi264_Encoder.h"
#include "platform/PlatThread.h"

namespace {

constexpr int kW = 160;
constexpr int kH = 120;

// An NVENC-variant encoder on libx264 with yuv420p pictures, driven by one
// thread; the clock belongs to that thread.
struct Driver {
  // Output holds 160*120*3 = 57600 bytes.
  Driver() : enc(OnSoftwareEncoder(NvencH264Variant())), out(kW * kH * 3) {
    enc.SetTickSource(ManualClock::Tick, &clock);
  }
  bool Open() {
    ExternParams params;
    FillExternParams(&params, kNvencPresets, 0);
    return enc.Open(&params, kW, kH, 25, 512);
  }
  // Encodes the next picture; the result of Encode and whether the frame was
  // marked as a key frame.
  int Encode(bool* key) {
    Bytes pic = ColourBarsI420(kW, kH, frame++);
    FramePtr f = WrapPacked(pic, AV_PIX_FMT_YUV420P, kW, kH);
    const int n = enc.Encode(f.get(), out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    // The key-frame mark is read from the frame after Encode.
    if (key != nullptr) *key = f->pict_type == AV_PICTURE_TYPE_I;
    clock.now += 40;
    return n;
  }

  CFFmpegH264Encoder enc;
  ManualClock clock;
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
  // While requests arrive without pause, every encode must still succeed.
  for (int i = 0; i < 30; ++i) EXPECT_GT(d.Encode(nullptr), 0);
  stop.store(true);
  requester.join();
  d.Encode(nullptr);  // takes a request that may still be pending
  for (int round = 0; round < 5; ++round) {
    // A single request from another thread marks exactly the next frame, and the frame after it is
    // not a key frame again.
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
      // After Close from the main thread, Encode returns a negative value.
      if (n < 0) break;  // closed under it
      ++encoded;
    }
    ended.store(true);
  });
  std::thread reader([&] {
    int fmt = 0, w = 0, h = 0;
    // GetInputFormat returns false once the encoder is closed, which ends this loop.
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

// A tick source that, at its first reading once armed, starts a thread
// calling ResetTimestamps and goes on only when that thread sleeps, waiting
// for the encoder that is reading the tick.
struct ResetWhileEncoding {
  uint32_t now = 0;
  CFFmpegH264Encoder* enc = nullptr;
  bool armed = false;
  std::thread resetter;

  // Disarming first makes only one reading start the resetter; the spin returns only once that
  // thread sleeps, which it does if ResetTimestamps waits while Encode is running.
  static uint32_t Tick(void* user) {
    auto* self = static_cast<ResetWhileEncoding*>(user);
    if (self->armed) {
      self->armed = false;
      std::atomic<uint32_t> tid{0};
      self->resetter = std::thread([self, &tid] {
        tid.store(plat::CurrentThreadId());
        self->enc->ResetTimestamps();
      });
      while (tid.load() == 0 || !ThreadIsSleeping(tid.load())) std::this_thread::yield();
    }
    return self->now;
  }
};

TEST(FFmpegH264Threads, AResetDuringAnEncodeMarksTheFrameThatRestartsTheTimestamps) {
  CFFmpegH264Encoder enc(OnSoftwareEncoder(NvencH264Variant()));
  ResetWhileEncoding clock;
  clock.enc = &enc;
  enc.SetTickSource(ResetWhileEncoding::Tick, &clock);
  ExternParams params;
  FillExternParams(&params, kNvencPresets, 0);
  ASSERT_TRUE(enc.Open(&params, kW, kH, 25, 512));
  Bytes out(kW * kH * 3);
  struct Result {
    int64_t pts;
    bool key;
  };
  auto encode = [&](int i) {
    Bytes pic = ColourBarsI420(kW, kH, i);
    FramePtr f = WrapPacked(pic, AV_PIX_FMT_YUV420P, kW, kH);
    int64_t pts = -1;
    EXPECT_GT(enc.Encode(f.get(), out.data(), static_cast<int>(out.size()), &pts, nullptr), 0);
    clock.now += 40;
    return Result{pts, f->pict_type == AV_PICTURE_TYPE_I};
  };
  // Frames are stamped 0, 40 and 80 ms.
  EXPECT_TRUE(encode(0).key);
  EXPECT_FALSE(encode(1).key);
  clock.armed = true;
  const Result during = encode(2);
  // The resetter finishes only after encode(2) has returned.
  clock.resetter.join();
  // The reset that arrived during frame 2 leaves that frame at 80 ms and unmarked; it takes effect
  // on frame 3, which restarts at 0 as a key frame.
  EXPECT_EQ(80, during.pts);
  EXPECT_FALSE(during.key);
  const Result after = encode(3);
  EXPECT_EQ(0, after.pts);
  EXPECT_TRUE(after.key);
  enc.Close();
}

}  // namespace
