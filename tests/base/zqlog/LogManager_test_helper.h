// Fixtures for the logging facility: a manager whose clock, sleep and draw
// are injected and whose writer pass can be run by the test itself, and a
// temporary directory for its files.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ZQTestDir_test_helper.h"
#include "base/zqlog/LogManager.h"

namespace zqlog_test {

// Names of the regular files in `dir`, sorted.
inline std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Settable wall clock shared by every TestLogManager of the process.
inline int64_t& fakeNowMs() {
  static int64_t s_now = 0;
  return s_now;
}

class TestLogManager : public LogManager {
 public:
  // With `fakePressure`, back-pressure sleeps are recorded instead of slept
  // and the draw is fixed (single-threaded tests only).
  explicit TestLogManager(bool fakePressure = true) {
    if (!fakePressure) return;
    m_pfnSleepMs = &recordSleep;
    m_pfnDrawPercent = &fixedDraw;
    sleeps().clear();
  }
  ~TestLogManager() override { stopPretending(); }

  void useFakeClock(int64_t nowMs) {
    fakeNowMs() = nowMs;
    m_pfnNowMs = [] { return fakeNowMs(); };
  }

  // Behaves as running without a writer thread; the test runs the passes.
  void pretendRunning() {
    m_bPretending = true;
    m_bRunning.store(true);
  }
  // The base destructor frees whatever is still queued.
  void stopPretending() {
    if (m_bPretending) m_bRunning.store(false);
    m_bPretending = false;
  }
  void pass() { processPass(); }

  // Pretends `n` records wait in the producer queue; with `locked`, the queue
  // itself holds that many while the count read without the lock says `n`.
  void fakeQueued(size_t n, long locked = -1) {
    m_producerQueue.assign(locked < 0 ? n : static_cast<size_t>(locked), nullptr);
    m_producerLength.store(n);
    m_bOverPressure.store(n > kBackPressureQueued);
  }

  // The writer's sleep between passes; set before startLogging.
  void setPassSleepMs(uint32_t ms) { m_passSleepMs = ms; }
  // The writer's side of the wake-up, for tests that run no writer thread.
  void pretendWriterAsleep(bool asleep) { m_bWriterAsleep.store(asleep); }
  bool writerAsleep() const { return m_bWriterAsleep.load(); }
  bool takeWakeUp() { return m_wake.WaitMs(0); }

  size_t poolSize() const { return m_poolSize.load(); }
  bool fromResidentBlock(const LogRecord* r) const { return inBlock(r); }
  uint64_t fileBytes(int id) const { return m_loggers[id].bytes; }
  int minLevel(int id) const { return m_loggers[id].level.load(); }
  bool writeFileOn(int id) const { return m_loggers[id].outfile; }

  // Logs one line through the same steps as the LOGF_ macros.
  bool logLine(int id, int level, const char* text, const char* file = "Source.cpp", int line = 7) {
    if (!willAccept(id, level)) return false;
    LogRecord* r = allocRecord(id, level);
    zqlog_formatRecord(r, "%s", text);
    return submitRecord(r, file, line);
  }

  static int& draw() {
    static int s_draw = 0;
    return s_draw;
  }
  static std::vector<uint32_t>& sleeps() {
    static std::vector<uint32_t> s_sleeps;
    return s_sleeps;
  }

 private:
  bool m_bPretending = false;
  static void recordSleep(uint32_t ms) { sleeps().push_back(ms); }
  static int fixedDraw() { return draw(); }
};

// Milliseconds since 1970 of a local date and time in the current zone.
inline int64_t localMs(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000 + ms;
}

}  // namespace zqlog_test
