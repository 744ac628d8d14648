#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/zqlog/LogManager.h"
#include "base/zqlog/LogManager_test_helper.h"
#include "base/zqlog/ZQLog.h"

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

// Checks that `lines` hold "T<t> L<i>" exactly once for every thread t and
// line i, in each thread's order, every line in the facility's format.
void expectEveryLineOnceInOrder(const std::vector<std::string>& lines, int threads, int perThread,
                                const char* level, const char* source) {
  const std::regex format(std::string(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[\d{4,}\] \[)") + level +
                          R"(\] T(\d+) L(\d+) \[)" + source + R"(:\d+\]$)");
  std::vector<int> next(static_cast<size_t>(threads), 0);
  size_t matched = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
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
                             "Stress\\.cpp");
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
  expectEveryLineOnceInOrder(lines, 1, kPerThread, "LOG_WARN", "S\\.cpp");
}

TEST(LogFacility, LinesFromSeveralThreadsReachTheRightFileInTheRightFormat) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  ZQTestDir dir;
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
  const std::regex name("^" + concrete->processName() + R"(_Debug_\d{12}_)" + concrete->processIdText() +
                        R"(_000\.log$)");
  EXPECT_TRUE(std::regex_match(files[0], name)) << files[0];
  expectEveryLineOnceInOrder(splitLines(ZQTestDir::read(dir.file(files[0]))), kThreads, kPerThread, "LOG_ERROR",
                             "LogManager_threads_test\\.cpp");
}

}  // namespace
