/*
 * Exercises the platform waitable objects through WaitForAny, which returns the index of a
 * signalled object in the array, kWaitTimeout, or kWaitFailed. Timers are armed with Set(first,
 * period) in the units the comment on the first Set call gives, where 10000 is 1 ms. The tests
 * show that reporting a timer consumes its expiry, while an event stays signalled until Reset.
 * When several objects are ready, the earlier array entry is reported. One test sets the event
 * from a second thread during an unbounded wait.
 */
#include "platform/PlatWaitable.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A bound long enough for a loaded machine. A timeout within it means the object never fired.
constexpr uint32_t kGenerousMs = 2000;

TEST(WaitTimer, TimerArmedWithAZeroPeriodStillRepeats) {
  plat::WaitTimer timer;
  ASSERT_TRUE(timer.Create());
  ASSERT_TRUE(timer.Set(10000, 0));  // first after 1 ms, then "every 0 ms"
  plat::Waitable* objects[1] = {&timer};
  // Three successful waits in a row pass only if a zero period still re-arms the timer.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plat::WaitForAny(objects, 1, kGenerousMs), 0);
  }
}

TEST(WaitTimer, WaitThatReportsTheTimerConsumesItsExpiry) {
  plat::WaitTimer timer;
  ASSERT_TRUE(timer.Create());
  ASSERT_TRUE(timer.Set(10000, 60000));
  plat::Waitable* objects[1] = {&timer};
  EXPECT_EQ(plat::WaitForAny(objects, 1, kGenerousMs), 0);
  // A zero timeout only polls. The reported expiry is gone and the next period has not ended, so
  // the poll times out.
  EXPECT_EQ(plat::WaitForAny(objects, 1, 0), plat::kWaitTimeout);
  timer.Cancel();
}

TEST(WaitEvent, StaysSignalledUntilReset) {
  plat::WaitEvent ev;
  ASSERT_TRUE(ev.Create());
  plat::Waitable* objects[1] = {&ev};
  EXPECT_EQ(plat::WaitForAny(objects, 1, 0), plat::kWaitTimeout);
  ev.Set();
  EXPECT_EQ(plat::WaitForAny(objects, 1, 0), 0);
  EXPECT_EQ(plat::WaitForAny(objects, 1, 0), 0);
  EXPECT_TRUE(ev.IsSet());
  ev.Reset();
  EXPECT_FALSE(ev.IsSet());
  EXPECT_EQ(plat::WaitForAny(objects, 1, 0), plat::kWaitTimeout);
}

TEST(WaitForAny, FirstObjectWinsWhenSeveralAreSignalled) {
  plat::WaitEvent stop;
  plat::WaitTimer timer;
  ASSERT_TRUE(stop.Create());
  ASSERT_TRUE(timer.Create());
  ASSERT_TRUE(timer.Set(10000, 60000));
  plat::Waitable* timerOnly[1] = {&timer};
  // Sleeping past the 1 ms first expiry makes both objects ready before the wait, so index 0 comes
  // from array order, not from timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the timer is due by now
  stop.Set();
  plat::Waitable* objects[2] = {&stop, &timer};
  EXPECT_EQ(plat::WaitForAny(objects, 2, kGenerousMs), 0);
  // The event's win left the timer's expiry pending.
  EXPECT_EQ(plat::WaitForAny(timerOnly, 1, kGenerousMs), 0);
}

TEST(WaitForAny, SetOnAnotherThreadWakesAnUnboundedWait) {
  plat::WaitEvent stop;
  plat::WaitTimer idle;
  ASSERT_TRUE(stop.Create());
  ASSERT_TRUE(idle.Create());  // never armed
  plat::Waitable* objects[2] = {&stop, &idle};
  // The thread may set the event before or after the wait begins; either way the wait must return
  // 0.
  std::thread setter([&] { stop.Set(); });
  EXPECT_EQ(plat::WaitForAny(objects, 2, plat::kWaitInfinite), 0);
  setter.join();
}

TEST(WaitForAny, ObjectWithoutDescriptorFailsTheWait) {
  plat::WaitEvent never;
  plat::Waitable* objects[1] = {&never};
  // An event that was never created has no descriptor, and the wait fails. A count of zero fails
  // as well.
  EXPECT_EQ(plat::WaitForAny(objects, 1, 0), plat::kWaitFailed);
  EXPECT_EQ(plat::WaitForAny(objects, 0, 0), plat::kWaitFailed);
}

}  // namespace
