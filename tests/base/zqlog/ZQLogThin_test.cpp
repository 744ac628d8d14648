/*
 * Tests the log-thinning gate: ZQLogThin_Take writes the first occurrence, then at most one per
 * kLogThinIntervalMs. Each written occurrence reports how many were left out since the last
 * written line. A table of tick sequences drives the parameterised test, and each step checks the
 * gate's answer. Further tests cover ZQLogThin_Reset and a flood through ZQ_LOGF_THINNED with the
 * log captured.
 */
#include "base/zqlog/ZQLogThin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"

namespace {

// One occurrence at a tick, and what the gate must answer.
struct Step {
  // Millisecond tick handed to ZQLogThin_Take; unsigned, so sums past 0xFFFFFFFF wrap.
  uint32_t nowMs;
  bool write;
  uint32_t leftOut;  // checked when written
};

struct ThinCase {
  std::string name;
  std::vector<Step> steps;
};

class LogThinClock : public ::testing::TestWithParam<ThinCase> {};

TEST_P(LogThinClock, WritesTheFirstThenOnePerIntervalWithTheCountLeftOut) {
  ZQLogThin thin;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    SCOPED_TRACE(i);
    // Preset to a value no step expects, so a written occurrence that fails to set the count is
    // caught.
    uint32_t leftOut = 12345;
    EXPECT_EQ(s.write, ZQLogThin_Take(&thin, s.nowMs, &leftOut));
    if (s.write) {
      EXPECT_EQ(s.leftOut, leftOut);
    }
  }
}

constexpr uint32_t kI = kLogThinIntervalMs;

// Worked case: written at 100, left out at 100, 600 and 100+kI-1, so the line at 100+kI reports 3.
// The wrap row expects the interval measured across the wrap: 0xFFFFFF00+kI wraps past zero yet
// still writes, counting the two between.
INSTANTIATE_TEST_SUITE_P(
    Table, LogThinClock,
    ::testing::Values(ThinCase{"FirstOccurrenceIsWrittenWithNothingLeftOut", {{5000, true, 0}}},
                      ThinCase{"FirstOccurrenceAtTickZeroStartsTheInterval",
                               {{0, true, 0}, {1, false, 0}, {kI - 1, false, 0}, {kI, true, 2}}},
                      ThinCase{"OccurrencesWithinTheIntervalAreLeftOutAndCountedOnTheNextLine",
                               {{100, true, 0},
                                {100, false, 0},
                                {600, false, 0},
                                {100 + kI - 1, false, 0},
                                {100 + kI, true, 3},
                                {100 + kI + 1, false, 0},
                                {100 + 3 * kI, true, 1}}},
                      ThinCase{"AQuietSpellWritesTheNextOneAtOnceWithNothingLeftOut",
                               {{100, true, 0}, {100 + 50 * kI, true, 0}, {100 + 50 * kI + 1, false, 0}}},
                      ThinCase{"TheTickWrapsBetweenTwoLines",
                               {{0xFFFFFF00u, true, 0},
                                {0xFFFFFFFFu, false, 0},
                                {0x00000010u, false, 0},
                                {0xFFFFFF00u + kI, true, 2},
                                {0xFFFFFF00u + kI + 5, false, 0}}},
                      ThinCase{"ATickThatStandsStillWritesOnlyTheFirst",
                               {{7, true, 0}, {7, false, 0}, {7, false, 0}, {7, false, 0}}}),
    [](const ::testing::TestParamInfo<ThinCase>& info) { return info.param.name; });

TEST(LogThin, ResetWritesTheNextOccurrenceAndForgetsTheCount) {
  ZQLogThin thin;
  uint32_t leftOut = 0;
  EXPECT_TRUE(ZQLogThin_Take(&thin, 10, &leftOut));
  EXPECT_FALSE(ZQLogThin_Take(&thin, 11, &leftOut));
  ZQLogThin_Reset(&thin);
  leftOut = 99;
  // Reset makes the gate treat the next tick as a first occurrence, even one millisecond later.
  EXPECT_TRUE(ZQLogThin_Take(&thin, 12, &leftOut));
  EXPECT_EQ(0u, leftOut);
}

TEST(LogThin, AFloodOfTenThousandPerSecondWritesOneLinePerSecondCarryingTheCount) {
  LogCapture log;
  ZQLogThin thin;
  // 50,000 occurrences over five simulated seconds, ten per millisecond.
  for (uint32_t i = 0; i < 50000; ++i) {
    // i / 10 advances the tick one millisecond per ten occurrences, so each simulated second holds
    // 10,000.
    ZQ_LOGF_THINNED(LOG_WARN, &thin, 1000 + i / 10, "Thinned flood line %d", 7);
  }
  EXPECT_EQ(5, log.FinalCount("Thinned flood line 7"));
  // The first line alone, then four lines each standing for a second's
  // 10,000 occurrences: 9,999 left out each time.
  EXPECT_EQ(4, log.FinalCount("Thinned flood line 7 [9999 like it left out]"));
}

}  // namespace
