/*
 * Runs CAVProcessRecv with four threads at once. Two feeder threads push video pieces and audio
 * packets through EnterVideo and EnterAudio, yielding and retrying while a call reports
 * kAvEnterExhausted. Two more threads run OutputLoop, which steps the output for video and for
 * audio. Once the feeders finish, the test waits at most 20 s for delivery, then posts quit, joins
 * the output threads and destroys the receiver. Every video frame must arrive in order, whole and
 * flagged loss-free.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ZQByteOrder.h"
#include "base/ZQTime.h"
#include "transport/av/ZQAVProcessRecv.h"

namespace {

// The buffer is prefilled with the frame number's low byte before the header is written, so every
// payload byte names its frame and the sink can identify a frame from data[0].
std::vector<uint8_t> Piece(uint32_t frame, uint16_t count, uint16_t index, uint32_t len, uint32_t pts, uint8_t media) {
  std::vector<uint8_t> b(kAvRecvHeadBytes + len, static_cast<uint8_t>(frame));
  zqwire::PutLe32(&b[0], len);
  zqwire::PutLe32(&b[4], 0);
  zqwire::PutLe32(&b[8], 0);
  zqwire::PutLe32(&b[12], pts);
  zqwire::PutLe32(&b[16], pts);
  zqwire::PutLe32(&b[20], frame);
  zqwire::PutLe16(&b[24], count);
  zqwire::PutLe16(&b[26], index);
  b[28] = kAvRecvKindMedia;
  b[29] = 0;
  b[30] = media;
  b[31] = 0;
  zqwire::PutLe32(&b[32], 0);
  return b;
}

class CountingSink : public IAvRecvSink {
 public:
  void OnVideoPacketRecv(int, const uint8_t* data, int len, int, int noLoss, int) override {
    std::lock_guard<std::mutex> lock(m_mu);
    // The video output thread appends here while the test thread reads through Frames(), so both
    // sides take m_mu.
    frames.push_back({data[0], len, noLoss});
  }
  void OnAudioPacketRecv(int, const uint8_t*, int, int) override { audio.fetch_add(1); }

  struct Frame {
    uint8_t firstByte;
    int len;
    int noLoss;
  };
  // Returns a copy taken under the lock, so callers can check its size or contents without racing
  // the output thread.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(m_mu);
    return frames;
  }
  std::atomic<int> audio{0};

 private:
  std::mutex m_mu;
  std::vector<Frame> frames;
};

// An output thread as the AV process runs it: a loop around the step, a
// short pause when there is nothing to do.
void OutputLoop(CAVProcessRecv* recv, bool audio, std::atomic<uint32_t>* run) {
  while (run->load() == 1) {
    const uint32_t now = ZQ_GetTickMs();
    const int r = audio ? recv->AudioOutputStep(now, run) : recv->VideoOutputStep(now, run);
    // Only a quit result ends the loop early; an idle result pauses for kAvJitterIdleMs, and any
    // other result steps again at once.
    if (r == kAvOutputQuit) break;
    if (r == kAvOutputIdle) std::this_thread::sleep_for(std::chrono::milliseconds(kAvJitterIdleMs));
  }
}

TEST(AvProcessRecvThreads, DeliversEveryFrameWhileBlocksEnterOnOtherThreadsAndEndsAtTheQuitElements) {
  constexpr uint32_t kFrames = 150;
  CountingSink sink;
  CAVProcessRecv recv;
  ASSERT_EQ(recv.Create(0, &sink), 1);
  std::atomic<uint32_t> videoRun{1};
  std::atomic<uint32_t> audioRun{1};
  std::thread videoOut(OutputLoop, &recv, false, &videoRun);
  std::thread audioOut(OutputLoop, &recv, true, &audioRun);

  std::thread videoIn([&] {
    for (uint32_t f = 0; f < kFrames; ++f) {
      for (uint16_t i = 0; i < 3; ++i) {
        // Each frame is three pieces of 900, 900 and 100 bytes, so a whole frame is 1900 bytes, as
        // checked below.
        const auto b = Piece(f, 3, i, i == 2 ? 100 : 900, f * 40, 1);
        while (recv.EnterVideo(b.data(), static_cast<int32_t>(b.size()), 1, ZQ_GetTickMs()) == kAvEnterExhausted) {
          std::this_thread::yield();
        }
      }
    }
  });
  std::thread audioIn([&] {
    for (uint32_t f = 0; f < kFrames; ++f) {
      const auto b = Piece(0, 0, 0, 300, f * 23, 0);
      while (recv.EnterAudio(b.data(), static_cast<int32_t>(b.size()), 1, ZQ_GetTickMs()) == kAvEnterExhausted) {
        std::this_thread::yield();
      }
    }
  });
  videoIn.join();
  audioIn.join();

  // Without a jitter buffer everything goes out at once; wait for it (a
  // bounded wait: a stuck output thread fails the test, it does not hang it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((sink.Frames().size() < kFrames || sink.audio.load() < static_cast<int>(kFrames)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The run flags are never cleared, so the output loops end only when PostQuit makes a step
  // return kAvOutputQuit. Destroy comes after the joins, so no step can run on a destroyed
  // receiver.
  recv.PostQuit();
  videoOut.join();
  audioOut.join();
  recv.Destroy();

  const auto frames = sink.Frames();
  ASSERT_EQ(frames.size(), kFrames);
  for (uint32_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    // With 150 frames, f stays below 256 and the low byte never wraps.
    EXPECT_EQ(frames[f].firstByte, static_cast<uint8_t>(f));
    EXPECT_EQ(frames[f].len, 1900);
    EXPECT_EQ(frames[f].noLoss, 1);
  }
  EXPECT_EQ(sink.audio.load(), static_cast<int>(kFrames));
}

}  // namespace
