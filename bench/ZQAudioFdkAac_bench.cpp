// AAC encoding of one 4096-byte PCM chunk (1024 stereo frames), and the
// same PCM through the ffmpeg command line's AAC encoder at 56 kbit/s for
// comparison: the comparison prints microseconds per chunk for both and
// their ratio (ours / command line).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/audio/ZQAudioFdkAac.h"

namespace {

// One chunk is 1024 stereo frames of two 16-bit samples, so 1024 * 2 * 2 = 4096 bytes.
constexpr int kChunkBytes = 4096;
constexpr int kSeconds = 30;
// Integer division: 30 * 44100 / 1024 = 1291 whole chunks, so the PCM holds slightly less than 30
// s.
constexpr int kChunks = kSeconds * 44100 / 1024;

// Music-like PCM: two tones and some noise, interleaved 16-bit stereo.
const std::vector<int16_t>& BenchPcm() {
  static const std::vector<int16_t> pcm = [] {
    // 2048 samples (1024 left/right pairs) per chunk.
    std::vector<int16_t> v(static_cast<size_t>(kChunks) * 2048);
    uint32_t seed = 12345;
    for (size_t i = 0; i < v.size() / 2; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // seed >> 16 lies in 0..65535, so the noise lies in [-0.05, 0.05); with the 0.3 tone the
      // peak stays under 0.35 and never overflows int16.
      const double noise = (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 0.1;
      const double t = static_cast<double>(i) / 44100.0;
      // 440 Hz on the left and 660 Hz on the right, so the two channels differ.
      const double l = 0.3 * std::sin(6.283185307 * 440.0 * t) + noise;
      const double r = 0.3 * std::sin(6.283185307 * 660.0 * t) + noise;
      v[i * 2] = static_cast<int16_t>(l * 32767.0);
      v[i * 2 + 1] = static_cast<int16_t>(r * 32767.0);
    }
    return v;
  }();
  return pcm;
}

void BM_AacEncodeChunk(benchmark::State& state) {
  const std::vector<int16_t>& pcm = BenchPcm();
  CZQAudioFdkAac aac;
  // Only a return of 1 counts as a successful open.
  if (aac.Open() != 1) {
    state.SkipWithError("AAC open failed");
    return;
  }
  uint8_t list[2048];
  int chunk = 0;
  for (auto _ : state) {
    int len = 0;
    benchmark::DoNotOptimize(aac.Encode(reinterpret_cast<const uint8_t*>(pcm.data()) +
                                            static_cast<size_t>(chunk) * kChunkBytes,
                                        kChunkBytes, list, sizeof(list), &len));
    // Wraps after chunk 1290, so the pointer never reads past the generated PCM.
    if (++chunk == kChunks) chunk = 0;
  }
  aac.Close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkBytes);
}
BENCHMARK(BM_AacEncodeChunk)->Unit(benchmark::kMicrosecond);

// Both encoders over the same 30 s of PCM, once per iteration each.
void BM_AacVersusFfmpegCommandLine(benchmark::State& state) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    state.SkipWithError("ffmpeg command line not installed");
    return;
  }
  const std::vector<int16_t>& pcm = BenchPcm();
  const std::string path =
      (std::filesystem::temp_directory_path() / "zq_aac_bench.pcm").string();
  {
    // The inner scope closes the stream, flushing the file before ffmpeg reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pcm.data()),
              static_cast<std::streamsize>(pcm.size() * 2));
  }
  const std::string command = "ffmpeg -nostdin -v error -f s16le -ar 44100 -ac 2 -i '" + path +
                              "' -c:a aac -b:a 56k -f adts -y /dev/null";
  double ours = 0.0;
  double cli = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The encoder is built, opened and closed inside the timed span, just as the ffmpeg time
    // includes process start-up.
    CZQAudioFdkAac aac;
    aac.Open();
    uint8_t list[2048];
    for (int c = 0; c < kChunks; ++c) {
      int len = 0;
      benchmark::DoNotOptimize(aac.Encode(reinterpret_cast<const uint8_t*>(pcm.data()) +
                                              static_cast<size_t>(c) * kChunkBytes,
                                          kChunkBytes, list, sizeof(list), &len));
    }
    aac.Close();
    const auto t1 = std::chrono::steady_clock::now();
    // The ffmpeg time covers the shell, process start-up, file reading and encoding, with its
    // output thrown away.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
    cli += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  std::filesystem::remove(path);
  // The chunk count over all iterations, for example 3 * 1291 = 3873.
  const double n = static_cast<double>(state.iterations()) * kChunks;
  // Skips the counters when ffmpeg failed before any time was added, which avoids dividing by
  // zero.
  if (n > 0 && cli > 0) {
    state.counters["ours_us_per_chunk"] = ours / n;
    state.counters["ffmpeg_cli_us_per_chunk"] = cli / n;
    // A ratio below 1 means our encoder took less time than the command line.
    state.counters["ratio"] = ours / cli;
  }
}
// Fixed at 3 iterations, because each one encodes the full 30 s twice.
BENCHMARK(BM_AacVersusFfmpegCommandLine)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
