// Event post-to-wake latency: a round trip of two CZQEvent wakes between two
// threads; one wake is about half the reported time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/ZQThread.h"

namespace {

void BM_EventPingPong(benchmark::State& state) {
  CZQEvent ping;
  CZQEvent pong;
  ping.Create();
  pong.Create();
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (true) {
      ping.Wait();
      if (stop.load()) break;
      pong.Post();
    }
  });
  for (auto _ : state) {
    ping.Post();
    pong.Wait();
  }
  stop = true;
  ping.Post();
  echo.join();
  ping.Close();
  pong.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace
