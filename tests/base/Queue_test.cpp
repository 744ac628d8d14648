/*
 * Exercises the pointer queue and the dual queue built from two of them. The pointer queue hands
 * elements out oldest first and grows past the capacity it was created with. A pop threshold makes
 * pops return nullptr until enough elements are queued, and then clears itself. A dual queue
 * carves one pool into `count` elements spaced `nStride` apart. PopFreePack takes a free element,
 * PushFullPack and PopFullPack pass it through the full queue, and PushFreePack gives it back. The
 * residency tests read `plat::ResidentBytes` over the pool to check that only the elements
 * actually written, and afterwards the newest free ones, keep their pages.
 */
#include "base/Queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/PlatMemory.h"

namespace {

// The queue only stores these values and hands them back, and the tests only compare them, so
// small integers serve as distinct element pointers.
unsigned char* P(uintptr_t v) { return reinterpret_cast<unsigned char*>(v); }

class PointerQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(q, nullptr); }
  void TearDown() override { DeleteQueue(&q); }
  // Capacity 5 is below the 8 elements the first test pushes, so that test also covers growth.
  QueId q = CreateQueue(5);
};

TEST_F(PointerQueue, HandsElementsOutInPushOrderAndGrowsPastItsCapacity) {
  EXPECT_TRUE(IsQueueEmpty(q));
  // An empty queue answers nullptr to both pop and front, so a queued nullptr (next test) can be
  // seen only through the size.
  EXPECT_EQ(PopQueue(q), nullptr);
  EXPECT_EQ(FrontQueue(q), nullptr);
  for (uintptr_t i = 1; i <= 8; ++i) PushQueue(q, P(i * 8));
  EXPECT_EQ(CurrentSize(q), 8);
  EXPECT_EQ(FrontQueue(q), P(8));
  for (uintptr_t i = 1; i <= 8; ++i) EXPECT_EQ(PopQueue(q), P(i * 8));
  EXPECT_TRUE(IsQueueEmpty(q));
}

TEST_F(PointerQueue, NullElementIsQueuedLikeAnyOther) {
  PushQueue(q, nullptr);
  EXPECT_EQ(CurrentSize(q), 1);
  EXPECT_FALSE(IsQueueEmpty(q));
}

// Trace with threshold 3: at sizes 0, 1 and 2 PopQueue returns nullptr. Front still shows P(8). At
// size 3 the pops drain all three in order. The threshold is then gone, so P(32) pops at size 1.
TEST_F(PointerQueue, PopThresholdHoldsPopsBackOnceUntilEnoughAreQueued) {
  SetQueueThreshold(q, 3);
  EXPECT_EQ(PopQueue(q), nullptr);
  PushQueue(q, P(8));
  EXPECT_EQ(PopQueue(q), nullptr);
  PushQueue(q, P(16));
  EXPECT_EQ(PopQueue(q), nullptr);
  EXPECT_EQ(FrontQueue(q), P(8));  // the threshold holds back pops only
  PushQueue(q, P(24));
  EXPECT_EQ(PopQueue(q), P(8));
  EXPECT_EQ(PopQueue(q), P(16));
  EXPECT_EQ(PopQueue(q), P(24));
  PushQueue(q, P(32));
  EXPECT_EQ(PopQueue(q), P(32));  // the threshold acted once
}

TEST_F(PointerQueue, NegativePopThresholdIsMetAtOnceAndCleared) {
  // The threshold is a signed count: no queue holds fewer than -2 elements.
  SetQueueThreshold(q, -2);
  // Size 0 already meets -2, so the threshold is cleared here. The pop still returns nullptr only
  // because there is nothing queued.
  EXPECT_EQ(PopQueue(q), nullptr);  // empty: nothing to hand out
  PushQueue(q, P(8));
  EXPECT_EQ(PopQueue(q), P(8));
}

TEST(PointerQueueHandle, DeleteNullsTheHandleAndRefusesANullOne) {
  QueId q = CreateQueue(1);
  ASSERT_NE(q, nullptr);
  // DeleteQueue takes the handle by address so it can null it; a second call on the nulled handle
  // and a null address both return -1.
  EXPECT_EQ(DeleteQueue(&q), 0);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(DeleteQueue(&q), -1);
  EXPECT_EQ(DeleteQueue(nullptr), -1);
}

TEST(DualQueueCreate, StrideIsSizePlusEightWithTheLowBitsCleared) {
  struct Row {
    const char* name;
    int size;
    int stride;
  };
  // Stride is (size + 8) with the low three bits cleared: 1→9→8, 7→15→8, 8→16, 13→21→16, 16→24,
  // 1001→1009→1008. Every element therefore starts on an 8-byte boundary and has at least one byte
  // past its size.
  const Row rows[] = {{"one", 1, 8}, {"seven", 7, 8}, {"eight", 8, 16}, {"thirteen", 13, 16},
                      {"sixteen", 16, 24}, {"odd", 1001, 1008}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    constexpr int kCount = 5;
    DualQueId dual = CreateDualQueue(kCount, row.size);
    ASSERT_NE(dual, nullptr);
    EXPECT_EQ(dual->nStride, row.stride);
    std::vector<unsigned char*> packs;
    for (int i = 0; i < kCount; ++i) {
      unsigned char* p = PopFreePack(dual);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      if (!packs.empty()) {
        // A fresh pool hands its elements out in pool order, each one stride after the one before.
        EXPECT_EQ(p - packs.back(), row.stride);
      }
      std::fill(p, p + row.size, 0xAB);  // every byte of every element is usable
      packs.push_back(p);
    }
    EXPECT_EQ(packs.front(), dual->pPool);
    // All five are taken, so the next take returns nullptr instead of growing the pool.
    EXPECT_EQ(PopFreePack(dual), nullptr);
    EXPECT_EQ(DestroyDualQueue(&dual), 0);
  }
}

TEST(DualQueueCreate, RefusesEmptyNegativeAndUnaddressablePools) {
  struct Row {
    const char* name;
    int count;
    int size;
  };
  // "stride overflows": INT_MAX + 8 does not fit an int. "count x stride overflows": 1048576 ×
  // 4104 is past INT_MAX. Each row must come back nullptr.
  const Row rows[] = {{"zero count", 0, 16},         {"negative count", -1, 16},
                      {"zero size", 4, 0},           {"negative size", 4, -8},
                      {"stride overflows", 1, INT_MAX},
                      {"count x stride overflows", 1 << 20, 4096}, {"huge pool", INT_MAX, INT_MAX}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CreateDualQueue(row.count, row.size), nullptr);
  }
}

class DualQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(dual, nullptr); }
  void TearDown() override { DestroyDualQueue(&dual); }
  // Four elements of 100 bytes, so the stride is 104.
  DualQueId dual = CreateDualQueue(4, 100);
};

TEST_F(DualQueue, FullElementsComeBackInPushOrderAndTheLastFreedOneIsTakenFirst) {
  unsigned char* a = PopFreePack(dual);
  unsigned char* b = PopFreePack(dual);
  EXPECT_EQ(PushFullPack(dual, a), 0);
  EXPECT_EQ(PushFullPack(dual, b), 0);
  EXPECT_EQ(FullQueueSize(dual), 2);
  EXPECT_EQ(FrontFullPack(dual), a);
  // PopQueue on `ptFullQueId` and PopFullPack act on the same queue: a comes out of one and b out
  // of the other.
  EXPECT_EQ(PopQueue(dual->ptFullQueId), a);
  EXPECT_EQ(PopFullPack(dual), b);
  EXPECT_TRUE(IsFullQueueEmpty(dual));

  // An element pushed straight into the free queue is handed out like one given back through
  // PushFreePack. Free elements come back newest first: b, then a.
  PushQueue(dual->ptFreeQueId, a);
  EXPECT_EQ(PushFreePack(dual, b), 0);
  EXPECT_EQ(PopFreePack(dual), b);
  EXPECT_EQ(PopFreePack(dual), a);
  unsigned char* c = PopFreePack(dual);
  unsigned char* d = PopFreePack(dual);
  EXPECT_NE(c, d);
  // a and b were elements 0 and 1, so the next two takes are elements 2 and 3.
  EXPECT_EQ(c, dual->pPool + 2 * dual->nStride);
  EXPECT_EQ(PopFreePack(dual), nullptr);
  EXPECT_EQ(std::set<unsigned char*>({a, b, c, d}).size(), 4u);
}

TEST(PointerQueueNewest, PopsTheTailAndHonoursThePopThreshold) {
  QueId q = CreateQueue(4);
  ASSERT_NE(q, nullptr);
  SetQueueThreshold(q, 2);
  PushQueue(q, P(1));
  // Threshold 2 with one element queued: nullptr. At size 3 the newest, P(3), comes off the tail
  // and the threshold clears. PopQueue then still takes the head, P(1).
  EXPECT_EQ(PopQueueNewest(q), nullptr);
  PushQueue(q, P(2));
  PushQueue(q, P(3));
  EXPECT_EQ(PopQueueNewest(q), P(3));
  EXPECT_EQ(PopQueue(q), P(1));
  EXPECT_EQ(PopQueueNewest(q), P(2));
  EXPECT_EQ(PopQueueNewest(q), nullptr);
  DeleteQueue(&q);
}

// The engine's picture pool: 60 elements of an I420 1920x1080 picture and
// its head. Pictures pass through it with up to `inFlight` of them taken
// (each written whole, as the converter writes a picture) before the
// encoder gives the oldest back; only the elements in flight may ever
// become resident.
struct ResidencyRow {
  const char* name;
  int inFlight;
};

class DualQueueResidency : public ::testing::TestWithParam<ResidencyRow> {};

TEST_P(DualQueueResidency, OnlyTheElementsInFlightBecomeResident) {
  constexpr int kCount = 60;
  constexpr int kSize = 3110440;
  // 300 pictures through 60 elements: without newest-first reuse, far more than `inFlight`
  // distinct elements would be written.
  constexpr int kPictures = 300;
  const int inFlight = GetParam().inFlight;
  DualQueId dual = CreateDualQueue(kCount, kSize);
  ASSERT_NE(dual, nullptr);
  const size_t poolBytes = static_cast<size_t>(kCount) * static_cast<size_t>(dual->nStride);
  std::set<unsigned char*> used;
  for (int i = 0; i < kPictures; ++i) {
    unsigned char* e = PopFreePack(dual);
    ASSERT_NE(e, nullptr);
    std::memset(e, i & 0xFF, kSize);
    used.insert(e);
    PushFullPack(dual, e);
    // The encoder gives the oldest element back once `inFlight` are taken.
    if (FullQueueSize(dual) == inFlight) PushFreePack(dual, PopFullPack(dual));
  }
  // Trace with inFlight 2: take e0, take e1, give e0 back. The next take is e0 again, being the
  // newest free, and so on, so only two distinct elements ever leave the pool.
  EXPECT_EQ(static_cast<int>(used.size()), inFlight);
  const long long resident = plat::ResidentBytes(dual->pPool, poolBytes);
  ASSERT_GE(resident, 0);
  // Whole pages: an element may share a page with each neighbour.
  EXPECT_LE(resident, static_cast<long long>(inFlight) * dual->nStride + 2 * 4096);
  EXPECT_GE(resident, static_cast<long long>(inFlight) * kSize - 4096);
  // Once all are back, only the newest free ones stay resident.
  while (FullQueueSize(dual) > 0) PushFreePack(dual, PopFullPack(dual));
  // With every element back, at most `kDualQueueResidentFree` of the freed ones may keep their
  // pages, and never more than were ever written.
  const int kept = std::min(inFlight, kDualQueueResidentFree);
  EXPECT_LE(plat::ResidentBytes(dual->pPool, poolBytes),
            static_cast<long long>(kept) * dual->nStride + static_cast<long long>(inFlight + 1) * 4096);
  DestroyDualQueue(&dual);
}

INSTANTIATE_TEST_SUITE_P(PicturesOneAtATimeOrOverlapping, DualQueueResidency,
                         ::testing::Values(ResidencyRow{"OneAtATime", 1}, ResidencyRow{"TwoInFlight", 2},
                                           ResidencyRow{"ThreeInFlight", 3}),
                         [](const ::testing::TestParamInfo<ResidencyRow>& info) { return info.param.name; });

// A burst fills half the engine's picture pool (the encoder fell behind),
// then pictures pass one at a time again: the burst's elements are given
// back to the kernel as they sink below the newest free ones.
TEST(DualQueueResidencyAfterABurst, OnlyTheNewestFreeElementsStayResident) {
  constexpr int kCount = 60;
  constexpr int kSize = 3110440;
  constexpr int kBurst = 30;
  DualQueId dual = CreateDualQueue(kCount, kSize);
  ASSERT_NE(dual, nullptr);
  const size_t poolBytes = static_cast<size_t>(kCount) * static_cast<size_t>(dual->nStride);
  for (int i = 0; i < kBurst; ++i) {
    unsigned char* e = PopFreePack(dual);
    ASSERT_NE(e, nullptr);
    std::memset(e, 0x5A, kSize);
    PushFullPack(dual, e);
  }
  // All 30 burst elements were written whole, so at least their bytes are resident.
  EXPECT_GE(plat::ResidentBytes(dual->pPool, poolBytes), static_cast<long long>(kBurst) * kSize);
  while (FullQueueSize(dual) > 0) PushFreePack(dual, PopFullPack(dual));
  for (int i = 0; i < 20; ++i) {
    // Each pass takes the newest free element and gives it straight back. The same element cycles,
    // and the other burst elements sink below the newest free ones.
    unsigned char* e = PopFreePack(dual);
    ASSERT_NE(e, nullptr);
    std::memset(e, i, kSize);
    // The bytes just written read back even in an element whose pages may have been given back
    // earlier.
    EXPECT_EQ(e[kSize - 1], i);
    PushFullPack(dual, e);
    PushFreePack(dual, PopFullPack(dual));
  }
  const long long resident = plat::ResidentBytes(dual->pPool, poolBytes);
  // Whole pages: a released element keeps the pages it shares with its
  // neighbours.
  EXPECT_LE(resident, static_cast<long long>(kDualQueueResidentFree) * dual->nStride + (kBurst + 1) * 4096);
  // At least the element cycled in the loop stays resident.
  EXPECT_GE(resident, static_cast<long long>(kSize) - 4096);
  // Every element is still whole and usable: the pool fills as before.
  std::set<unsigned char*> all;
  // Released elements are still part of the pool: all 60 are handed out, distinct, with first and
  // last bytes writable.
  for (int i = 0; i < kCount; ++i) {
    unsigned char* e = PopFreePack(dual);
    ASSERT_NE(e, nullptr);
    e[0] = 1;
    e[kSize - 1] = 1;
    all.insert(e);
  }
  EXPECT_EQ(static_cast<int>(all.size()), kCount);
  EXPECT_EQ(PopFreePack(dual), nullptr);
  DestroyDualQueue(&dual);
}

TEST_F(DualQueue, AFullPoolRefusesTheNextTakeAndHandsOutTheElementGivenBack) {
  std::set<unsigned char*> all;
  for (int i = 0; i < dual->nCount; ++i) {
    unsigned char* e = PopFreePack(dual);
    ASSERT_NE(e, nullptr);
    // Every element handed out sits a whole number of strides from the pool start.
    EXPECT_EQ((e - dual->pPool) % dual->nStride, 0);
    all.insert(e);
  }
  EXPECT_EQ(static_cast<int>(all.size()), dual->nCount);
  EXPECT_EQ(PopFreePack(dual), nullptr);
  EXPECT_EQ(PopFreePack(dual), nullptr);
  // `nFreeCount` follows the free elements: 0 after every take.
  EXPECT_EQ(dual->nFreeCount.load(), 0);
  // Element 1 is given back out of order, and it is the only one handed out next.
  unsigned char* back = dual->pPool + dual->nStride;
  EXPECT_EQ(PushFreePack(dual, back), 0);
  EXPECT_EQ(dual->nFreeCount.load(), 1);
  EXPECT_EQ(PopFreePack(dual), back);
  EXPECT_EQ(PopFreePack(dual), nullptr);
}

TEST_F(DualQueue, FullQueueThresholdViewActsOnTheFullQueue) {
  // SetFullQueueThreshold applies the pop threshold of the pointer-queue tests to the full queue:
  // one element held back, two let through.
  SetFullQueueThreshold(dual, 2);
  PushFullPack(dual, PopFreePack(dual));
  EXPECT_EQ(PopFullPack(dual), nullptr);
  PushFullPack(dual, PopFreePack(dual));
  EXPECT_NE(PopFullPack(dual), nullptr);
}

TEST_F(DualQueue, NullElementOrHandleIsRefusedAndQueuesNothing) {
  EXPECT_EQ(PushFullPack(dual, nullptr), -1);
  EXPECT_EQ(PushFreePack(dual, nullptr), -1);
  EXPECT_TRUE(IsFullQueueEmpty(dual));
  unsigned char* p = PopFreePack(dual);
  EXPECT_EQ(PushFullPack(nullptr, p), -1);
  EXPECT_EQ(PushFreePack(nullptr, p), -1);
  EXPECT_EQ(PopFreePack(nullptr), nullptr);
  EXPECT_EQ(PopFullPack(nullptr), nullptr);
  EXPECT_EQ(FrontFullPack(nullptr), nullptr);
  EXPECT_TRUE(IsFullQueueEmpty(nullptr));
  EXPECT_EQ(FullQueueSize(nullptr), 0);
  SetFullQueueThreshold(nullptr, 3);
  // Four elements minus the one taken above leaves three free. The refused null pushes queued
  // nothing.
  EXPECT_EQ(CurrentSize(dual->ptFreeQueId), 3);
}

TEST(DualQueueDestroy, NullsTheHandleAndRefusesNullOnes) {
  DualQueId dual = CreateDualQueue(3, 8);
  ASSERT_NE(dual, nullptr);
  // One element is still taken when the pool is destroyed; destruction succeeds anyway.
  PopFreePack(dual);  // an element held by nobody goes with the pool
  EXPECT_EQ(DestroyDualQueue(&dual), 0);
  EXPECT_EQ(dual, nullptr);
  EXPECT_EQ(DestroyDualQueue(&dual), -1);
  EXPECT_EQ(DestroyDualQueue(nullptr), -1);
}

}  // namespace
