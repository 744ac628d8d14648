/*
 * Sends logger 0 into a fresh temporary directory and counts text in the files it writes. Count
 * rereads every file on each call. WaitFor polls Count every 10 ms until enough occurrences appear
 * or time runs out. Settle logs a unique mark and waits for it. FinalCount and the destructor
 * restore the facility through the guard before reading or removing files.
 */
#include "LogCapture_test_helper.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/zqlog/ZQLog.h"

namespace fs = std::filesystem;

LogCapture::LogCapture() {
  char pattern[] = "/tmp/zqlogcapXXXXXX";
  const char* dir = mkdtemp(pattern);
  // If mkdtemp fails, /tmp itself is used, and the destructor then leaves it in place.
  m_dir = std::string(dir ? dir : "/tmp") + "/";
  ILogManager* mgr = logManagerInstance();
  const int id = 0;  // the logger every LOGF_* line goes to
  // Applied at once while the facility is stopped; behind the lines already
  // queued while it runs.
  mgr->setLoggerEnabled(id, true);
  mgr->setOutputDir(id, m_dir.c_str());
  mgr->setConsoleEcho(id, false);
  mgr->setWriteFile(id, true);
  mgr->setMinLevel(id, LOG_DEBUG);
  // Starting happens only when the facility is not already running.
  if (!LogFacilityGuard::manager()->isRunning()) mgr->startLogging();
}

LogCapture::~LogCapture() {
  // The facility lets go of the files first.
  m_guard.restore();
  // Skips the /tmp fallback, so only the directory created here is removed.
  if (m_dir != "/tmp/") {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
}

int LogCapture::Count(const std::string& text) const {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(m_dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string body = all.str();
    // Searching again from pos + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t pos = body.find(text); pos != std::string::npos; pos = body.find(text, pos + 1)) {
      ++count;
    }
  }
  return count;
}

int LogCapture::WaitFor(const std::string& text, int times, uint32_t limitMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int count = Count(text);
  while (count < times && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = Count(text);
  }
  return count;
}

void LogCapture::Settle() {
  // The counter makes each mark distinct, so a later Settle cannot match an earlier mark.
  const std::string mark = "log-capture-mark-" + std::to_string(++m_nMarks) + ".";
  LOGF_ERROR("%s", mark.c_str());
  WaitFor(mark);
}

int LogCapture::FinalCount(const std::string& text) {
  m_guard.restore();
  return Count(text);
}
