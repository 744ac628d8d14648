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
        unsigned char* pack = PopFreePack(dual);
        if (pack == nullptr) {
          std::this_thread::yield();
          continue;
        }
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

}  // namespace
