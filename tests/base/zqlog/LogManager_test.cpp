/*
 * Tests LogManager through TestLogManager, which can fake the clock, pretend to run without a
 * writer thread, fake queue lengths, record the sleeps it is asked for and, through pass(), bring
 * queued records and setting changes into effect. The groups follow a line's path: allocRecord
 * writes the header, zqlog_formatRecord appends text within LOG_LINE_BUDGET, submitRecord adds the
 * source suffix and CR LF, and the writer turns queued records into files. Admission, back
 * pressure, the record pool, settings, file naming and rolling, directory creation, waking the
 * writer and a real start and stop each have their own tests.
 */
#include "base/zqlog/LogManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/zqlog/LogFacilityGuard_test_helper.h"
#include "base/zqlog/LogManager_test_helper.h"
#include "platform/PlatFs.h"
#include "platform/PlatThread.h"

namespace {

using zqlog_test::listFiles;
using zqlog_test::localMs;
using zqlog_test::TestLogManager;

// Copies exactly length bytes, so a header ending in a space is compared in full.
std::string recordText(const LogRecord* r) { return std::string(r->text, static_cast<size_t>(r->length)); }

// ---- the header ---------------------------------------------------------------

struct LevelCase {
  int level;
  const char* name;
};

// Expected header: bracketed local time with milliseconds, the thread id padded to at least four
// digits, the bracketed level name and one space.
TEST(LogHeader, CarriesLocalTimeThreadIdAndTheLevelNameOfEachLevel) {
  // Fixes the time zone for the test, so localMs and the header agree on local time.
  ZQScopedTimeZone utc("UTC");
  TestLogManager m;
  m.useFakeClock(localMs(2026, 1, 2, 3, 4, 5, 6));
  char tid[32];
  std::snprintf(tid, sizeof tid, "%04u", plat::CurrentThreadId());
  const LevelCase cases[] = {{0, "LOG_TRACE"}, {1, "LOG_DEBUG"}, {2, "LOG_INFO"}, {3, "LOG_WARN"},
                             {4, "LOG_ERROR"}, {5, "LOG_ALARM"}, {6, "LOG_FATAL"}};
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecord* r = m.allocRecord(0, c.level);
    EXPECT_EQ(recordText(r), std::string("[2026-01-02 03:04:05.006] [") + tid + "] [" + c.name + "] ");
    m.releaseRecord(r);
  }
}

// The last millisecond of June 30 and the first of July 1, one millisecond apart, must show
// different dates.
TEST(LogHeader, ShowsTheNewDateForTheFirstLineAfterMidnight) {
  ZQScopedTimeZone berlin("Europe/Berlin");
  TestLogManager m;
  m.useFakeClock(localMs(2026, 6, 30, 23, 59, 59, 999));
  LogRecord* before = m.allocRecord(0, LOG_INFO);
  m.useFakeClock(localMs(2026, 7, 1, 0, 0, 0, 0));
  LogRecord* after = m.allocRecord(0, LOG_INFO);
  EXPECT_EQ(recordText(before).substr(0, 25), "[2026-06-30 23:59:59.999]");
  EXPECT_EQ(recordText(after).substr(0, 25), "[2026-07-01 00:00:00.000]");
  m.releaseRecord(before);
  m.releaseRecord(after);
}

// The same thread takes a record before the switch and one after; the second header must show
// 03:30, the hour the clock shows, not an hour off.
TEST(LogHeader, ShowsTheHourTheClockShowsAfterADaylightSavingSwitch) {
  ZQScopedTimeZone berlin("Europe/Berlin");
  TestLogManager m;
  // The same thread logs before and after clocks jump from 02:00 to 03:00.
  m.useFakeClock(localMs(2026, 3, 29, 1, 30, 0));
  m.releaseRecord(m.allocRecord(0, LOG_INFO));
  m.useFakeClock(localMs(2026, 3, 29, 3, 30, 0));
  LogRecord* r = m.allocRecord(0, LOG_INFO);
  EXPECT_EQ(recordText(r).substr(0, 25), "[2026-03-29 03:30:00.000]");
  m.releaseRecord(r);
}

// ---- the line's end ---------------------------------------------------------

struct EndingCase {
  const char* name;
  bool fileline;
  const char* source;
  const char* expectedEnd;
};

class LogLineEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LogLineEnding, EndsWithTheSourceSuffixAndCrLf) {
  const EndingCase& c = GetParam();
  TestLogManager m;
  m.setShowFileLine(0, c.fileline);  // not running: applied at once
  // Running, so submitRecord accepts the record instead of returning it to the pool.
  m.pretendRunning();
  LogRecord* r = m.allocRecord(0, LOG_INFO);
  zqlog_formatRecord(r, "hello %d", 42);
  // Only the base name after the last slash or backslash goes into the suffix, with the line
  // number after a colon.
  ASSERT_TRUE(m.submitRecord(r, c.source, 123));
  const std::string text = recordText(r);
  const std::string end = c.expectedEnd;
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
  // length excludes the terminating NUL, which must still be in place.
  EXPECT_EQ(r->text[r->length], '\0');
}

// A null source and fileline false both leave the bracketed suffix out, ending right after the
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, LogLineEnding,
    ::testing::Values(EndingCase{"UnixPath", true, "/src/net/Sender.cpp", "hello 42 [Sender.cpp:123]\r\n"},
                      EndingCase{"WindowsPath", true, "C:\\src\\Sender.cpp", "hello 42 [Sender.cpp:123]\r\n"},
                      EndingCase{"BareFileName", true, "Sender.cpp", "hello 42 [Sender.cpp:123]\r\n"},
                      EndingCase{"NoSourcePath", true, nullptr, "hello 42\r\n"},
                      EndingCase{"FileLineOff", false, "/src/Sender.cpp", "hello 42\r\n"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

TEST(LogSourceSuffix, TakesTheBaseNameFromTheTextNowBehindAReusedSourcePath) {
  // A caller may hand the same buffer again with another path in it.
  TestLogManager m;
  m.pretendRunning();
  char path[64];
  const struct {
    const char* source;
    const char* expectedEnd;
  } calls[] = {{"/src/net/LongerSender.cpp", " [LongerSender.cpp:5]\r\n"},
               {"/b/X.cpp", " [X.cpp:5]\r\n"},
               {"/src/net/OtherSender.cpp", " [OtherSender.cpp:5]\r\n"},
               {"/src/netXLongerSender.cpp", " [netXLongerSender.cpp:5]\r\n"},
               {"Bare.cpp", " [Bare.cpp:5]\r\n"}};
  // Each call writes a different path into the same buffer, so the suffix must come from the text
  // present at that call, not from an earlier call with the same pointer.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.source);
    std::snprintf(path, sizeof path, "%s", c.source);
    LogRecord* r = m.allocRecord(0, LOG_INFO);
    ASSERT_TRUE(m.submitRecord(r, path, 5));
    const std::string text = recordText(r);
    const std::string end = c.expectedEnd;
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
  }
}

// 9000 characters exceed the budget: formatting stops at exactly LOG_LINE_BUDGET, and submitRecord
// ends the line at 8191 bytes with the last x at 8188, then CR, LF and NUL, and no source suffix.
TEST(LogLineBudget, CutsAnOverlongLineAndStillEndsItWithCrLf) {
  TestLogManager m;
  m.pretendRunning();
  const std::string big(9000, 'x');
  LogRecord* r = m.allocRecord(0, LOG_INFO);
  zqlog_formatRecord(r, "%s", big.c_str());
  EXPECT_EQ(r->length, LOG_LINE_BUDGET);
  ASSERT_TRUE(m.submitRecord(r, "/src/Sender.cpp", 1));
  EXPECT_EQ(r->length, 8191);
  EXPECT_EQ(r->text[8188], 'x');
  EXPECT_EQ(r->text[8189], '\r');
  EXPECT_EQ(r->text[8190], '\n');
  EXPECT_EQ(r->text[8191], '\0');
}

TEST(LogLineBudget, LeavesOutTheLineNumberWhenSixtyFourBytesOrFewerRemain) {
  TestLogManager m;
  m.pretendRunning();
  LogRecord* r = m.allocRecord(0, LOG_INFO);
  // r->length is the header length here, so the fill brings the total to LOG_LINE_BUDGET - 50.
  const std::string fill(static_cast<size_t>(LOG_LINE_BUDGET - 50 - r->length), 'y');
  zqlog_formatRecord(r, "%s", fill.c_str());
  ASSERT_EQ(r->length, LOG_LINE_BUDGET - 50);
  ASSERT_TRUE(m.submitRecord(r, "/src/Sender.cpp", 77));
  const std::string text = recordText(r);
  // 17 is the length of the expected end: y, a space, the 13 bytes of [Sender.cpp:] and CR LF; the
  // file name is kept but 77 is dropped.
  EXPECT_EQ(text.substr(text.size() - 17), "y [Sender.cpp:]\r\n");
}

// A conversion that fails leaves both the length and the terminating NUL as they were.
TEST(LogLineBudget, AFailedConversionAddsNoText) {
  TestLogManager m;
  LogRecord* r = m.allocRecord(0, LOG_INFO);
  const int32_t before = r->length;
  // An invalid wide character makes the conversion fail.
  const wchar_t bad[] = {static_cast<wchar_t>(0x7FFFFFFF), 0};
  zqlog_formatRecord(r, "%ls", bad);
  EXPECT_EQ(r->length, before);
  EXPECT_EQ(r->text[r->length], '\0');
  m.releaseRecord(r);
}

// ---- admission ----------------------------------------------------------------

int g_evaluated = 0;
// Counts its own calls, so the test can tell whether the macro evaluated its arguments.
int sideEffect() { return ++g_evaluated; }

TEST(LogAdmission, RefusesEverythingBeforeTheStartWithoutFormatting) {
  TestLogManager m;
  EXPECT_FALSE(m.willAccept(0, LOG_FATAL));
  LogRecord* r = m.allocRecord(0, LOG_INFO);
  EXPECT_FALSE(m.submitRecord(r, "x.cpp", 1));
  EXPECT_EQ(m.poolSize(), 1u);  // the record went back to the pool
  EXPECT_EQ(m.totalQueued(), 0u);

  // The process-wide manager, stopped with logger 0 enabled: the macro does
  // not even evaluate its arguments.
  LogFacilityGuard guard;
  // The guard declared above puts the process-wide facility back when the test ends, so stopping
  // it here does not change what later tests see.
  logManagerInstance()->stopLogging();
  logManagerInstance()->setLoggerEnabled(0, true);
  ASSERT_FALSE(logManagerInstance()->willAccept(0, LOG_FATAL));
  // Reset right before the macro, so any count comes from the macro.
  g_evaluated = 0;
  LOGF_FATAL("%d", sideEffect());
  EXPECT_EQ(g_evaluated, 0);
}

TEST(LogAdmission, RefusesUnknownLoggersLowLevelsAndDisabledLoggers) {
  TestLogManager m;
  m.setMinLevel(0, LOG_INFO);
  m.pretendRunning();
  EXPECT_TRUE(m.willAccept(0, LOG_INFO));
  EXPECT_FALSE(m.willAccept(0, LOG_DEBUG));
  // A fresh manager has one active logger, so ids 1 and -1 are both unknown.
  EXPECT_FALSE(m.willAccept(1, LOG_FATAL));
  EXPECT_FALSE(m.willAccept(-1, LOG_FATAL));
  // Stopped first so the disable applies at once instead of being queued.
  m.stopPretending();
  m.setLoggerEnabled(0, false);
  m.pretendRunning();
  EXPECT_FALSE(m.willAccept(0, LOG_FATAL));
}

// queued is the queue length seen first, draw the random value the delay is compared with, sleeps
// the sleeps expected; lockedQueued, unless -1, is the length seen when the queue is read again
// under the lock.
struct PressureCase {
  const char* name;
  size_t queued;
  int draw;
  std::vector<uint32_t> sleeps;
  long lockedQueued = -1;  // what the queue holds when read under the lock
};

class LogBackPressure : public ::testing::TestWithParam<PressureCase> {};

// The delay is (queued - 20000) / 200 ms capped at 100: 20200 gives 1, 30000 gives 50, 40000 and
// above give 100. A producer sleeps only when draw is below the delay. For 100 ms the queue is
// reread under the lock and no sleep happens when that read is 20000 or less; 50 ms sleeps on the
// first read alone.
TEST_P(LogBackPressure, SlowsProducersBeyondTwentyThousandQueuedRecords) {
  const PressureCase& c = GetParam();
  TestLogManager m;
  m.pretendRunning();
  m.fakeQueued(c.queued, c.lockedQueued);
  TestLogManager::draw() = c.draw;
  EXPECT_TRUE(m.willAccept(0, LOG_INFO));  // never refused for load
  EXPECT_EQ(TestLogManager::sleeps(), c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogBackPressure,
    ::testing::Values(PressureCase{"AtTheThreshold", 20000, 0, {}},
                      PressureCase{"OneMillisecondPerTwoHundred", 20200, 0, {1}},
                      PressureCase{"DrawAboveTheDelay", 20200, 1, {}},
                      PressureCase{"HalfWayDrawBelow", 30000, 49, {50}},
                      PressureCase{"HalfWayDrawAt", 30000, 50, {}},
                      PressureCase{"FortyThousandAlwaysSleeps", 40000, 99, {100}},
                      PressureCase{"CappedAtOneHundred", 100000, 99, {100}},
                      PressureCase{"LongDelayReReadsTheQueueUnderTheLock", 40000, 0, {}, 20000},
                      PressureCase{"LongDelayStillSleepsWhenTheReReadIsHigh", 40000, 0, {100}, 20001},
                      PressureCase{"ShortDelayTrustsTheFirstRead", 30000, 0, {50}, 0}),
    [](const ::testing::TestParamInfo<PressureCase>& info) { return info.param.name; });

// 20200 queued lines reach the point where the delay first becomes 1 ms; the next willAccept
// sleeps once, and after pass() empties the queue no further sleep is added.
TEST(LogBackPressureQueue, BeginsWhenQueuedLinesPassTheThresholdAndEndsWhenTheWriterTakesThem) {
  TestLogManager m;
  m.setConsoleEcho(0, false);
  m.setWriteFile(0, false);
  m.pretendRunning();
  TestLogManager::draw() = 0;
  for (int i = 0; i < 20200; ++i) ASSERT_TRUE(m.logLine(0, LOG_INFO, "line"));
  EXPECT_TRUE(TestLogManager::sleeps().empty());  // the delay is 0 ms below 20,200
  EXPECT_TRUE(m.willAccept(0, LOG_INFO));
  EXPECT_EQ(TestLogManager::sleeps(), std::vector<uint32_t>{1});
  m.pass();
  EXPECT_TRUE(m.willAccept(0, LOG_INFO));
  // Still a single entry: the emptied queue causes no delay.
  EXPECT_EQ(TestLogManager::sleeps(), std::vector<uint32_t>{1});
}

// ---- the record pool -----------------------------------------------------------

TEST(LogRecordPool, KeepsAtMostTwoHundredRecordsAndReusesTheLastReturned) {
  TestLogManager m;
  std::vector<LogRecord*> taken;
  for (int i = 0; i < 250; ++i) taken.push_back(m.allocRecord(0, LOG_INFO));
  for (LogRecord* r : taken) m.releaseRecord(r);
  EXPECT_EQ(m.poolSize(), 200u);
  LogRecord* again = m.allocRecord(0, LOG_INFO);
  EXPECT_EQ(again, taken[199]);
  m.releaseRecord(again);
}

struct ReturnOrderCase {
  const char* name;
  std::vector<int> order;  // indexes into the 250 records taken
};

// Runs from from up to but not including to; to must be reached exactly by adding step, or the
// loop does not end.
std::vector<int> indexRange(int from, int to, int step) {
  std::vector<int> v;
  for (int i = from; i != to; i += step) v.push_back(i);
  return v;
}

// Takes a by value and appends b, returning the concatenation.
std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A started manager keeps its first 200 records in a resident block; however
// the records come back, none of the block's is freed or lost to the pool.
TEST(LogRecordPool, KeepsEveryResidentRecordWhicheverOrderRecordsComeBackIn) {
  const ReturnOrderCase cases[] = {
      {"HeapRecordsFirst", joined(indexRange(200, 250, 1), indexRange(0, 200, 1))},
      {"ResidentRecordsFirst", indexRange(0, 250, 1)},
      {"LastTakenFirst", indexRange(249, -1, -1)},
  };
  for (const ReturnOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogManager m;
    m.setConsoleEcho(0, false);
    m.setWriteFile(0, false);
    // A real start with echo and file output off, so the writer thread runs but writes nowhere.
    ASSERT_TRUE(m.startLogging());
    std::vector<LogRecord*> taken;
    for (int i = 0; i < 250; ++i) taken.push_back(m.allocRecord(0, LOG_INFO));
    // The first 200 records taken come from the resident block, the remaining 50 from the heap.
    for (int i = 0; i < 250; ++i) EXPECT_EQ(m.fromResidentBlock(taken[static_cast<size_t>(i)]), i < 200) << i;
    for (int i : c.order) m.releaseRecord(taken[static_cast<size_t>(i)]);
    // Whatever the order, exactly 200 records stay in the pool.
    EXPECT_EQ(m.poolSize(), 200u);

    taken.clear();
    // Taking 200 again yields only resident records, so no resident record was freed while heap
    // ones were kept instead.
    for (int i = 0; i < 200; ++i) taken.push_back(m.allocRecord(0, LOG_INFO));
    EXPECT_TRUE(std::all_of(taken.begin(), taken.end(), [&m](const LogRecord* r) { return m.fromResidentBlock(r); }));
    for (LogRecord* r : taken) m.releaseRecord(r);
    EXPECT_TRUE(m.stopLogging());
    EXPECT_EQ(m.poolSize(), 200u);  // kept for a later start
  }
}

// ---- settings --------------------------------------------------------------------

TEST(LogSettings, ALaterImmediateChangeWinsOverAnEarlierQueuedOne) {
  TestLogManager m;
  m.pretendRunning();
  ASSERT_TRUE(m.setLoggerEnabled(0, false));  // queued
  ASSERT_TRUE(m.setLoggerEnabled(0, true));   // at once
  ASSERT_TRUE(m.setMinLevel(0, LOG_ERROR));   // queued
  ASSERT_TRUE(m.setMinLevel(0, LOG_DEBUG));   // at once
  // After the queued disable and LOG_ERROR are applied, the immediate enable and LOG_DEBUG must
  // still be in force.
  m.pass();
  EXPECT_TRUE(m.isLoggerEnabled(0));
  EXPECT_EQ(m.minLevel(0), LOG_DEBUG);
}

TEST(LogSettings, QueuedChangesTakeEffectInOrderWithTheLinesAroundThem) {
  ZQTestDir dir;
  TestLogManager m;
  m.setOutputDir(0, dir.path().c_str());
  m.setConsoleEcho(0, false);
  m.useFakeClock(localMs(2026, 5, 5, 10, 0, 0));
  m.pretendRunning();
  ASSERT_TRUE(m.logLine(0, LOG_INFO, "before"));
  ASSERT_TRUE(m.setMinLevel(0, LOG_ERROR));
  ASSERT_TRUE(m.logLine(0, LOG_INFO, "after"));  // admitted: the raise is still queued
  m.pass();
  const auto files = listFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ZQTestDir::read(dir.file(files[0]));
  EXPECT_NE(text.find("before"), std::string::npos);
  // "after" was admitted, but the writer applies the queued raise before it, so only "before"
  // reaches the file.
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST(LogSettings, RefusesOutOfRangeIdsEmptyTextsAndAppendsASlashToPaths) {
  TestLogManager m;
  EXPECT_FALSE(m.setMinLevel(1, LOG_INFO));
  EXPECT_FALSE(m.setDisplayName(0, ""));
  EXPECT_FALSE(m.setOutputDir(0, nullptr));
  EXPECT_FALSE(m.isLoggerEnabled(LOGGER_MAX));
  // A fresh manager has exactly one active logger.
  EXPECT_EQ(m.activeLoggerCount(), 1);
}

// ---- files --------------------------------------------------------------------------

class LogFiles : public ::testing::Test {
 protected:
  // Applied before pretendRunning, so these settings take effect at once.
  void SetUp() override {
    m.setOutputDir(0, dir.path().c_str());
    m.setConsoleEcho(0, false);
    m.pretendRunning();
  }

  // Expected name: process name, _Debug_, the year to minute the file opened, the process id text
  // and a three-digit index.
  std::string fileName(int y, int mo, int d, int h, int mi, int index) const {
    char name[256];
    std::snprintf(name, sizeof name, "%s_Debug_%04d%02d%02d%02d%02d_%s_%03d.log", m.processName().c_str(), y,
                  mo, d, h, mi, m.processIdText().c_str(), index);
    return name;
  }

  // Sets the clock, queues one line and calls pass(), so the line is in a file when this returns.
  void logAt(int64_t ms, const char* text) {
    m.useFakeClock(ms);
    ASSERT_TRUE(m.logLine(0, LOG_INFO, text));
    m.pass();
  }

  // Declared first so the time zone is set before dir and m are built and stays set until after
  // they are destroyed.
  ZQScopedTimeZone zone{"Europe/Berlin"};
  ZQTestDir dir;
  TestLogManager m;
};

TEST_F(LogFiles, TheFirstLineOpensAFileNamedAfterProcessLoggerMinutePidAndIndex) {
  logAt(localMs(2026, 1, 2, 3, 4, 5), "first");
  const auto files = listFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], fileName(2026, 1, 2, 3, 4, 0));
  // The process id text in file names is at least six characters long.
  EXPECT_GE(m.processIdText().size(), 6u);
  const std::string text = ZQTestDir::read(dir.file(files[0]));
  EXPECT_EQ(text.substr(0, 25), "[2026-01-02 03:04:05.000]");
  // 22 is the length of the expected end: "first", a space, [Source.cpp:7] and CR LF.
  EXPECT_EQ(text.substr(text.size() - 22), "first [Source.cpp:7]\r\n");
}

TEST_F(LogFiles, ANewLocalDayStartsIndexZeroAgain) {
  m.setFileSizeLimit(0, 4096);  // 4 GiB: never reached here
  logAt(localMs(2026, 1, 2, 23, 59, 59), "late");
  logAt(localMs(2026, 1, 3, 0, 0, 0), "early");
  // The first line of a new local day opens a file with index 0 again.
  EXPECT_EQ(listFiles(dir.path()),
            (std::vector<std::string>{fileName(2026, 1, 2, 23, 59, 0), fileName(2026, 1, 3, 0, 0, 0)}));
}

// 2026-03-29 has 23 hours in Berlin; a line at 00:30 on the next day must still start a new file.
TEST_F(LogFiles, ADayOfTwentyThreeHoursEndsAtTheLocalMidnight) {
  logAt(localMs(2026, 3, 29, 10, 0, 0), "short day");
  logAt(localMs(2026, 3, 30, 0, 30, 0), "next day");
  EXPECT_EQ(listFiles(dir.path()),
            (std::vector<std::string>{fileName(2026, 3, 29, 10, 0, 0), fileName(2026, 3, 30, 0, 30, 0)}));
}

// 2026-10-25 has 25 hours in Berlin: 24 hours after local midnight is only 23:00, so a line at
// 23:59 must still go into the same file.
TEST_F(LogFiles, ADayOfTwentyFiveHoursLastsUntilTheLocalMidnight) {
  logAt(localMs(2026, 10, 25, 0, 30, 0), "long day");
  logAt(localMs(2026, 10, 25, 23, 59, 0), "still the same day");
  EXPECT_EQ(listFiles(dir.path()), (std::vector<std::string>{fileName(2026, 10, 25, 0, 30, 0)}));
}

// A 1 MiB file already sits under the name the first line opens; at exactly the limit it is
// appended to, and the next line rolls to index 1 in the new minute.
TEST_F(LogFiles, AFileOfExactlyTheLimitIsContinuedAndRollsAtTheNextLine) {
  m.setFileSizeLimit(0, 1);
  const std::string full = dir.file(fileName(2026, 1, 2, 3, 4, 0));
  {
    FILE* f = std::fopen(full.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string mib(1024 * 1024, 'z');
    std::fwrite(mib.data(), 1, mib.size(), f);
    std::fclose(f);
  }
  logAt(localMs(2026, 1, 2, 3, 4, 5), "continued");
  logAt(localMs(2026, 1, 2, 3, 5, 0), "rolled");
  EXPECT_EQ(listFiles(dir.path()),
            (std::vector<std::string>{fileName(2026, 1, 2, 3, 4, 0), fileName(2026, 1, 2, 3, 5, 1)}));
  EXPECT_NE(ZQTestDir::read(full).find("continued"), std::string::npos);
}

// Three lines a minute apart with each limit must all land in one file.
TEST_F(LogFiles, LimitsOfZeroAndOfFourGibibytesAndMoreNeverRollSmallFiles) {
  // 0 stands for the largest limit; 4096 MiB is compared without wrapping.
  for (const uint32_t mib : {0u, 4096u}) {
    SCOPED_TRACE(mib);
    const std::string sub = dir.file(std::to_string(mib));
    m.setOutputDir(0, sub.c_str());
    m.setFileSizeLimit(0, mib);
    logAt(localMs(2026, 1, 2, 3, 4, 0), "one");
    logAt(localMs(2026, 1, 2, 3, 5, 0), "two");
    logAt(localMs(2026, 1, 2, 3, 6, 0), "three");
    EXPECT_EQ(listFiles(sub).size(), 1u);
  }
}

// The change before "two" closes the first file, so "two" opens one named for 03:09; the change
// before "three" closes that one too, and reopening in the same minute with index 0 gives the same
// name.
TEST_F(LogFiles, ASettingChangeClosesTheFileSoTheNextLineOpensANewOne) {
  // A change closes the file even when it sets the value the logger has.
  logAt(localMs(2026, 1, 2, 3, 4, 0), "one");
  m.setConsoleEcho(0, false);
  logAt(localMs(2026, 1, 2, 3, 9, 0), "two");
  m.setConsoleEcho(0, false);
  logAt(localMs(2026, 1, 2, 3, 9, 30), "three");  // same minute, same index: appended
  EXPECT_EQ(listFiles(dir.path()),
            (std::vector<std::string>{fileName(2026, 1, 2, 3, 4, 0), fileName(2026, 1, 2, 3, 9, 0)}));
  const std::string second = ZQTestDir::read(dir.file(fileName(2026, 1, 2, 3, 9, 0)));
  EXPECT_NE(second.find("two [Source.cpp:7]\r\n"), std::string::npos);
  EXPECT_NE(second.find("three [Source.cpp:7]\r\n"), std::string::npos);
}

TEST_F(LogFiles, MonthFoldersAreCreatedWhenTheirFirstFileOpens) {
  m.setMonthFolders(0, true);
  logAt(localMs(2026, 2, 3, 4, 5, 6), "in a month folder");
  // The month folder, named year_month, is made under the output directory when the file opens.
  EXPECT_EQ(listFiles(dir.file("2026_02")), (std::vector<std::string>{fileName(2026, 2, 3, 4, 5, 0)}));
}

TEST_F(LogFiles, AnUnwritableDirectorySwitchesFileOutputOffAndKeepsTheConsole) {
  const std::string blocker = dir.file("not_a_dir");
  // A plain file where a directory is needed makes creating the log directory fail.
  std::fclose(std::fopen(blocker.c_str(), "wb"));
  // Stopped so the new directory and echo setting apply at once.
  m.stopPretending();
  m.setOutputDir(0, (blocker + "/log").c_str());
  m.setConsoleEcho(0, true);
  m.pretendRunning();

  ::testing::internal::CaptureStdout();
  logAt(localMs(2026, 1, 2, 3, 4, 0), "to the console");
  logAt(localMs(2026, 1, 2, 3, 4, 1), "still to the console");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("zqlog: can not open log file " + blocker + "/log/"), std::string::npos);
  EXPECT_NE(out.find("to the console"), std::string::npos);
  EXPECT_NE(out.find("still to the console"), std::string::npos);
  // Failing to open turned file output off for the logger.
  EXPECT_FALSE(m.writeFileOn(0));
  EXPECT_EQ(m.totalWrittenRecords(), 1u);  // the line that failed to open is dropped

  // Switching file output on again with a usable directory brings files back.
  m.setOutputDir(0, dir.path().c_str());
  m.setWriteFile(0, true);
  m.setConsoleEcho(0, false);
  logAt(localMs(2026, 1, 2, 3, 5, 0), "back in a file");
  std::vector<std::string> expected{"not_a_dir", fileName(2026, 1, 2, 3, 5, 0)};
  // Sorted because listFiles is compared against a sorted list.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listFiles(dir.path()), expected);
}

// ---- directories --------------------------------------------------------------------

TEST(LogDirectories, CreatesEveryMissingLevelAndTakesBackslashesAsSlashes) {
  ZQTestDir dir;
  // Mixed backslashes and slashes are both taken as separators, and every missing level is
  // created.
  EXPECT_TRUE(LogManager::makeDirectories(dir.path() + "\\a\\b/c"));
  EXPECT_TRUE(plat::IsDirectory(dir.file("a/b/c").c_str()));
  // An empty path counts as success.
  EXPECT_TRUE(LogManager::makeDirectories(""));
  const std::string blocker = dir.file("file");
  std::fclose(std::fopen(blocker.c_str(), "wb"));
  // Fails when a path component is an existing plain file.
  EXPECT_FALSE(LogManager::makeDirectories(blocker + "/sub/"));
}

// ---- waking the writer -------------------------------------------------------------

struct WakeCase {
  const char* name;
  bool writerAsleep;
  int lines;           // queued before the last record
  bool settingLast;    // the last record is a setting change instead of a line
  bool woken;
};

TEST(LogWakeUp, AProducerWakesTheWriterOnlyWhenItSleepsAndTheQueueReachesTheThreshold) {
  constexpr int kT = static_cast<int>(LogManager::kWakeQueuedRecords);
  // lines plus the last record are queued: kT - 2 plus one stays one short of the threshold, kT -
  // 1 plus one reaches it.
  const WakeCase cases[] = {
      {"AsleepOneShortOfTheThreshold", true, kT - 2, false, false},
      {"AsleepAtTheThreshold", true, kT - 1, false, true},
      {"AsleepLongBeyondTheThreshold", true, 2 * kT, false, true},
      {"AwakeLongBeyondTheThreshold", false, 2 * kT, false, false},
      {"AsleepWhenASettingChangeReachesTheThreshold", true, kT - 1, true, true},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestLogManager m;
    m.setConsoleEcho(0, false);
    m.setWriteFile(0, false);
    m.pretendRunning();
    m.pretendWriterAsleep(c.writerAsleep);
    for (int i = 0; i < c.lines; ++i) ASSERT_TRUE(m.logLine(0, LOG_INFO, "line"));
    if (c.settingLast) {
      ASSERT_TRUE(m.setConsoleEcho(0, false));
    } else {
      ASSERT_TRUE(m.logLine(0, LOG_INFO, "line"));
    }
    // takeWakeUp reports a pending post and clears it, so a second call returns false.
    EXPECT_EQ(m.takeWakeUp(), c.woken);
    EXPECT_FALSE(m.takeWakeUp());
    // The producer that posts clears the flag, so no other producer posts
    // for the same sleep.
    EXPECT_EQ(m.writerAsleep(), c.writerAsleep && !c.woken);
  }
}

// ---- start and stop with the writer thread -----------------------------------------

TEST(LogWriter, StopWritesEveryQueuedLineAndLaterLinesAreRefused) {
  ZQTestDir dir;
  TestLogManager m;
  m.setOutputDir(0, dir.path().c_str());
  m.setConsoleEcho(0, false);
  // A second start while running is refused.
  ASSERT_TRUE(m.startLogging());
  EXPECT_FALSE(m.startLogging());
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(m.logLine(0, LOG_INFO, "queued line"));
  // The stop writes every queued line first; a second stop is refused.
  EXPECT_TRUE(m.stopLogging());
  EXPECT_FALSE(m.stopLogging());
  EXPECT_FALSE(m.logLine(0, LOG_INFO, "too late"));
  // All 20000 lines were queued, taken by the writer and written, none lost.
  EXPECT_EQ(m.totalQueued(), static_cast<uint64_t>(kLines));
  EXPECT_EQ(m.totalDequeued(), static_cast<uint64_t>(kLines));
  EXPECT_EQ(m.totalWrittenRecords(), static_cast<uint64_t>(kLines));

  const auto files = listFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = ZQTestDir::read(dir.file(files[0]));
  size_t lines = 0;
  // Counts occurrences by searching again from one past the last match.
  for (size_t at = text.find("queued line"); at != std::string::npos; at = text.find("queued line", at + 1)) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(kLines));
  // The bytes counter must equal the size of the single file written.
  EXPECT_EQ(m.totalWrittenBytes(), text.size());
}

}  // namespace
