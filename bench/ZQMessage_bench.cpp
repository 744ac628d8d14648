// Message worker: time from PostData to the moment the handler sees the
// buffer, one way, reported as the median of single posts. The poster waits
// for each buffer to be handled before it posts the next one, at once or
// after letting the worker fall asleep.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "base/ZQMessage.h"
#include "platform/PlatEvent.h"
#include "platform/PlatTime.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
  plat::Event done;
  Clock::time_point handledAt;
};

int Handled(int32_t, unsigned char*, void* user) {
  auto* probe = static_cast<Probe*>(user);
  probe->handledAt = Clock::now();
  probe->done.Set();
  return 0;
}

// range(0): buffer bytes; range(1): milliseconds the worker idles before each
// post (0: posts follow each other at once).
void BM_PostToHandler(benchmark::State& state) {
  const uint32_t idleMs = static_cast<uint32_t>(state.range(1));
  Probe probe;
  CZQThreadProcessData2 worker(Handled, &probe);
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5A);
  std::vector<double> latencyUs;
  latencyUs.reserve(1 << 16);
  for (auto _ : state) {
    if (idleMs != 0) plat::SleepMs(idleMs);
    const Clock::time_point postedAt = Clock::now();
    worker.PostData(static_cast<int32_t>(buf.size()), buf.data());
    probe.done.WaitAndReset(plat::Event::kInfiniteMs);
    if (latencyUs.size() < latencyUs.capacity()) {
      latencyUs.push_back(std::chrono::duration<double, std::micro>(probe.handledAt - postedAt).count());
    }
  }
  if (!latencyUs.empty()) {
    const auto mid = latencyUs.begin() + static_cast<std::ptrdiff_t>(latencyUs.size() / 2);
    std::nth_element(latencyUs.begin(), mid, latencyUs.end());
    state.counters["median_us"] = *mid;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostToHandler)
    ->Args({100, 0})
    ->Args({2048, 0})
    ->Args({100, 1})
    ->Args({2048, 1})
    ->ArgNames({"bytes", "idle_ms"})
    ->UseRealTime();

}  // namespace
