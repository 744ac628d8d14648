// Transport-stream writer: access units of a 1080p stream into a file, and
// the small audio PES that follow them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/audio/AacCodecAdapter.h"
#include "engine/record/ZQTsMux.h"

namespace {

// A folder in memory when there is one, so that the disk does not set the pace.
std::string BenchFile(const char* name) {
  // The error_code overload keeps is_directory from throwing, so a missing /dev/shm, or one that
  // cannot be checked, falls back to the system temp directory.
  std::error_code ec;
  const std::filesystem::path shm("/dev/shm");
  const std::filesystem::path dir =
      std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  return (dir / name).string();
}

// 512ull << 20 is 536870912 bytes; with 200 KiB units (204800 bytes) the counter first reaches it
// after 2622 units, and the file is then started afresh.
constexpr uint64_t kReopenBytes = 512ull << 20;  // keep the file below 512 MiB

void BM_TsMuxVideo(benchmark::State& state) {
  const size_t auBytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> au(auBytes, 0x5A);
  const uint8_t head[5] = {0, 0, 0, 1, 0x41};  // a non-IDR slice: PCR on every unit
  std::copy(head, head + 5, au.begin());
  // A unit beginning with the 0x67 header byte, as large as the timed unit, written untimed once
  // before the loop and again after every reopen, so each file starts with it.
  std::vector<uint8_t> sps(auBytes, 0x5A);
  const uint8_t spsHead[5] = {0, 0, 0, 1, 0x67};
  std::copy(spsHead, spsHead + 5, sps.begin());

  const std::string path = BenchFile("zq_tsmux_bench.ts");
  std::filesystem::remove(path);
  CTsMux mux;
  mux.Open(path.c_str());
  mux.PutVideoEsPacket(sps.data(), static_cast<uint32_t>(sps.size()), 0);
  uint64_t ts = 0;
  uint64_t sinceOpen = 0;
  for (auto _ : state) {
    // Timestamps step by 3600 per unit: 3600, 7200, 10800 for the first three iterations.
    ts += 3600;
    benchmark::DoNotOptimize(mux.PutVideoEsPacket(au.data(), static_cast<uint32_t>(au.size()), ts));
    sinceOpen += auBytes;
    // Close, delete, reopen and rewrite of the 0x67 unit are all left out of the timing; that unit
    // carries the current ts so timestamps keep rising across files.
    if (sinceOpen >= kReopenBytes) {
      state.PauseTiming();
      mux.Close();
      std::filesystem::remove(path);
      mux.Open(path.c_str());
      mux.PutVideoEsPacket(sps.data(), static_cast<uint32_t>(sps.size()), ts);
      sinceOpen = 0;
      state.ResumeTiming();
    }
  }
  mux.Close();
  std::filesystem::remove(path);
  // Only the timed units count towards throughput, not the untimed 0x67 units.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(auBytes));
}
BENCHMARK(BM_TsMuxVideo)->Arg(100 * 1024)->Arg(150 * 1024)->Arg(200 * 1024);

void BM_TsMuxAudioFrame(benchmark::State& state) {
  std::vector<uint8_t> frame(170, 0x33);
  // The header goes into the front of the 170-byte frame; the remaining bytes keep the 0x33 fill.
  AacWriteAdtsHeader(frame.data(), 2, 4, 2, 170);
  std::vector<uint8_t> sps(1000, 0x5A);
  const uint8_t spsHead[5] = {0, 0, 0, 1, 0x67};
  std::copy(spsHead, spsHead + 5, sps.begin());
  const std::string path = BenchFile("zq_tsmux_audio_bench.ts");
  std::filesystem::remove(path);
  CTsMux mux;
  mux.Open(path.c_str());
  // One video unit at timestamp 0 goes in before any audio frame, untimed.
  mux.PutVideoEsPacket(sps.data(), static_cast<uint32_t>(sps.size()), 0);
  uint64_t ts = 0;
  for (auto _ : state) {
    // Audio timestamps step by 2090 per frame, independent of the video timestamp written before
    // the loop.
    ts += 2090;
    benchmark::DoNotOptimize(mux.PutAudioEsPacket(ts, frame.data(), 170));
  }
  mux.Close();
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
  // Each iteration counts as 170 bytes, one frame.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 170);
}
BENCHMARK(BM_TsMuxAudioFrame);

}  // namespace
