#include "platform/PlatEvent.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Event, TwoSetsBeforeAWaitGiveOneWakeThenATimeOut) {
  plat::Event ev;
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.WaitAndReset(0));
  EXPECT_FALSE(ev.WaitAndReset(10));
  EXPECT_FALSE(ev.IsSet());
}

TEST(Event, PlainWaitLeavesTheFlagSetAndResetClearsIt) {
  plat::Event ev;
  EXPECT_FALSE(ev.Wait(0));
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(plat::Event::kInfiniteMs));
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0));
}

TEST(Event, SetOnAnotherThreadWakesAnUnboundedWait) {
  plat::Event ev;
  std::thread poster([&] { ev.Set(); });
  EXPECT_TRUE(ev.WaitAndReset(plat::Event::kInfiniteMs));
  poster.join();
  EXPECT_FALSE(ev.IsSet());
}

TEST(Event, EverySetIsSeenByAWaiterThatLoopsWithoutTimeOut) {
  // The poster waits for each wake to be consumed (ack) before it posts again,
  // so a lost set would hang the waiter.
  plat::Event work;
  plat::Event ack;
  constexpr int kRounds = 2000;
  std::thread poster([&] {
    for (int i = 0; i < kRounds; ++i) {
      work.Set();
      ack.WaitAndReset(plat::Event::kInfiniteMs);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(work.WaitAndReset(plat::Event::kInfiniteMs));
    ack.Set();
  }
  poster.join();
}

TEST(Event, WaiterMayFreeTheEventAsSoonAsItsWaitReturns) {
  // A one-shot completion: the waiter owns the event and frees it once woken.
  // Set must not touch the event after the waiter can see the flag
  // (ThreadSanitizer reports the free racing with the wake-up otherwise).
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    auto* ev = new plat::Event();
    std::thread setter([ev] { ev->Set(); });
    ASSERT_TRUE(ev->WaitAndReset(plat::Event::kInfiniteMs));
    delete ev;
    setter.join();
  }
}

}  // namespace
