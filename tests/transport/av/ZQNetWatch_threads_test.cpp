/*
 * Runs the watch on its own thread through CZQNetWatchThread and the recording owner. It checks
 * that ticks come at the set period, that a second Start is refused, that Stop returns without
 * waiting out the period, and that destruction stops a running thread.
 */
#include "transport/av/ZQNetWatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/av/ZQNetWatch_test_helper.h"

namespace {

TEST(NetWatchThread, TicksOncePerPeriodAndRaisesOnGrowingSendErrors) {
  RecordingWatchOwner owner;
  owner.SetErrorsGrowEveryStep(true);
  T_NetWatchState state;
  NetWatch_Init(&state);
  // Start resets this, so the expected intervals below begin from level 0 (interval 10), not from
  // level 5.
  state.dropLevel = 5;  // Start begins a new connection
  CZQNetWatchThread watch;
  watch.SetPeriodMs(1);
  ASSERT_EQ(1, watch.Start(&state, owner.Hooks()));
  EXPECT_EQ(0, watch.Start(&state, owner.Hooks()));
  // A failed send at every step: a raise every third step from step 3 on.
  ASSERT_TRUE(owner.WaitForErrorReadings(7));
  watch.Stop();
  EXPECT_FALSE(watch.IsRunning());
  const int steps = owner.ErrorReadings();
  // Each tick read both the statistics and the error count.
  EXPECT_EQ(steps, owner.StatisticsReadings());
  std::vector<int> expected;
  // One raise at each third step, capped at step 21, where level 7 is reached; if 7 steps ran, k =
  // 3 and 6 give {10, 7}.
  for (int k = 3; k <= steps && k <= 21; k += 3) expected.push_back(kFrameDropIntervals[k / 3]);
  EXPECT_EQ(expected, owner.Intervals());
}

TEST(NetWatchThread, StopEndsTheThreadWithoutWaitingForThePeriod) {
  RecordingWatchOwner owner;
  T_NetWatchState state;
  NetWatch_Init(&state);
  CZQNetWatchThread watch;  // the six-second period
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(1, watch.Start(&state, owner.Hooks()));
    watch.Stop();
  }
  // No reading at all: the default period had not elapsed before each Stop, and the same object
  // restarted three times.
  EXPECT_EQ(0, owner.ErrorReadings());
}

TEST(NetWatchThread, AZeroPeriodIsRefusedAndDestructionStopsARunningThread) {
  RecordingWatchOwner owner;
  T_NetWatchState state;
  NetWatch_Init(&state);
  {
    CZQNetWatchThread watch;
    watch.SetPeriodMs(1);
    watch.SetPeriodMs(0);  // keeps 1 ms
    ASSERT_EQ(1, watch.Start(&state, owner.Hooks()));
    ASSERT_TRUE(owner.WaitForErrorReadings(3));
  }
  // Leaving the scope destroyed the running watch; the two counts read afterwards must agree.
  const int after = owner.ErrorReadings();
  EXPECT_EQ(after, owner.StatisticsReadings());
}

}  // namespace
