// The capture side's cost: converting one 10-ms packet from the device's mix
// rate and channel count to 44100 Hz stereo, the share of one core the whole
// capture takes (the capture thread with its sound server connection,
// conversion and chunking) while a null sink plays a tone, and the share a
// bare thread takes that only waits for the same 5-ms timer, which is the
// floor the capture cannot go below at its wake rate.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/CoreAudioCapture.h"
#include "engine/audio/WSAPICaptureRender.h"
#include "platform/PlatProc.h"
#include "platform/PlatWaitable.h"
#include "platform/NullSink_test_helper.h"

namespace {

std::atomic<int> g_chunks{0};

// Long enough that the load of other processes on the machine averages out.
constexpr double kSeconds = 5.0;

// On-CPU seconds of each thread of the process, by thread name.
std::map<std::string, double> ThreadCpuSeconds() {
  std::map<std::string, double> out = plat::ProcThreadCpuMsByName();
  for (auto& entry : out) entry.second /= 1e3;
  return out;
}

double CpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Args: device rate, device channels.
void BM_ConvertTenMillisecondPacket(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const uint32_t frames = static_cast<uint32_t>(rate / 100);
  std::vector<int16_t> packet(frames * static_cast<uint32_t>(channels));
  for (size_t i = 0; i < packet.size(); ++i) {
    packet[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i / channels) / rate));
  }
  CWSAPICaptureRender render;
  if (!render.Converter().OpenStream(channels, rate, 2, 44100)) {
    state.SkipWithError("converter did not open");
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(render.ConvertPacket(bytes, frames, 0));
    benchmark::DoNotOptimize(render.OutputBuffer()[0]);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames) * channels * 2);
}
BENCHMARK(BM_ConvertTenMillisecondPacket)
    ->Args({48000, 2})
    ->Args({44100, 2})
    ->Args({48000, 6})
    ->Unit(benchmark::kMicrosecond);

// CPU time over a few seconds of capture, as a share of one core: the whole
// process (cpu_percent), the capture thread and the sound server client's
// event thread.
void BM_CaptureCpuShare(benchmark::State& state) {
  if (!SoundServerReachable()) {
    state.SkipWithError(kNoSoundServerMessage);
    return;
  }
  NullSink sink(48000, "float32le", 2);
  if (!sink.Loaded() || !sink.PlayTone(1000, 48000, 10.0)) {
    state.SkipWithError("could not load a null sink and play into it");
    return;
  }
  double cpuShare = 0;
  double captureShare = 0;
  double clientShare = 0;
  int chunks = 0;
  for (auto _ : state) {
    CCoreAudioCapture capture;
    const AudioCaptureParams params{44100, 16, 2, 4096};
    capture.Create(&params, nullptr);
    g_chunks = 0;
    capture.StartAudio();
    // A freshly loaded null sink renders its first block late.
    for (int i = 0; i < 600 && g_chunks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int chunksBefore = g_chunks.load();
    const double cpuBefore = CpuSeconds();
    auto threadsBefore = ThreadCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    auto threadsAfter = ThreadCpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    cpuShare = (CpuSeconds() - cpuBefore) / wall * 100.0;
    // The kernel keeps 15 characters of a thread name.
    captureShare = (threadsAfter["AudioCaptureThr"] - threadsBefore["AudioCaptureThr"]) / wall * 100.0;
    clientShare = (threadsAfter["threaded-ml"] - threadsBefore["threaded-ml"]) / wall * 100.0;
    chunks = g_chunks.load() - chunksBefore;
    capture.StopAudio();
    capture.Close();
  }
  state.counters["cpu_percent"] = cpuShare;
  state.counters["capture_thread_percent"] = captureShare;
  state.counters["client_thread_percent"] = clientShare;
  state.counters["chunks_per_s"] = chunks / kSeconds;
  // 200 wakes a second: half a 10-ms device period.
  state.counters["us_per_wake"] = captureShare / 100.0 / 200.0 * 1e6;
}
BENCHMARK(BM_CaptureCpuShare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A thread that does nothing but wait for a 5-ms timer and a stop event the
// way the capture thread does: the cost of the wake-ups alone.
void BM_BareTimerCpuShare(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) {
    plat::WaitEvent stop;
    plat::WaitTimer timer;
    if (!stop.Create() || !timer.Create() || !timer.Set(50000, 5)) {
      state.SkipWithError("no timer");
      return;
    }
    std::atomic<bool> running{true};
    std::thread waiter([&] {
      plat::Waitable* handles[2] = {&stop, &timer};
      while (running.load() && plat::WaitForAny(handles, 2, plat::kWaitInfinite) == 1) {
      }
    });
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    share = (CpuSeconds() - cpuBefore) / wall * 100.0;
    running = false;
    stop.Set();
    waiter.join();
  }
  state.counters["cpu_percent"] = share;
  state.counters["us_per_wake"] = share / 100.0 / 200.0 * 1e6;
}
BENCHMARK(BM_BareTimerCpuShare)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The application's callback: the benchmark only counts the chunks.
int CallBack_AudioCollect(uint8_t* data, uint32_t length, void*) {
  benchmark::DoNotOptimize(data);
  if (length > 0) g_chunks.fetch_add(1);
  return 0;
}
