// Many producers and consumers circulating the elements of one dual queue.
#include "base/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Item {
  int32_t producer;
  int32_t seq;
};

// A free element of `dual`, waited for while every one is taken.
unsigned char* WaitForFreePack(DualQueId dual) {
  for (;;) {
    unsigned char* pack = PopFreePack(dual);
    if (pack != nullptr) return pack;
    std::this_thread::yield();
  }
}

TEST(DualQueueStress, EveryElementIsAccountedForAndEachProducersOrderIsKept) {
  constexpr int kElements = 64;
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 20000;
  DualQueId dual = CreateDualQueue(kElements, sizeof(Item));
  ASSERT_NE(dual, nullptr);

  std::atomic<int> consumed{0};
  std::atomic<bool> orderBroken{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int seq = 0; seq < kPerProducer;) {
        unsigned char* pack = WaitForFreePack(dual);
        const Item item{p, seq++};
        std::memcpy(pack, &item, sizeof item);
        PushFullPack(dual, pack);
      }
    });
  }
  std::vector<std::vector<int64_t>> sums(kConsumers, std::vector<int64_t>(kProducers, 0));
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<int32_t> lastSeq(kProducers, -1);
      while (consumed.load() < kProducers * kPerProducer) {
        unsigned char* pack = PopQueue(dual->ptFullQueId);
        if (pack == nullptr) {
          std::this_thread::yield();
          continue;
        }
        Item item;
        std::memcpy(&item, pack, sizeof item);
        PushQueue(dual->ptFreeQueId, pack);
        // One consumer sees any one producer's items in rising order.
        if (item.seq <= lastSeq[item.producer]) orderBroken = true;
        lastSeq[item.producer] = item.seq;
        sums[c][item.producer] += item.seq;
        ++consumed;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(orderBroken);
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
  const int64_t expected = int64_t{kPerProducer} * (kPerProducer - 1) / 2;
  for (int p = 0; p < kProducers; ++p) {
    int64_t total = 0;
    for (int c = 0; c < kConsumers; ++c) total += sums[c][p];
    EXPECT_EQ(total, expected) << "producer " << p;
  }
  // Every element is back in the free queue, each exactly once.
  EXPECT_TRUE(IsFullQueueEmpty(dual));
  std::set<unsigned char*> seen;
  for (unsigned char* pack = PopQueue(dual->ptFreeQueId); pack != nullptr;
       pack = PopQueue(dual->ptFreeQueId)) {
    EXPECT_TRUE(seen.insert(pack).second);
    EXPECT_EQ((pack - dual->pPool) % dual->nStride, 0);
  }
  EXPECT_EQ(static_cast<int>(seen.size()), kElements);
  DestroyDualQueue(&dual);
}

// A pool of large elements, whose free elements give their pages back as
// they sink: producers fill whole elements, consumers check every page of
// each and give it back through PushFreePack, all at once. An element given
// back to the kernel while a thread still holds it would read as zeros; a
// release outside the free queue's lock is a race the thread sanitizer sees.
TEST(DualQueueStress, LargeElementsKeepTheirBytesWhileHeldAsFreeOnesAreGivenBack) {
  constexpr int kElements = 8;
  constexpr int kSize = kDualQueueReleaseBytes + 4096;
  constexpr int kProducers = 2;
  constexpr int kConsumers = 2;
  constexpr int kPerProducer = 1500;
  DualQueId dual = CreateDualQueue(kElements, kSize);
  ASSERT_NE(dual, nullptr);
  ASSERT_NE(dual->pTouched, nullptr);

  std::atomic<int> consumed{0};
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int seq = 0; seq < kPerProducer;) {
        unsigned char* pack = WaitForFreePack(dual);
        std::memset(pack, 1 + (p * kPerProducer + seq++) % 251, kSize);
        PushFullPack(dual, pack);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (consumed.load() < kProducers * kPerProducer) {
        unsigned char* pack = PopFullPack(dual);
        if (pack == nullptr) {
          std::this_thread::yield();
          continue;
        }
        const unsigned char fill = pack[0];
        bool whole = fill != 0;
        for (int i = 0; i < kSize; i += 1024) whole = whole && pack[i] == fill;
        whole = whole && pack[kSize - 1] == fill;
        if (!whole) ++damaged;
        PushFreePack(dual, pack);
        ++consumed;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(consumed.load(), kProducers * kPerProducer);
  EXPECT_EQ(dual->nFreeCount.load(), kElements);
  EXPECT_EQ(CurrentSize(dual->ptFreeQueId), kElements);
  DestroyDualQueue(&dual);
}

}  // namespace
