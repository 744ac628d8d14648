#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/zqlog/LogFacilityGuard_test_helper.h"
#include "base/zqlog/LogManager.h"
#include "base/zqlog/LogManager_test_helper.h"
#include "base/zqlog/ZQLog.h"
#include "platform/PlatTime.h"

namespace {

using zqlog_test::listFiles;
using zqlog_test::TestLogManager;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return lines;
}

// Reads a line piece by piece, front to back; a piece that does not match
// leaves the reader failed.
class LineReader {
 public:
  explicit LineReader(const std::string& line) : m_line(line) {}

  LineReader& text(const std::string& piece) {
    if (m_ok && m_line.compare(m_at, piece.size(), piece) == 0) {
      m_at += piece.size();
    } else {
      m_ok = false;
    }
    return *this;
  }

  // A run of at least `minDigits` and at most `maxDigits` decimal digits.
  LineReader& digits(size_t minDigits, size_t maxDigits, int* value = nullptr) {
    size_t n = 0;
    while (m_ok && m_at + n < m_line.size() && n < maxDigits &&
           std::isdigit(static_cast<unsigned char>(m_line[m_at + n]))) {
      ++n;
    }
    if (!m_ok || n < minDigits) {
      m_ok = false;
      return *this;
    }
    if (value != nullptr) *value = std::stoi(m_line.substr(m_at, n));
    m_at += n;
    return *this;
  }
  LineReader& digits(size_t exactly, int* value = nullptr) { return digits(exactly, exactly, value); }

  // Every piece matched and nothing is left.
  bool whole() const { return m_ok && m_at == m_line.size(); }

 private:
  const std::string& m_line;
  size_t m_at = 0;
  bool m_ok = true;
};

constexpr size_t kAnyDigits = 18;  // more than any field here can need

// Reads "[YYYY-MM-DD hh:mm:ss.mmm] [tid] [<level>] T<t> L<i> [<source>:<line>]";
// false when the line has another shape.
bool readStressLine(const std::string& line, const std::string& level, const std::string& source, int& t,
                    int& i) {
  LineReader r(line);
  r.text("[").digits(4).text("-").digits(2).text("-").digits(2).text(" ");
  r.digits(2).text(":").digits(2).text(":").digits(2).text(".").digits(3).text("] [");
  r.digits(4, kAnyDigits).text("] [" + level + "] T").digits(1, kAnyDigits, &t).text(" L");
  r.digits(1, kAnyDigits, &i).text(" [" + source + ":").digits(1, kAnyDigits).text("]");
  return r.whole();
}

TEST(StressLineShape, ReadsTheFacilitysFormatAndNothingElse) {
  struct Row {
    const char* name;
    const char* line;
    bool ok;
  };
  const Row rows[] = {
      {"Whole", "[2026-12-12 17:08:53.042] [12345] [LOG_INFO] T3 L17 [S.cpp:9]", true},
      {"FourDigitThreadId", "[2026-12-12 17:08:53.042] [0042] [LOG_INFO] T0 L0 [S.cpp:123]", true},
      {"ShortThreadId", "[2026-12-12 17:08:53.042] [42] [LOG_INFO] T0 L0 [S.cpp:1]", false},
      {"ShortMilliseconds", "[2026-12-12 17:08:53.42] [1234] [LOG_INFO] T0 L0 [S.cpp:1]", false},
      {"OtherLevel", "[2026-12-12 17:08:53.042] [1234] [LOG_WARN] T0 L0 [S.cpp:1]", false},
      {"OtherSource", "[2026-12-12 17:08:53.042] [1234] [LOG_INFO] T0 L0 [SXcpp:1]", false},
      {"NoLineNumber", "[2026-12-12 17:08:53.042] [1234] [LOG_INFO] T0 L0 [S.cpp:]", false},
      {"TrailingText", "[2026-12-12 17:08:53.042] [1234] [LOG_INFO] T0 L0 [S.cpp:1] ", false},
      {"LetterInDate", "[2026-1x-12 17:08:53.042] [1234] [LOG_INFO] T0 L0 [S.cpp:1]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int t = -1;
    int i = -1;
    EXPECT_EQ(readStressLine(row.line, "LOG_INFO", "S.cpp", t, i), row.ok);
    if (row.ok) {
      EXPECT_GE(t, 0);
      EXPECT_GE(i, 0);
    }
  }
}

// Checks that `lines` hold "T<t> L<i>" exactly once for every thread t and
// line i, in each thread's order, every line in the facility's format.
void expectEveryLineOnceInOrder(const std::vector<std::string>& lines, int threads, int perThread,
                                const char* level, const char* source) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  size_t matched = 0;
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_TRUE(readStressLine(line, level, source, t, i)) << line;
    ASSERT_LT(t, threads);
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order or repeated";
    ++next[static_cast<size_t>(t)];
    ++matched;
  }
  EXPECT_EQ(matched, static_cast<size_t>(threads) * static_cast<size_t>(perThread));
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], perThread) << "thread " << t;
}

TEST(LogWriterStress, ManyThreadsLogEveryLineExactlyOnceInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  ZQTestDir dir;
  TestLogManager m(false);
  m.setOutputDir(0, dir.path().c_str());
  m.setConsoleEcho(0, false);
  ASSERT_TRUE(m.startLogging());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(m.willAccept(0, LOG_INFO));
        LogRecord* r = m.allocRecord(0, LOG_INFO);
        zqlog_formatRecord(r, "T%d L%d", t, i);
        ASSERT_TRUE(m.submitRecord(r, "/x/Stress.cpp", 1));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(m.stopLogging());

  const auto files = listFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  expectEveryLineOnceInOrder(splitLines(ZQTestDir::read(dir.file(files[0]))), kThreads, kPerThread, "LOG_INFO",
                             "Stress.cpp");
}

TEST(LogWriterStress, SettingChangesFromOtherThreadsWhileLinesFlowLoseNothing) {
  constexpr int kPerThread = 3000;
  ZQTestDir dir;
  TestLogManager m(false);
  m.setOutputDir(0, dir.path().c_str());
  m.setConsoleEcho(0, false);
  ASSERT_TRUE(m.startLogging());
  std::thread writer([&m] {
    for (int i = 0; i < kPerThread; ++i) m.logLine(0, LOG_WARN, ("T0 L" + std::to_string(i)).c_str(), "/S.cpp");
  });
  std::thread changer([&m] {
    for (int i = 0; i < 200; ++i) {
      m.setMinLevel(0, LOG_INFO);  // raise: queued
      m.setMinLevel(0, LOG_DEBUG);  // lower: at once
    }
  });
  writer.join();
  changer.join();
  ASSERT_TRUE(m.stopLogging());
  EXPECT_EQ(m.minLevel(0), LOG_DEBUG);
  std::vector<std::string> lines;
  for (const std::string& f : listFiles(dir.path())) {
    for (std::string& l : splitLines(ZQTestDir::read(dir.file(f)))) lines.push_back(std::move(l));
  }
  expectEveryLineOnceInOrder(lines, 1, kPerThread, "LOG_WARN", "S.cpp");
}

// Producers log in bursts separated by pauses, so the writer falls asleep
// between them and either has to be woken by a burst or has to find its lines
// on the next pass.
struct BurstCase {
  const char* name;
  uint32_t passSleepMs;          // the writer's sleep between passes
  uint32_t pauseMs;              // between bursts
  std::vector<int> burstLines;   // lines each producer logs in each burst
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class LogBursts : public ::testing::TestWithParam<BurstCase> {};

// Polls `done` for up to a bound far beyond any pass: a line left in the
// queue with the writer asleep shows as a failed wait, not as a hang.
template <typename Pred>
bool waitFor(Pred done) {
  constexpr int kBoundMs = 30000;
  for (int ms = 0; ms < kBoundMs && !done(); ++ms) plat::SleepMs(1);
  return done();
}

TEST_P(LogBursts, EveryLineReachesTheFileWhileTheWriterSleepsAndWakesBetweenBursts) {
  const BurstCase& c = GetParam();
  constexpr int kThreads = 3;
  // A writer that never wakes by itself may leave fewer than the threshold
  // waiting until the next wake-up or the stop; at the usual interval every
  // line must arrive without either.
  const bool writerWakesByItself = c.passSleepMs <= LogManager::kPassSleepMs;
  const uint64_t mayWait = writerWakesByItself ? 0 : LogManager::kWakeQueuedRecords - 1;
  ZQTestDir dir;
  TestLogManager m(false);
  m.setOutputDir(0, dir.path().c_str());
  m.setConsoleEcho(0, false);
  m.setPassSleepMs(c.passSleepMs);
  ASSERT_TRUE(m.startLogging());

  int perThread = 0;
  for (size_t b = 0; b < c.burstLines.size(); ++b) {
    SCOPED_TRACE("burst " + std::to_string(b));
    const int lines = c.burstLines[b];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t, first = perThread, lines] {
        for (int i = first; i < first + lines; ++i) {
          LogRecord* r = m.allocRecord(0, LOG_INFO);
          zqlog_formatRecord(r, "T%d L%d", t, i);
          m.submitRecord(r, "/x/Burst.cpp", 1);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    perThread += lines;
    const uint64_t queued = static_cast<uint64_t>(kThreads) * static_cast<uint64_t>(perThread);
    ASSERT_EQ(m.totalQueued(), queued);
    ASSERT_TRUE(waitFor([&] { return m.totalWrittenRecords() + mayWait >= queued; }))
        << m.totalWrittenRecords() << " of " << queued << " lines written";
    plat::SleepMs(c.pauseMs);
  }

  if (writerWakesByItself) {
    // Everything is in the file before the stop, flushed by the writer's pass.
    ASSERT_TRUE(waitFor([&] {
      const auto files = listFiles(dir.path());
      return files.size() == 1 && m.totalWrittenRecords() == m.totalQueued() &&
             ZQTestDir::read(dir.file(files[0])).size() == m.totalWrittenBytes();
    }));
    expectEveryLineOnceInOrder(splitLines(ZQTestDir::read(dir.file(listFiles(dir.path())[0]))), kThreads,
                               perThread, "LOG_INFO", "Burst.cpp");
  }
  ASSERT_TRUE(m.stopLogging());
  const auto files = listFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  expectEveryLineOnceInOrder(splitLines(ZQTestDir::read(dir.file(files[0]))), kThreads, perThread, "LOG_INFO",
                             "Burst.cpp");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogBursts,
    ::testing::Values(
        // Bursts of 3 to 360 lines in all; each pause outlasts a pass.
        BurstCase{"AtTheUsualPassInterval", LogManager::kPassSleepMs, 60, {1, 7, 40, 49, 50, 51, 120, 3}},
        // Only wake-ups and the stop get lines out; pauses outlast the
        // writer's look at the queue after a pass.
        BurstCase{"WithAWriterThatSleepsUntilWoken", 3600 * 1000, 2, {50, 1, 49, 50, 51, 100, 2, 150, 7, 50, 50}}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

TEST(LogFacility, LinesFromSeveralThreadsReachTheRightFileInTheRightFormat) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  ZQTestDir dir;
  LogFacilityGuard guard;
  ILogManager* manager = logManagerInstance();
  manager->setOutputDir(0, dir.path().c_str());
  manager->setConsoleEcho(0, false);
  manager->setLoggerEnabled(0, true);
  ASSERT_TRUE(manager->startLogging());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) LOGF_ERROR("T%d L%d", t, i);
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(manager->stopLogging());

  const auto files = listFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const auto* concrete = static_cast<LogManager*>(manager);
  LineReader name(files[0]);
  name.text(concrete->processName() + "_Debug_").digits(12).text("_" + concrete->processIdText() + "_000.log");
  EXPECT_TRUE(name.whole()) << files[0];
  expectEveryLineOnceInOrder(splitLines(ZQTestDir::read(dir.file(files[0]))), kThreads, kPerThread, "LOG_ERROR",
                             "LogManager_threads_test.cpp");
}

}  // namespace
