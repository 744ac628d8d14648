/*
 * Runs one pool of 32 buffers from several threads at once and checks that it ends whole. One test
 * has threads each take, mark, reference and release buffers, watching for another thread
 * overwriting their mark. The other hands buffers from producer threads to consumer threads
 * through a mutex-guarded queue, so the final release happens on a different thread.
 * ExpectWholePool then checks that every buffer is listed exactly once with no references.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "transport/rtp/ZQPacketBufman.h"

namespace {

constexpr int kPoolBuffers = 32;

// After the threads are done every buffer is back in the free list once.
void ExpectWholePool(T_PacketBufMan* pool) {
  int32_t free = -1, peak = -1;
  PacketBufMan_GetStatistics(pool, &free, &peak);
  EXPECT_EQ(kPoolBuffers, free);
  EXPECT_LE(peak, kPoolBuffers);
  std::set<T_PacketBuffer*> seen;
  for (T_PacketBuffer* b = pool->pHead; b != nullptr; b = b->pNext) {
    EXPECT_TRUE(seen.insert(b).second) << "a buffer is listed twice";
    EXPECT_EQ(0, b->nRefCount);
  }
  EXPECT_EQ(static_cast<size_t>(kPoolBuffers), seen.size());
}

// Each thread writes its own mark byte; a buffer handed to two holders at once would show another
// thread's mark before or after the first of its two releases.
TEST(PoolThreads, ConcurrentHoldersNeverShareABuffer) {
  T_PacketBufMan* pool = PacketBufMan_CreateNew(kPoolBuffers);
  ASSERT_NE(nullptr, pool);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<int> clashes{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t mark = static_cast<uint8_t>(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        // With 8 threads each holding at most one of 32 buffers, a null take is just skipped.
        T_PacketBuffer* b = pool->GetFree(pool);
        if (b == nullptr) continue;
        taken.fetch_add(1, std::memory_order_relaxed);
        std::memset(b->data, mark, 64);
        b->nDataLen = 64;
        b->AddRef(b);
        if (b->data[0] != mark || b->data[63] != mark) clashes.fetch_add(1);
        b->Release(b);
        if (b->data[0] != mark) clashes.fetch_add(1);
        b->Release(b);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, clashes.load());
  EXPECT_GT(taken.load(), 0);
  ExpectWholePool(pool);
  PacketBufMan_Free(pool);
}

// Buffers taken on one thread and released on another, the way received
// packets travel from a receive thread to wherever their last holder is.
TEST(PoolThreads, BuffersReleasedOnAnotherThreadReturnToThePool) {
  T_PacketBufMan* pool = PacketBufMan_CreateNew(kPoolBuffers);
  ASSERT_NE(nullptr, pool);
  std::mutex m;
  std::condition_variable cv;
  std::deque<T_PacketBuffer*> handed;
  bool done = false;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 20000;

  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        T_PacketBuffer* b = nullptr;
        {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return !handed.empty() || done; });
          // Consumers exit only once the queue is empty and done is set, so every handed buffer is
          // released before the threads join.
          if (handed.empty()) return;
          b = handed.front();
          handed.pop_front();
        }
        b->Release(b);  // the second holder lets go
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      int sent = 0;
      while (sent < kPerProducer) {
        T_PacketBuffer* b = pool->GetFree(pool);
        // All buffers may be queued or in flight at once, so a failed take yields and tries again.
        if (b == nullptr) {
          std::this_thread::yield();
          continue;
        }
        b->AddRef(b);  // one reference for the consumer
        {
          std::lock_guard<std::mutex> lock(m);
          handed.push_back(b);
        }
        cv.notify_one();
        b->Release(b);  // the producer lets go
        ++sent;
      }
    });
  }
  for (std::thread& th : producers) th.join();
  {
    std::lock_guard<std::mutex> lock(m);
    // done is set under the lock so a consumer cannot check it and then miss the notify_all.
    done = true;
  }
  cv.notify_all();
  for (std::thread& th : consumers) th.join();
  ExpectWholePool(pool);
  PacketBufMan_Free(pool);
}

}  // namespace
