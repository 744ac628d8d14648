// Pointer queues over a deque and a re-entrant lock; dual queues over one
// pool per queue.
//
// Where it departs from the obvious:
// - An exception inside a list operation (an allocation failure while the
//   list grows) is caught, logged, and the lock is released all the same.
// - CreateDualQueue refuses counts and sizes below 1 and pools whose
//   count x stride does not fit a signed 32-bit word, and fails when the free
//   queue could not take every element.
// - The free count is atomic: producers and consumers on different threads
//   update it without a lock, and only for an element that was there.
// - The free queue hands out the element given back last. Its elements are
//   large (a picture each) and the pool is mapped on first touch: taking
//   the oldest free element would walk the whole pool and make every
//   element resident although one or two are in use at a time.
// - After a burst (the consumer fell behind and many elements were used) a
//   pool of large elements gives back the pages of the free elements that
//   sink below the newest few: each push moves the free elements one deeper,
//   so every used element passes depth kDualQueueResidentFree on its way
//   down and is released there, once. The elements near the top, the ones
//   steady traffic reuses, are never released.
#include "base/Queue.h"

#include <cstdlib>
#include <deque>
#include <new>

#include "base/zqlog/ZQLog.h"
#include "platform/PlatMemory.h"
#include "platform/PlatMutex.h"

struct ZQQueue {
  std::deque<unsigned char*> elements;  // guarded by mutex
  int32_t capacity = 0;                 // stored, never enforced
  plat::CriticalSection* mutex = nullptr;
  int32_t popThreshold = 0;             // guarded by mutex
};

namespace {

constexpr uintptr_t kPackAlign = 8;

// Holds the queue's lock for a scope.
class QueueLock {
 public:
  explicit QueueLock(QueId queue) : m_mutex(queue->mutex) { m_mutex->Enter(); }
  ~QueueLock() { m_mutex->Leave(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  plat::CriticalSection* m_mutex;
};

}  // namespace

QueId CreateQueue(int capacity) {
  auto* queue = new (std::nothrow) ZQQueue();
  if (queue == nullptr) {
    LOGF_ERROR("Memory allocation failed!");
    return nullptr;
  }
  queue->capacity = capacity;
  queue->mutex = new (std::nothrow) plat::CriticalSection();
  if (queue->mutex == nullptr) {
    LOGF_ERROR("Create Mutex Error at Queue.cpp CreateQueue!");
    delete queue;
    return nullptr;
  }
  return queue;
}

void PushQueue(QueId queue, unsigned char* pack) {
  QueueLock lock(queue);
  try {
    queue->elements.push_back(pack);
  } catch (...) {
    LOGF_ERROR("PushQueue failed!");
  }
}

namespace {

// Whether a pop may take an element: the queue holds one and the pop
// threshold, if any, is met (and then cleared). The caller holds the lock.
bool ReadyToPop(QueId queue) {
  if (queue->popThreshold != 0) {
    // A signed comparison: a negative threshold is met at once and cleared.
    if (static_cast<int64_t>(queue->elements.size()) < queue->popThreshold) return false;
    queue->popThreshold = 0;
  }
  return !queue->elements.empty();
}

}  // namespace

unsigned char* PopQueue(QueId queue) {
  QueueLock lock(queue);
  try {
    if (!ReadyToPop(queue)) return nullptr;
    unsigned char* pack = queue->elements.front();
    queue->elements.pop_front();
    return pack;
  } catch (...) {
    LOGF_ERROR("PopQueue failed!");
    return nullptr;
  }
}

unsigned char* PopQueueNewest(QueId queue) {
  QueueLock lock(queue);
  try {
    if (!ReadyToPop(queue)) return nullptr;
    unsigned char* pack = queue->elements.back();
    queue->elements.pop_back();
    return pack;
  } catch (...) {
    LOGF_ERROR("PopQueueNewest failed!");
    return nullptr;
  }
}

unsigned char* FrontQueue(QueId queue) {
  QueueLock lock(queue);
  try {
    return queue->elements.empty() ? nullptr : queue->elements.front();
  } catch (...) {
    LOGF_ERROR("FrontQueue failed!");
    return nullptr;
  }
}

bool IsQueueEmpty(QueId queue) {
  QueueLock lock(queue);
  try {
    return queue->elements.empty();
  } catch (...) {
    LOGF_ERROR("IsQueueEmpty failed!");
    return false;
  }
}

int CurrentSize(QueId queue) {
  QueueLock lock(queue);
  try {
    return static_cast<int>(queue->elements.size());
  } catch (...) {
    LOGF_ERROR("CurrentSize failed!");
    return 0;
  }
}

void SetQueueThreshold(QueId queue, int threshold) {
  QueueLock lock(queue);
  queue->popThreshold = threshold;
}

int DeleteQueue(QueId* queue) {
  if (queue == nullptr || *queue == nullptr) return -1;
  delete (*queue)->mutex;
  delete *queue;
  *queue = nullptr;
  return 0;
}

DualQueId CreateDualQueue(int count, int size) {
  if (count < 1 || size < 1) {
    LOGF_ERROR("CreateDualQueue refused count:%d size:%d!", count, size);
    return nullptr;
  }
  // The stride is (size + 8) with the three low bits cleared: at least one
  // spare byte and at most eight beyond the element.
  const size_t stride = (static_cast<size_t>(size) + 8) & ~static_cast<size_t>(kPackAlign - 1);
  size_t poolBytes = 0;
  // Element offsets are signed 32-bit words for the users of the pool.
  if (__builtin_mul_overflow(static_cast<size_t>(count), stride, &poolBytes) ||
      poolBytes > static_cast<size_t>(INT32_MAX)) {
    LOGF_ERROR("CreateDualQueue refused count:%d size:%d, the pool is too large!", count, size);
    return nullptr;
  }

  auto* dual = new (std::nothrow) ZQDualQueue();
  if (dual == nullptr) {
    LOGF_ERROR("Memory allocation failed!");
    return nullptr;
  }
  dual->nCount = count;
  dual->nFreeCount.store(count);
  dual->nStride = static_cast<int32_t>(stride);
  dual->ptFreeQueId = CreateQueue(count);
  if (dual->ptFreeQueId == nullptr) {
    LOGF_ERROR("Create free queue failed!");
    delete dual;
    return nullptr;
  }
  dual->ptFullQueId = CreateQueue(count);
  if (dual->ptFullQueId == nullptr) {
    LOGF_ERROR("Create full queue failed!");
    DeleteQueue(&dual->ptFreeQueId);
    delete dual;
    return nullptr;
  }
  dual->pPool = static_cast<unsigned char*>(std::malloc(poolBytes));
  if (dual->pPool == nullptr || reinterpret_cast<uintptr_t>(dual->pPool) % kPackAlign != 0) {
    LOGF_ERROR("Memory allocation failed!");
    DestroyDualQueue(&dual);
    return nullptr;
  }
  if (dual->nStride >= kDualQueueReleaseBytes) {
    dual->pTouched = new (std::nothrow) uint8_t[static_cast<size_t>(count)]();
    if (dual->pTouched == nullptr) {
      LOGF_ERROR("Memory allocation failed!");
      DestroyDualQueue(&dual);
      return nullptr;
    }
  }
  // Highest address first: the free queue hands out its newest element, so
  // a fresh pool gives its elements out in ascending address order.
  for (int i = count - 1; i >= 0; --i) {
    PushQueue(dual->ptFreeQueId, dual->pPool + static_cast<size_t>(i) * stride);
  }
  if (CurrentSize(dual->ptFreeQueId) != count) {
    // A push failed (and logged): the pool would be short of elements.
    DestroyDualQueue(&dual);
    return nullptr;
  }
  return dual;
}

namespace {

// The index of `pack` in the pool, or -1 when it is not an element's start.
int ElementIndex(DualQueId dual, const unsigned char* pack) {
  const uintptr_t pool = reinterpret_cast<uintptr_t>(dual->pPool);
  const uintptr_t at = reinterpret_cast<uintptr_t>(pack);
  if (at < pool) return -1;
  const uintptr_t offset = at - pool;
  const uintptr_t stride = static_cast<uintptr_t>(dual->nStride);
  if (offset % stride != 0 || offset / stride >= static_cast<uintptr_t>(dual->nCount)) return -1;
  return static_cast<int>(offset / stride);
}

}  // namespace

unsigned char* PopFreePack(DualQueId dual) {
  if (dual == nullptr) return nullptr;
  unsigned char* pack = nullptr;
  if (dual->pTouched == nullptr) {
    pack = PopQueueNewest(dual->ptFreeQueId);
  } else {
    QueueLock lock(dual->ptFreeQueId);
    pack = PopQueueNewest(dual->ptFreeQueId);  // the lock is re-entrant
    const int index = pack != nullptr ? ElementIndex(dual, pack) : -1;
    if (index >= 0) dual->pTouched[index] = 1;
  }
  if (pack != nullptr) dual->nFreeCount.fetch_sub(1, std::memory_order_relaxed);
  return pack;
}

int PushFullPack(DualQueId dual, unsigned char* pack) {
  if (dual == nullptr || pack == nullptr) return -1;
  PushQueue(dual->ptFullQueId, pack);
  return 0;
}

unsigned char* PopFullPack(DualQueId dual) {
  if (dual == nullptr) return nullptr;
  return PopQueue(dual->ptFullQueId);
}

int PushFreePack(DualQueId dual, unsigned char* pack) {
  if (dual == nullptr || pack == nullptr) return -1;
  if (dual->pTouched == nullptr) {
    PushQueue(dual->ptFreeQueId, pack);
  } else {
    QueueLock lock(dual->ptFreeQueId);
    PushQueue(dual->ptFreeQueId, pack);
    const std::deque<unsigned char*>& free = dual->ptFreeQueId->elements;
    if (free.size() > static_cast<size_t>(kDualQueueResidentFree)) {
      unsigned char* sunk = free[free.size() - 1 - kDualQueueResidentFree];
      const int index = ElementIndex(dual, sunk);
      if (index >= 0 && dual->pTouched[index] != 0) {
        // Under the lock: nobody can take the element while it is released.
        plat::ReleasePages(sunk, static_cast<size_t>(dual->nStride));
        dual->pTouched[index] = 0;
      }
    }
  }
  dual->nFreeCount.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

bool IsFullQueueEmpty(DualQueId dual) { return dual == nullptr || IsQueueEmpty(dual->ptFullQueId); }

int FullQueueSize(DualQueId dual) { return dual == nullptr ? 0 : CurrentSize(dual->ptFullQueId); }

unsigned char* FrontFullPack(DualQueId dual) {
  return dual == nullptr ? nullptr : FrontQueue(dual->ptFullQueId);
}

void SetFullQueueThreshold(DualQueId dual, int threshold) {
  if (dual != nullptr) SetQueueThreshold(dual->ptFullQueId, threshold);
}

int DestroyDualQueue(DualQueId* dual) {
  if (dual == nullptr || *dual == nullptr) return -1;
  std::free((*dual)->pPool);
  delete[] (*dual)->pTouched;
  DeleteQueue(&(*dual)->ptFreeQueId);
  DeleteQueue(&(*dual)->ptFullQueId);
  delete *dual;
  *dual = nullptr;
  return 0;
}
