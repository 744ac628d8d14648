#include "platform/PlatSpinMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/PlatTime.h"

namespace {

TEST(SpinMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  plat::SpinMutex mutex;
  mutex.lock();
  bool took = true;
  std::thread([&] { took = mutex.try_lock(); }).join();
  EXPECT_FALSE(took);
  mutex.unlock();
  std::thread([&] {
    took = mutex.try_lock();
    if (took) mutex.unlock();
  }).join();
  EXPECT_TRUE(took);
}

// Holders that sometimes keep the lock for a millisecond make the waiters
// give up spinning and sleep in the kernel; every sleeper must be woken, and
// every increment must stay whole. A waiter nobody wakes shows as a failed
// bounded wait rather than a hang.
TEST(SpinMutex, WakesEverySleepingWaiterAndKeepsConcurrentIncrementsWhole) {
  struct Shared {
    plat::SpinMutex mutex;
    int64_t counter = 0;  // guarded by mutex
    std::atomic<int> finished{0};
  };
  // Shared with the workers, so a worker left asleep by a fault can be
  // abandoned without touching a dead stack frame.
  const auto shared = std::make_shared<Shared>();
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  constexpr int kLongHoldEvery = 500;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([shared] {
      for (int i = 0; i < kRounds; ++i) {
        shared->mutex.lock();
        // Read, wait a little, write: two threads inside at once lose a count.
        const int64_t seen = shared->counter;
        for (volatile int k = 0; k < 100; k = k + 1) {
        }
        shared->counter = seen + 1;
        if (i % kLongHoldEvery == 0) plat::SleepMs(1);
        shared->mutex.unlock();
      }
      shared->finished.fetch_add(1);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shared->finished.load() < kThreads && std::chrono::steady_clock::now() < deadline) plat::SleepMs(1);
  if (shared->finished.load() < kThreads) {
    for (std::thread& w : workers) w.detach();
    FAIL() << "a waiter was never woken";
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(shared->counter, int64_t{kThreads} * kRounds);
}

}  // namespace
