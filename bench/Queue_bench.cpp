// One dual-queue cycle: take a free element, push it full, pop it, release it.
#include <benchmark/benchmark.h>

#include "base/Queue.h"

namespace {

DualQueId g_dual = nullptr;

void BM_DualQueueCycle(benchmark::State& state) {
  if (state.thread_index() == 0) g_dual = CreateDualQueue(256, 1500);
  for (auto _ : state) {
    unsigned char* pack = PopFreePack(g_dual);
    if (pack == nullptr) continue;
    pack[0] = 1;
    PushFullPack(g_dual, pack);
    unsigned char* full = PopQueue(g_dual->ptFullQueId);
    if (full != nullptr) PushQueue(g_dual->ptFreeQueId, full);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) DestroyDualQueue(&g_dual);
}
BENCHMARK(BM_DualQueueCycle)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
