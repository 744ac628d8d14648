// x264 encoding of 1280x720 I420 pictures by quality level (0 ultrafast ..
// 7 slower), 25 frames per second at 1024 kbit/s, one picture per iteration
// and 250 pictures (10 seconds of video) per level, on a clock that moves
// 40 ms per picture. bench/h264_vs_ffmpeg.sh encodes the same pictures with
// the same settings through the ffmpeg command line.
//
// ZQ_BENCH_YUV names a raw 1280x720 yuv420p file to take the pictures from
// (cycled); without it the pictures are moving colour bars with noise. With
// ZQ_BENCH_H264_DIR set, the stream of each level is written there as
// q<level>.h264 after the timing, so its settings can be compared.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/video/ZQX264_Encoder.h"

namespace {

constexpr int kW = 1280;
constexpr int kH = 720;
constexpr int kFps = 25;
constexpr int kKbps = 1024;
constexpr int kKeyPeriodSec = 5;
constexpr int kFrames = 250;
constexpr size_t kPicBytes = static_cast<size_t>(kW) * kH * 3 / 2;

std::vector<std::vector<uint8_t>> LoadPictures() {
  std::vector<std::vector<uint8_t>> pics;
  if (const char* path = std::getenv("ZQ_BENCH_YUV")) {
    if (FILE* f = std::fopen(path, "rb")) {
      std::vector<uint8_t> pic(kPicBytes);
      while (pics.size() < kFrames && std::fread(pic.data(), 1, pic.size(), f) == pic.size()) {
        pics.push_back(pic);
      }
      std::fclose(f);
    }
  }
  if (pics.empty()) {
    std::mt19937 rng(5);
    for (int n = 0; n < 50; ++n) {
      std::vector<uint8_t> pic(kPicBytes, 128);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          pic[static_cast<size_t>(y) * kW + x] =
              static_cast<uint8_t>(((x + n * 8) * 7 / kW) * 30 + 16 + rng() % 8);
        }
      }
      pics.push_back(pic);
    }
  }
  return pics;
}

struct Clock {
  uint32_t now = 0;
  static uint32_t Tick(void* user) { return static_cast<Clock*>(user)->now; }
};

void BM_X264EncodeByQuality(benchmark::State& state) {
  static const std::vector<std::vector<uint8_t>> pics = LoadPictures();
  const int quality = static_cast<int>(state.range(0));
  CX264_Encoder enc;
  Clock clock;
  enc.SetTickSource(Clock::Tick, &clock);
  ExternParams params;
  FillExternParams(&params, kX264Presets, quality);
  if (!enc.Open(&params, kW, kH, kFps, kKbps, kKeyPeriodSec)) {
    state.SkipWithError("x264 open failed");
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 3);
  std::vector<uint32_t> sizes(kX264MaxNals);
  const char* dumpDir = std::getenv("ZQ_BENCH_H264_DIR");
  std::vector<uint8_t> stream;
  if (dumpDir != nullptr) stream.reserve(static_cast<size_t>(kKbps) * 1000 / 8 * 12);
  size_t n = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const int got =
        enc.Encode(pics[n % pics.size()].data(), out.data(), sizes.data(), nullptr, nullptr);
    ++n;
    clock.now += 1000 / kFps;
    if (got > 0) {
      bytes += got;
      if (dumpDir != nullptr) stream.insert(stream.end(), out.begin(), out.begin() + got);
    }
  }
  enc.Close();
  if (dumpDir != nullptr) {
    const std::string path = std::string(dumpDir) + "/q" + std::to_string(quality) + ".h264";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(stream.data(), 1, stream.size(), f);
      std::fclose(f);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["kbit/s"] =
      benchmark::Counter(static_cast<double>(bytes) * 8 * kFps / 1000 / static_cast<double>(n));
  state.SetLabel(params.szPreset);
}
BENCHMARK(BM_X264EncodeByQuality)
    ->DenseRange(0, 7)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
