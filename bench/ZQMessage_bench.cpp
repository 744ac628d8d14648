// Message worker: time from PostData to the handler seeing the buffer, as a
// ping-pong (post, wait for the handler's signal).
#include <benchmark/benchmark.h>

#include <vector>

#include "base/ZQMessage.h"
#include "platform/PlatEvent.h"

namespace {

int Handled(int32_t, unsigned char*, void* user) {
  static_cast<plat::Event*>(user)->Set();
  return 0;
}

void BM_PostToHandler(benchmark::State& state) {
  plat::Event done;
  CZQThreadProcessData2 worker(Handled, &done);
  std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    worker.PostData(static_cast<int32_t>(buf.size()), buf.data());
    done.WaitAndReset(plat::Event::kInfiniteMs);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PostToHandler)->Arg(100)->Arg(2048)->UseRealTime();

}  // namespace
