// The first occurrence takes the gate by setting `started`; after that the
// occurrence that moves `lastMs` forward by a compare-exchange writes, so
// threads meeting at an interval's end normally write one line between them.
#include "base/zqlog/ZQLogThin.h"

bool ZQLogThin_Take(ZQLogThin* t, uint32_t nowMs, uint32_t* pLeftOut) {
  if (t == nullptr) return true;
  uint32_t last = t->lastMs.load(std::memory_order_relaxed);
  if (t->started.load(std::memory_order_acquire) != 0) {
    if (nowMs - last < kLogThinIntervalMs ||
        !t->lastMs.compare_exchange_strong(last, nowMs, std::memory_order_acq_rel)) {
      t->leftOut.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } else {
    uint32_t expected = 0;
    if (!t->started.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      t->leftOut.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    t->lastMs.store(nowMs, std::memory_order_release);
  }
  const uint32_t n = t->leftOut.exchange(0, std::memory_order_relaxed);
  if (pLeftOut != nullptr) *pLeftOut = n;
  return true;
}

void ZQLogThin_Reset(ZQLogThin* t) {
  if (t == nullptr) return;
  t->started.store(0, std::memory_order_relaxed);
  t->lastMs.store(0, std::memory_order_relaxed);
  t->leftOut.store(0, std::memory_order_relaxed);
}
