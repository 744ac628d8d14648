// The engine's audio send path: one 4096-byte PCM chunk through SendAudioData
// (AAC encoding, the frame-list walk and the hand-over to the terminal's
// send queue) on an open engine sending to a loopback port where nothing
// listens; and the frame-list walk alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/MediaEngine.h"

namespace {

constexpr int kChunks = 64;

bool NoHardware() { return false; }

// A 440-Hz tone, interleaved 16-bit stereo, kChunks chunks long.
const std::vector<int16_t>& BenchPcm() {
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> v(static_cast<size_t>(kChunks) * 2048);
    for (size_t i = 0; i < v.size() / 2; ++i) {
      const double s = 0.3 * std::sin(6.283185307 * 440.0 * static_cast<double>(i) / 44100.0);
      v[i * 2] = v[i * 2 + 1] = static_cast<int16_t>(s * 32767.0);
    }
    return v;
  }();
  return pcm;
}

void BM_EngineSendAudioChunk(benchmark::State& state) {
  CTerminal engine(640, 360, 25, 1024, 2, 1);
  engine.SetHardwareProbes(&NoHardware, &NoHardware);
  if (engine.Create("127.0.0.1", "127.0.0.1", 5000, 1, 0, 22, 0) != 1) {
    state.SkipWithError("engine create failed");
    return;
  }
  const uint8_t* pcm = reinterpret_cast<const uint8_t*>(BenchPcm().data());
  int chunk = 0;
  for (auto _ : state) {
    engine.SendAudioData(pcm + static_cast<size_t>(chunk) * kEnginePcmBlockBytes, kEnginePcmBlockBytes);
    if (++chunk == kChunks) chunk = 0;
  }
  engine.Close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kEnginePcmBlockBytes);
}
BENCHMARK(BM_EngineSendAudioChunk)->Unit(benchmark::kMicrosecond);

void BM_EngineWalkAacFrames(benchmark::State& state) {
  // Eight records of 170 bytes, about what a few chunks give.
  std::vector<uint8_t> list;
  for (int r = 0; r < 8; ++r) {
    list.push_back(170);
    list.push_back(0);
    list.insert(list.end(), 170, static_cast<uint8_t>(r));
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MediaEngine_WalkAacFrames(
        list.data(), static_cast<int>(list.size()),
        [](void* user, const uint8_t*, int len) { *static_cast<uint64_t*>(user) += static_cast<uint64_t>(len); },
        &bytes));
  }
  state.SetItemsProcessed(state.iterations() * 8);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_EngineWalkAacFrames);

}  // namespace
