/*
 * Drives the network watch one tick at a time through a recording owner and checks, step by step,
 * the frame-drop level, the overload or free line, the send-block warning, and the intervals and
 * redundancy offsets the owner is asked for. ReadingOf turns each step's one-character code into
 * owner data before NetWatch_Tick runs, so a case is only strings and expected vectors. The same
 * table also runs with adaptation off, where only the warnings and the statistics readings go on.
 * Separate tests cover the adaptation switch, NetWatch_Reset, the log lines and the level tables.
 */
#include "transport/av/ZQNetWatch.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/LogCapture_test_helper.h"
#include "transport/av/ZQNetWatch_test_helper.h"

namespace {

// Levels and lines of `n` raises driven by one key-frame request per step
// from the start of a connection: a raise at every third step.
std::string ClimbLevels(int n) {
  // The level after step k is k/3 in integer division, so the third and sixth steps each raise one
  // level: for n = 2 the steps 1..6 give "001112".
  std::string s;
  for (int k = 1; k <= 3 * n; ++k) s += static_cast<char>('0' + k / 3);
  return s;
}
// Pairs with ClimbLevels: an overload line 'O' at each step k divisible by three, where the level
// rises, and '.' elsewhere; n = 2 gives "..O..O".
std::string ClimbLines(int n) {
  std::string s;
  for (int k = 1; k <= 3 * n; ++k) s += (k % 3 == 0) ? 'O' : '.';
  return s;
}

// One parameterised case in which every string holds one character per step, so steps, levels and
// lines must be the same length; the first test asserts this before driving.
struct WatchCase {
  std::string name;
  std::string steps;   // one code per step (see ReadingOf)
  std::string levels;  // the level after each step
  std::string lines;   // '.' no level line, 'O' overload raise, 'F' free lowering
  std::vector<int> intervals;  // what the owner was asked for, in order
  std::vector<int> offsets;    // redundancy offsets set, in order
  // The owner's answer to each interval request: with 0 the intervals are still recorded, but no
  // redundancy offset is set.
  int accept = 1;
};
// Lets gtest name a failing case by its name instead of dumping its fields.
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

// What Drive saw, one character per step, in the same encoding as WatchCase.
struct WatchRun {
  std::string levels;
  std::string lines;
  std::string sendBlocks;  // 'W' where the send-block warning was written
};

// Sets the owner's next reading before each NetWatch_Tick, so the hooks the tick calls see that
// step's data; the tick returns the level after the step, and r carries the line and the warning
// flag.
WatchRun Drive(T_NetWatchState* s, RecordingWatchOwner* owner, const std::string& steps) {
  WatchRun run;
  for (char code : steps) {
    owner->Next(ReadingOf(code));
    // Zeroed each step, so a tick that sets no field reports no line and no warning.
    T_NetWatchResult r{};
    const uint32_t level = NetWatch_Tick(s, &owner->Hooks(), &r);
    run.levels += static_cast<char>('0' + level);
    run.lines += r.line == kNetWatchLineOverload ? 'O' : r.line == kNetWatchLineFree ? 'F' : '.';
    run.sendBlocks += r.sendBlockLogged ? 'W' : '.';
  }
  return run;
}

// A warning is expected exactly on the steps that grow the send error count ('E' by one, 'n' by
// three), with or without statistics and whatever the adaptation switch.
std::string ExpectedSendBlocks(const std::string& steps) {
  std::string s;
  for (char code : steps) s += (code == 'E' || code == 'n') ? 'W' : '.';
  return s;
}

class WatchSequence : public ::testing::TestWithParam<WatchCase> {
 protected:
  // gtest builds a new fixture per test, so every case starts from a freshly initialised state and
  // a new owner.
  void SetUp() override { NetWatch_Init(&state); }
  T_NetWatchState state;
  RecordingWatchOwner owner;
};

TEST_P(WatchSequence, MovesTheLevelAndAsksTheOwnerInOrder) {
  const WatchCase& c = GetParam();
  ASSERT_EQ(c.steps.size(), c.levels.size());
  ASSERT_EQ(c.steps.size(), c.lines.size());
  owner.SetAccept(c.accept);
  const WatchRun run = Drive(&state, &owner, c.steps);
  EXPECT_EQ(c.levels, run.levels);
  EXPECT_EQ(c.lines, run.lines);
  EXPECT_EQ(ExpectedSendBlocks(c.steps), run.sendBlocks);
  EXPECT_EQ(c.intervals, owner.Intervals());
  EXPECT_EQ(c.offsets, owner.Offsets());
  // The statistics hook runs once per tick, also on steps where the owner has no statistics to
  // give.
  EXPECT_EQ(static_cast<int>(c.steps.size()), owner.StatisticsReadings());
}

TEST_P(WatchSequence, ChangesNothingWithAdaptationOff) {
  const WatchCase& c = GetParam();
  // Switched off before the first tick: the level stays 0 and no interval or offset is asked for,
  // yet the warnings still appear.
  NetWatch_SetAdaptation(&state, 0);
  const WatchRun run = Drive(&state, &owner, c.steps);
  EXPECT_EQ(Repeat('0', static_cast<int>(c.steps.size())), run.levels);
  EXPECT_EQ(Repeat('.', static_cast<int>(c.steps.size())), run.lines);
  EXPECT_EQ(ExpectedSendBlocks(c.steps), run.sendBlocks);
  EXPECT_TRUE(owner.Intervals().empty());
  EXPECT_TRUE(owner.Offsets().empty());
  // The readings go on: they restart the request counts.
  EXPECT_EQ(static_cast<int>(c.steps.size()), owner.StatisticsReadings());
}

// Worked example "CCEEEE": the send errors from step 3 on are overloads; the first raise comes at
// step 3 (interval 10 of level 1) and the next three steps later at step 6 (interval 7 of level
// 2). Lowering asks for the interval of the new, lower level, so going from 3 to 2 asks for 7, and
// in the last case going from 1 to 0 asks for 0 with offset 0.
const WatchCase kCases[] = {
    {"SendErrorsAtStepsThreeToFiveRaiseAtThreeAndAgainAtSix", "CCEEEE", "001112", "..O..O", {10, 7}, {0, 0}},
    {"ALoneOverloadAtStepTenArmsTheOneAtStepFourteen", Repeat('C', 9) + "ICCCI", Repeat('0', 13) + "1",
     Repeat('.', 13) + "O", {10}, {0}},
    {"OverloadsFiveStepsApartRaise", Repeat('C', 9) + "I" + Repeat('C', 4) + "I", Repeat('0', 14) + "1",
     Repeat('.', 14) + "O", {10}, {0}},
    {"ALoneOverloadAtStepFiveRaises", "CCCCI", "00001", "....O", {10}, {0}},
    {"ALoneOverloadAtStepSixRaisesNothing", "CCCCCI", "000000", "......", {}, {}},
    {"NoRaiseBeforeStepThree", "II", "00", "..", {}, {}},
    {"OverloadsSixStepsApartRaiseNothing", Repeat('C', 9) + "I" + Repeat('C', 5) + "I", Repeat('0', 16),
     Repeat('.', 16), {}, {}},
    {"FiveCalmStepsLowerLevelThreeToTwo", Repeat('I', 9) + "CCCCC", ClimbLevels(3) + "33332",
     ClimbLines(3) + "....F", {10, 7, 6, 7}, {0, 0, 0, 0}},
    {"ARetransmissionRequestStartsTheCalmCountAgain", Repeat('I', 9) + "CCCCRCCCCC",
     ClimbLevels(3) + Repeat('3', 9) + "2", ClimbLines(3) + Repeat('.', 9) + "F", {10, 7, 6, 7}, {0, 0, 0, 0}},
    {"AnRttOf600MsStartsTheCalmCountAgain", Repeat('I', 9) + "CCCCTCCCCC", ClimbLevels(3) + Repeat('3', 9) + "2",
     ClimbLines(3) + Repeat('.', 9) + "F", {10, 7, 6, 7}, {0, 0, 0, 0}},
    {"AnOverloadTooSoonToRaiseStillStartsTheCalmCountAgain", Repeat('I', 9) + "CICCCCC",
     ClimbLevels(3) + Repeat('3', 6) + "2", ClimbLines(3) + Repeat('.', 6) + "F", {10, 7, 6, 7}, {0, 0, 0, 0}},
    {"StepsWithoutStatisticsCountNeitherWay", Repeat('I', 9) + "CCCCNNC", ClimbLevels(3) + Repeat('3', 6) + "2",
     ClimbLines(3) + Repeat('.', 6) + "F", {10, 7, 6, 7}, {0, 0, 0, 0}},
    {"ALostSendWithoutStatisticsIsNoOverload", "CCnCCCI", Repeat('0', 7), Repeat('.', 7), {}, {}},
    {"NoStatisticsAtAllMovesNothing", "NNNnnnNNN", Repeat('0', 9), Repeat('.', 9), {}, {}},
    {"LevelSevenHoldsUnderFurtherOverloadAndCallsNothingMore", Repeat('I', 27), ClimbLevels(7) + Repeat('7', 6),
     ClimbLines(7) + Repeat('.', 6), {10, 7, 6, 5, 4, 3, 2}, {0, 0, 0, 10, 15, 20, 25}},
    {"RaisingToFourAsksForFiveWithOffsetTenAndLoweringToThreeForSixWithOffsetZero",
     Repeat('I', 12) + "CCCCC", ClimbLevels(4) + "44443", ClimbLines(4) + "....F", {10, 7, 6, 5, 6},
     {0, 0, 0, 10, 0}},
    {"ARefusedIntervalMovesTheLevelButSetsNoOffset", Repeat('I', 12) + "CCCCC", ClimbLevels(4) + "44443",
     ClimbLines(4) + "....F", {10, 7, 6, 5, 6}, {}, 0},
    {"CalmAtLevelZeroLowersNothing", Repeat('C', 12), Repeat('0', 12), Repeat('.', 12), {}, {}},
    {"LowersOneLevelPerFiveCalmSteps", Repeat('I', 6) + Repeat('C', 10), ClimbLevels(2) + "2222111110",
     ClimbLines(2) + "....F....F", {10, 7, 10, 0}, {0, 0, 0, 0}},
};

// The case name becomes the test name, so names must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(Steps, WatchSequence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WatchCase>& info) { return info.param.name; });

// Nine key-frame requests climb to level 3, and four calm steps then count toward lowering. While
// adaptation is off, neither calm nor overload steps change anything, and the count of four
// survives, so one calm step after switching back on lowers to 2.
TEST(NetWatch, TurningAdaptationOffFreezesTheLevelAndTheCalmCount) {
  T_NetWatchState s;
  NetWatch_Init(&s);
  RecordingWatchOwner owner;
  Drive(&s, &owner, Repeat('I', 9));
  ASSERT_EQ(3u, s.dropLevel.load());
  Drive(&s, &owner, "CCCC");
  NetWatch_SetAdaptation(&s, 0);
  EXPECT_EQ(Repeat('3', 10), Drive(&s, &owner, Repeat('C', 5) + Repeat('I', 5)).levels);
  NetWatch_SetAdaptation(&s, 1);
  // Four calm steps were counted before the switch went off; one more lowers.
  EXPECT_EQ("2", Drive(&s, &owner, "C").levels);
  // Only the three raises and the one lowering reached the owner; nothing was asked while the
  // switch was off.
  EXPECT_EQ((std::vector<int>{10, 7, 6, 7}), owner.Intervals());
}

// Reset clears the level, the step counter and the previous error count but leaves adaptation as
// it was set. Once the switch is back on, the step counter starts again, so the third key-frame
// request raises, as on a fresh connection.
TEST(NetWatch, ANewConnectionStartsFromLevelZeroButKeepsTheSwitch) {
  T_NetWatchState s;
  NetWatch_Init(&s);
  RecordingWatchOwner owner;
  Drive(&s, &owner, Repeat('I', 9) + "E");
  NetWatch_SetAdaptation(&s, 0);
  NetWatch_Reset(&s);
  EXPECT_EQ(0u, s.dropLevel.load());
  EXPECT_EQ(0u, s.step);
  EXPECT_EQ(0u, s.adaptation.load());
  EXPECT_EQ(0u, s.previousErrors);
  NetWatch_SetAdaptation(&s, 1);
  EXPECT_EQ("001", Drive(&s, &owner, "III").levels);
}

// "CCEEEE", then five calm steps and an 'n': the five error steps give five warnings, the two
// raises go from 0 to 10 and from 10 to 7, and the fifth calm step lowers from level 2, moving the
// interval from 7 back to 10.
TEST(NetWatch, WritesTheSendBlockWarningAndTheIntervalsOfBothLevels) {
  LogCapture log;
  T_NetWatchState s;
  NetWatch_Init(&s);
  RecordingWatchOwner owner;
  Drive(&s, &owner, "CCEEEE" + Repeat('C', 5) + "n");
  log.Settle();
  EXPECT_EQ(5, log.Count("Current Network Local Send Block found!"));
  EXPECT_EQ(1, log.Count("Current Network overload found, change frame drop interval from:0 to 10!"));
  EXPECT_EQ(1, log.Count("Current Network overload found, change frame drop interval from:10 to 7!"));
  EXPECT_EQ(1, log.Count("Current Network free found, change frame drop interval from:7 to 10!"));
}

// The index is the level: level 0 drops nothing with interval 0, intervals shrink from 10 to 2 as
// the levels rise, and redundancy offsets start at level 4.
TEST(NetWatch, TablesNameTheIntervalAndTheOffsetOfEveryLevel) {
  const int intervals[] = {0, 10, 7, 6, 5, 4, 3, 2};
  const int offsets[] = {0, 0, 0, 0, 10, 15, 20, 25};
  for (uint32_t level = 0; level < kDropLevelCount; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(intervals[level], kFrameDropIntervals[level]);
    EXPECT_EQ(offsets[level], kDropRedundancyOffsets[level]);
  }
}

}  // namespace
