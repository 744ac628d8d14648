#include "base/Queue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

unsigned char* P(uintptr_t v) { return reinterpret_cast<unsigned char*>(v); }

class PointerQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(q, nullptr); }
  void TearDown() override { DeleteQueue(&q); }
  QueId q = CreateQueue(5);
};

TEST_F(PointerQueue, HandsElementsOutInPushOrderAndGrowsPastItsCapacity) {
  EXPECT_TRUE(IsQueueEmpty(q));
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
  EXPECT_EQ(PopQueue(q), nullptr);  // empty: nothing to hand out
  PushQueue(q, P(8));
  EXPECT_EQ(PopQueue(q), P(8));
}

TEST(PointerQueueHandle, DeleteNullsTheHandleAndRefusesANullOne) {
  QueId q = CreateQueue(1);
  ASSERT_NE(q, nullptr);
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
        EXPECT_EQ(p - packs.back(), row.stride);
      }
      std::fill(p, p + row.size, 0xAB);  // every byte of every element is usable
      packs.push_back(p);
    }
    EXPECT_EQ(packs.front(), dual->pPool);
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
  DualQueId dual = CreateDualQueue(4, 100);
};

TEST_F(DualQueue, FullElementsComeBackInPushOrderAndFreedOnesQueueBehindTheFreeOnes) {
  unsigned char* a = PopFreePack(dual);
  unsigned char* b = PopFreePack(dual);
  EXPECT_EQ(PushFullPack(dual, a), 0);
  EXPECT_EQ(PushFullPack(dual, b), 0);
  EXPECT_EQ(FullQueueSize(dual), 2);
  EXPECT_EQ(FrontFullPack(dual), a);
  EXPECT_EQ(PopQueue(dual->ptFullQueId), a);
  EXPECT_EQ(PopFullPack(dual), b);
  EXPECT_TRUE(IsFullQueueEmpty(dual));

  PushQueue(dual->ptFreeQueId, a);
  EXPECT_EQ(PushFreePack(dual, b), 0);
  unsigned char* c = PopFreePack(dual);
  unsigned char* d = PopFreePack(dual);
  EXPECT_EQ(PopFreePack(dual), a);
  EXPECT_EQ(PopFreePack(dual), b);
  EXPECT_NE(c, d);
  EXPECT_EQ(c, dual->pPool + 2 * dual->nStride);
}

TEST_F(DualQueue, FullQueueThresholdViewActsOnTheFullQueue) {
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
  EXPECT_EQ(CurrentSize(dual->ptFreeQueId), 3);
}

TEST(DualQueueDestroy, NullsTheHandleAndRefusesNullOnes) {
  DualQueId dual = CreateDualQueue(3, 8);
  ASSERT_NE(dual, nullptr);
  PopFreePack(dual);  // an element held by nobody goes with the pool
  EXPECT_EQ(DestroyDualQueue(&dual), 0);
  EXPECT_EQ(dual, nullptr);
  EXPECT_EQ(DestroyDualQueue(&dual), -1);
  EXPECT_EQ(DestroyDualQueue(nullptr), -1);
}

}  // namespace
