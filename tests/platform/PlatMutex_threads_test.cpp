/*
 * Tests plat::CriticalSection for recursive ownership and mutual exclusion. OtherThreadCanTake
 * probes the lock from a fresh thread and leaves at once if it got in, so the probe never changes
 * who holds it.
 */
#include "platform/PlatMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Whether another thread could take the lock right now.
bool OtherThreadCanTake(plat::CriticalSection& cs) {
  bool took = false;
  std::thread t([&] {
    took = cs.TryEnter();
    if (took) cs.Leave();
  });
  t.join();
  return took;
}

TEST(CriticalSection, OwningThreadEntersAgainAndStaysOwnerUntilEveryEnterIsLeft) {
  plat::CriticalSection cs;
  cs.Enter();
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  cs.Leave();
  // Three enters against two leaves leaves the owner one level deep, so another thread is still
  // refused.
  EXPECT_FALSE(OtherThreadCanTake(cs));
  cs.Leave();
  EXPECT_TRUE(OtherThreadCanTake(cs));
}

TEST(CriticalSection, KeepsConcurrentIncrementsWhole) {
  plat::CriticalSection cs;
  int64_t counter = 0;  // guarded by cs
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::thread workers[kThreads];
  for (auto& w : workers) {
    w = std::thread([&] {
      for (int i = 0; i < kRounds; ++i) {
        cs.Enter();
        ++counter;
        cs.Leave();
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

}  // namespace
