// The media engine's video half under concurrency: the desktop input (main
// thread), the camera input ("VideoCaptureThr") and the audio input run
// while the engine is closed and opened again under them, "VideoEncodeThr"
// encodes and records, and while online the transport's frame-drop and
// key-frame requests come in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/MediaEngine.h"
#include "platform/PlatProc_test_helper.h"

namespace {

constexpr uint16_t kNowherePort = 5000;  // nothing listens there; UDP sends to it are fine

bool NoHardware() { return false; }

template <typename F>
bool WaitFor(F done) {
  return WaitUntil(done, 20, 1);
}

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

TEST(VideoEngineThreads, ClosingAndOpeningAgainWhileVideoFlowsFromBothInputsIsRaceFree) {
  LogCapture log;
  ZQTestDir dir;
  CTerminal engine(320, 180, 25, 512, 0, 1);
  engine.SetHardwareProbes(&NoHardware, &NoHardware);

  std::vector<uint8_t> desktop(400 * 240 * 3);
  for (size_t i = 0; i < desktop.size(); ++i) desktop[i] = static_cast<uint8_t>(i * 13);
  std::unique_ptr<AVFrame, FrameDeleter> camera(av_frame_alloc());
  camera->format = AV_PIX_FMT_YUV420P;
  camera->width = 176;
  camera->height = 144;
  ASSERT_EQ(0, av_frame_get_buffer(camera.get(), 0));
  for (int p = 0; p < 3; ++p) std::memset(camera->data[p], 90 + 30 * p, camera->linesize[p] * (p == 0 ? 144 : 72));
  const std::vector<uint8_t> pcm(kEnginePcmBlockBytes, 0);

  std::atomic<int> rounds{0};
  const GdiFrameDesc whole{8, 8, 384, 224, 25, 1, 0};
  LoopThread gdi([&](uint32_t i) {  // the desktop capture timer
    engine.SendVideoData(i % 40 < 10 ? nullptr : &whole, 400, 240, static_cast<uint32_t>(desktop.size()),
                         desktop.data());
    rounds.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  LoopThread cameraCapture([&](uint32_t) {  // "VideoCaptureThr"
    engine.SendVideoData(AV_PIX_FMT_YUV420P, camera.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  LoopThread audioCapture([&](uint32_t) {  // "AudioCaptureThread"
    engine.SendAudioData(pcm.data(), static_cast<uint32_t>(pcm.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });

  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    ASSERT_EQ(1, engine.Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0));
    ASSERT_EQ(1, engine.StartCapUpStream(dir.file("up.ts").c_str()));
    // The network watch and the request channel call in while the terminal
    // is online; going offline ends them before the encoders go.
    LoopThread transport([&](uint32_t i) {
      engine.SetFrameDropInterval(static_cast<int>(i % 4));
      engine.OnRemoteIdrRequest();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(WaitFor([&] { return engine.Terminal()->GetVideoFrameCount() >= 10; }));
    transport.Stop();
    engine.Close();
    EXPECT_EQ(1, engine.IsClosed());
    EXPECT_EQ(nullptr, engine.VideoQueue());
  }
  gdi.Stop();
  cameraCapture.Stop();
  audioCapture.Stop();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(0, log.FinalCount("BmpZoom process failed!"));
}

}  // namespace
