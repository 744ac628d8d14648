// Pointer queues and dual queues: how media crosses threads.
//
// A pointer queue (QueId) is an unbounded first-in first-out list of byte
// pointers behind one lock of its own; it neither copies nor frees what the
// pointers point to. A dual queue (DualQueId) is one block of equal, 8-aligned
// elements that circulate between a free queue and a full queue: a producer
// takes a free element (PopFreePack), fills it and hands it on
// (PushFullPack); the consumer pops the full queue, uses the element and
// returns it to the free queue. Full elements leave in the order they came;
// a free element is the one given back last, so that a pool of large
// elements through which pictures pass one or two at a time keeps only
// those few resident (the pool's memory is mapped on first touch). In a pool
// of large elements (kDualQueueReleaseBytes and more) the free elements
// below the newest kDualQueueResidentFree are given back to the kernel once
// used, so that a burst that filled the queue does not keep its memory.
//
// The queue locks are the innermost locks of the program: nothing but the
// logging facility's locks is taken while one is held. Functions return 0 or
// -1, or a pointer or null; failures are logged.
#pragma once

#include <atomic>
#include <cstdint>

struct ZQQueue;
using QueId = ZQQueue*;

// The dual queue's record. Consumers use the two queues directly:
// PopQueue(dual->ptFullQueId) and PushQueue(dual->ptFreeQueId, element) (a
// direct push gives no pages back; PushFreePack does).
struct ZQDualQueue {
  QueId ptFreeQueId;
  QueId ptFullQueId;
  int32_t nCount;                   // elements in the pool
  std::atomic<int32_t> nFreeCount;  // lowered by PopFreePack, raised by PushFreePack; read by tests
  unsigned char* pPool;             // nCount elements at the stride, 8-aligned, owned
  int32_t nStride;                  // bytes from one element to the next
  // Large elements only (null otherwise), one flag per element: 1 from the
  // time PopFreePack hands it out until its pages are given back to the
  // kernel; guarded by the free queue's lock.
  uint8_t* pTouched = nullptr;
};
using DualQueId = ZQDualQueue*;

// Elements of at least this stride have their pages given back when they
// sink below the newest kDualQueueResidentFree free elements.
constexpr int32_t kDualQueueReleaseBytes = 256 * 1024;
constexpr int kDualQueueResidentFree = 2;

// ---- pointer queue (every function but CreateQueue/DeleteQueue takes the
// queue's lock; all but DeleteQueue expect a valid handle)

// A new empty queue; `capacity` is stored and not enforced. Null on failure.
QueId CreateQueue(int capacity);

// Appends `pack` (null too) at the tail.
void PushQueue(QueId queue, unsigned char* pack);

// Removes and returns the head; null when empty or held back by the pop
// threshold.
unsigned char* PopQueue(QueId queue);

// Removes and returns the tail, the element pushed last; null when empty or
// held back by the pop threshold (as PopQueue).
unsigned char* PopQueueNewest(QueId queue);

// The head without removing it; null when empty.
unsigned char* FrontQueue(QueId queue);

bool IsQueueEmpty(QueId queue);
int CurrentSize(QueId queue);

// Holds pops back until the queue holds `threshold` elements, once: the
// first pop that finds that many clears the threshold. 0 means none.
void SetQueueThreshold(QueId queue, int threshold);

// Frees the queue and nulls `*queue`. 0; -1 when the handle is null. No other
// thread may use the queue any more.
int DeleteQueue(QueId* queue);

// ---- dual queue

// `count` elements of `size` bytes each, at a stride of (size + 8) with its
// three low bits cleared, all in the free queue; until one is given back
// they are handed out in ascending address order.
// Null on failure, also for a count or size below 1 or a pool whose
// count x stride exceeds 2^31 - 1 bytes.
DualQueId CreateDualQueue(int count, int size);

// The free element given back last (in a fresh pool the one at the lowest
// address not yet taken), or null when none is free or the handle is null.
unsigned char* PopFreePack(DualQueId dual);

// Appends `pack` to the full queue. 0; -1 when either is null.
int PushFullPack(DualQueId dual, unsigned char* pack);

// The oldest full element, or null when none or the handle is null.
unsigned char* PopFullPack(DualQueId dual);

// Returns `pack` to the free queue. 0; -1 when either is null. In a pool
// of large elements, the used free element this push moves to depth
// kDualQueueResidentFree (below the newest ones) has its whole pages given
// back to the kernel, under the free queue's lock; its bytes are not kept.
int PushFreePack(DualQueId dual, unsigned char* pack);

// Views of the full queue; a null handle reads as empty.
bool IsFullQueueEmpty(DualQueId dual);
int FullQueueSize(DualQueId dual);
unsigned char* FrontFullPack(DualQueId dual);
void SetFullQueueThreshold(DualQueId dual, int threshold);

// Frees the pool (elements still queued or held go with it), both queues and
// the record, and nulls `*dual`. 0; -1 when the pointer or the handle is null.
// Call it after every thread that used the queues has ended.
int DestroyDualQueue(DualQueId* dual);
