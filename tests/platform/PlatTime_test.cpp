/*
 * Checks the platform millisecond tick and the wall clock. The fixture shifts the tick with
 * SetTickOffsetMs so a test can watch it cross 2^31 and 2^32 during a 20 ms sleep, and TearDown
 * sets the offset back to zero so no shift reaches a later test. The wall-clock test compares
 * WallTimeMs with the C library's time().
 */
#include "platform/PlatTime.h"

#include <gtest/gtest.h>

namespace {

class TickOffset : public ::testing::Test {
 protected:
  void TearDown() override { plat::SetTickOffsetMs(0); }
};

TEST_F(TickOffset, TickWrapsLikeAThirtyTwoBitCounter) {
  // The offset is taken from the current tick, so the shifted tick lands about 5 below 0xFFFFFFFF.
  // The check against 0xFFFFFFF0 leaves 10 ms for the tick to move between the two reads.
  const uint32_t base = plat::TickMs();
  // Place the tick just below 2^32, then watch it pass zero.
  plat::SetTickOffsetMs(0xFFFFFFFFu - base - 5);
  const uint32_t before = plat::TickMs();
  EXPECT_GE(before, 0xFFFFFFF0u);
  plat::SleepMs(20);
  const uint32_t after = plat::TickMs();
  EXPECT_LT(after, 1000u);
  // The unsigned subtraction wraps. For example, before = 0xFFFFFFFA and after = 15 give 21, which
  // meets the 20 ms slept.
  EXPECT_GE(static_cast<uint32_t>(after - before), 20u);
}

TEST_F(TickOffset, TickCrossesTwoToTheThirtyFirst) {
  const uint32_t base = plat::TickMs();
  // The same placement, 5 ms below 2^31, so that the sleep carries the tick across the sign bit of
  // a 32-bit value.
  plat::SetTickOffsetMs(0x7FFFFFFFu - base - 5);
  const uint32_t before = plat::TickMs();
  plat::SleepMs(20);
  const uint32_t after = plat::TickMs();
  EXPECT_LT(before, 0x80000000u);
  EXPECT_GE(after, 0x80000000u);
  EXPECT_GE(static_cast<uint32_t>(after - before), 20u);
}

TEST(WallClock, AgreesWithTheCLibraryToTheSecond) {
  const int64_t ms = plat::WallTimeMs();
  const int64_t s = static_cast<int64_t>(time(nullptr));
  // Dividing by 1000 truncates to whole seconds. A tolerance of one second covers a second
  // boundary falling between the two reads.
  EXPECT_LE(std::llabs(ms / 1000 - s), 1);
}

}  // namespace
