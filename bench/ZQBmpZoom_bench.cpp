// The desktop form of the picture scaler: 1920x1080 BGR24 to I420 at
// 320x240, 1280x720 and 1920x1080 with Lanczos filtering, one picture per
// iteration. bench/h264_vs_ffmpeg.sh runs the same conversion through the
// ffmpeg command line.
//
// ZQ_BENCH_BGR names a raw 1920x1080 BGR24 file whose first picture is
// scaled (the script passes the one it gives ffmpeg); without it the picture
// is colour bars with noise. One picture, warm in the cache, as a picture is
// in the program right after the capture has written it, and as ffmpeg has it
// right after reading it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/picture/ZQBmpZoom.h"

namespace {

constexpr int kSrcW = 1920;
constexpr int kSrcH = 1080;
constexpr size_t kSrcBytes = static_cast<size_t>(kSrcW) * kSrcH * 3;

std::vector<uint8_t> LoadPicture() {
  std::vector<uint8_t> pic(kSrcBytes);
  if (const char* path = std::getenv("ZQ_BENCH_BGR")) {
    if (FILE* f = std::fopen(path, "rb")) {
      const bool ok = std::fread(pic.data(), 1, pic.size(), f) == pic.size();
      std::fclose(f);
      if (ok) return pic;
    }
  }
  std::mt19937 rng(3);
  for (size_t i = 0; i < pic.size(); ++i) {
    const size_t col = (i / 3) % kSrcW;
    pic[i] = static_cast<uint8_t>((col * 7 / kSrcW) * 36 + rng() % 16);
  }
  return pic;
}

void BM_ScaleDesktopToI420(benchmark::State& state) {
  const int dw = static_cast<int>(state.range(0));
  const int dh = static_cast<int>(state.range(1));
  static const std::vector<uint8_t> pic = LoadPicture();
  CZQBmpZoom zoom;
  if (!zoom.Create(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR24, kSrcW, kSrcH, dw, dh, true)) {
    state.SkipWithError("scaler create failed");
    return;
  }
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2);
  for (auto _ : state) {
    const bool ok = zoom.Zoom(pic.data(), dst.data(), kSrcW, kSrcH, dw, dh);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSrcBytes));
  zoom.Close();
}
BENCHMARK(BM_ScaleDesktopToI420)
    ->Args({320, 240})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
