// The media engine's picture input, one picture per iteration: a desktop
// picture with its region placed on the canvas and scaled with Lanczos
// filtering into a queue element, and a camera frame converted with fast
// bilinear filtering. The encode thread is stopped; each iteration takes the
// element back out of the queue as the encode thread would.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/MediaEngine.h"

namespace {

constexpr uint16_t kNowherePort = 5000;  // nothing listens there

bool NoHardware() { return false; }

// An open engine of `w` x `h` whose encode thread has ended; null when it
// cannot be had.
std::unique_ptr<CTerminal> HeldEngine(int w, int h) {
  auto engine = std::make_unique<CTerminal>(w, h, 25, 2048, 0, 0);
  engine->SetHardwareProbes(&NoHardware, &NoHardware);
  if (engine->Create("127.0.0.1", "127.0.0.1", kNowherePort, 1, 0, 22, 0) != 1) return nullptr;
  CMediaEngine::OnVideoEncodeThreadStop(engine.get());
  for (int i = 0; i < 5000 && engine->EncodeThreadStatus() != kZQThreadStopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return engine;
}

// Gives every queued element back; false when none was queued.
bool GiveBack(CMediaEngine* engine) {
  bool any = false;
  while (unsigned char* pack = PopFullPack(engine->VideoQueue())) {
    PushFreePack(engine->VideoQueue(), pack);
    any = true;
  }
  return any;
}

void BM_DesktopPictureIn(benchmark::State& state) {
  const uint32_t sw = static_cast<uint32_t>(state.range(0));
  const uint32_t sh = static_cast<uint32_t>(state.range(1));
  const int ew = static_cast<int>(state.range(2));
  const int eh = static_cast<int>(state.range(3));
  std::vector<uint8_t> picture(static_cast<size_t>(sw) * sh * 3);
  std::mt19937 rng(5);
  for (uint8_t& b : picture) b = static_cast<uint8_t>(rng());
  std::unique_ptr<CTerminal> engine = HeldEngine(ew, eh);
  if (!engine || engine->EncodeThreadStatus() != kZQThreadStopped) {
    state.SkipWithError("engine did not open");
    return;
  }
  const GdiFrameDesc region{0, 0, static_cast<int32_t>(sw), static_cast<int32_t>(sh), 25, 1, 0};
  for (auto _ : state) {
    engine->SendVideoData(&region, sw, sh, static_cast<uint32_t>(picture.size()), picture.data());
    if (!GiveBack(engine.get())) {
      state.SkipWithError("nothing queued");
      break;
    }
  }
  engine->Close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(picture.size()));
}
BENCHMARK(BM_DesktopPictureIn)
    ->Args({1366, 768, 640, 360})
    ->Args({1920, 1080, 1280, 720})
    ->Args({1920, 1080, 1920, 1080})
    ->Unit(benchmark::kMillisecond);

void BM_CameraFrameIn(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_BGR0;
  frame->width = w;
  frame->height = h;
  std::unique_ptr<CTerminal> engine = HeldEngine(1280, 720);
  if (av_frame_get_buffer(frame, 0) < 0 || !engine || engine->EncodeThreadStatus() != kZQThreadStopped) {
    av_frame_free(&frame);
    state.SkipWithError("set-up failed");
    return;
  }
  std::mt19937 rng(7);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w * 4; ++i) frame->data[0][j * frame->linesize[0] + i] = static_cast<uint8_t>(rng());
  }
  for (auto _ : state) {
    engine->SendVideoData(AV_PIX_FMT_BGR0, frame);
    if (!GiveBack(engine.get())) {
      state.SkipWithError("nothing queued");
      break;
    }
  }
  engine->Close();
  av_frame_free(&frame);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w) * h * 4);
}
BENCHMARK(BM_CameraFrameIn)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace
