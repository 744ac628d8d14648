// The facade's send path on one core, without sockets: video pieces and
// audio frames from SendVideo / SendAudio to the send callback, through the
// facade's send lock, the channel and its FEC (video at 30 % in groups of
// 28, audio at 50 % in groups of 8). The report thread stays idle on a
// clock that does not move.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "transport/av/ZQAVCommn.h"

namespace {

uint32_t Tick(void*) { return 5000; }

struct CountingWires {
  std::atomic<uint64_t> video{0};
  std::atomic<uint64_t> audio{0};
  static int SendVideo(int nLen, const uint8_t*, void* pUser, int) {
    static_cast<CountingWires*>(pUser)->video.fetch_add(1, std::memory_order_relaxed);
    return nLen;
  }
  static int SendAudio(int nLen, const uint8_t*, void* pUser, int) {
    static_cast<CountingWires*>(pUser)->audio.fetch_add(1, std::memory_order_relaxed);
    return nLen;
  }
};

constexpr int kVideoBlockBytes = 936;  // media frame head + a 900-byte piece
constexpr int kAudioBlockBytes = 400;  // media frame head + an AAC frame

void BM_FacadeSendVideo(benchmark::State& state) {
  CountingWires wires;
  CZQAVCommn f;
  f.SetTickSource(&Tick, nullptr);
  f.DisableVideoFua();
  f.Create(1, 30, 28, nullptr, nullptr, nullptr, &CountingWires::SendVideo, &CountingWires::SendAudio, &wires,
           nullptr, nullptr);
  f.ProcessNow();
  std::vector<uint8_t> block(kVideoBlockBytes, 0x5A);
  for (auto _ : state) {
    f.SendVideo(kVideoBlockBytes, block.data(), 0, 0);
  }
  f.Destroy();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kVideoBlockBytes);
  state.counters["datagrams_per_block"] =
      static_cast<double>(wires.video.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FacadeSendVideo);

void BM_FacadeSendAudio(benchmark::State& state) {
  CountingWires wires;
  CZQAVCommn f;
  f.SetTickSource(&Tick, nullptr);
  f.Create(2, 0, 28, nullptr, nullptr, nullptr, &CountingWires::SendVideo, &CountingWires::SendAudio, &wires,
           nullptr, nullptr);
  f.ProcessNow();
  std::vector<uint8_t> block(kAudioBlockBytes, 0x3C);
  for (auto _ : state) {
    f.SendAudio(kAudioBlockBytes, block.data());
  }
  f.Destroy();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAudioBlockBytes);
  state.counters["datagrams_per_block"] =
      static_cast<double>(wires.audio.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FacadeSendAudio);

}  // namespace
