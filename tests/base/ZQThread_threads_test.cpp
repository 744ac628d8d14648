// Locks, threads and events across real threads.
#include "base/ZQThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(ZQLocks, ScopeGuardsOnTheOwningThreadNestWithoutDeadlock) {
  ZQSection* section = ZQ_CreateMutex();
  int value = 0;
  {
    CZQMutex outer(section);
    {
      CZQMutex inner(section);
      value = 1;
    }
    // Still held by the outer guard: another thread cannot take it.
    std::thread probe([&] {
      const bool took = section->TryEnter();
      if (took) section->Leave();
      EXPECT_FALSE(took);
    });
    probe.join();
  }
  std::thread probe([&] {
    const bool took = section->TryEnter();
    if (took) section->Leave();
    EXPECT_TRUE(took);
  });
  probe.join();
  EXPECT_EQ(value, 1);
  ZQ_DestroyMutex(section);
}

TEST(ZQLocks, OwningLockIsReentrantOnItsOwnerThread) {
  CZQMutexX lock;
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.Unlock());
  EXPECT_TRUE(lock.Unlock());
}

TEST(ZQLocks, OwningLockDestructorWaitsForTheHolderToLeave) {
  auto* lock = new CZQMutexX();
  std::atomic<bool> held{false};
  std::atomic<bool> left{false};
  std::thread holder([&] {
    lock->Lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    left = true;
    lock->Unlock();
  });
  while (!held) std::this_thread::yield();
  delete lock;  // must block until the holder has left
  EXPECT_TRUE(left);
  holder.join();
}

TEST(ZQLocks, OwningLockSerialisesConcurrentWriters) {
  CZQMutexX lock;
  int64_t counter = 0;  // guarded by lock
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::thread workers[kThreads];
  for (auto& w : workers) {
    w = std::thread([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.Lock();
        ++counter;
        lock.Unlock();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

}  // namespace
