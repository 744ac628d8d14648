// Keeps the process-wide logging facility as a test found it.
//
// The facility outlives every test of a binary, so a test that starts, stops
// or reconfigures it would change what the tests after it see when they all
// run in one process. A guard records whether the facility runs, the settings
// of every logger, the reload interval and the started flag, and puts them
// back when it goes (or at restore()). Header only, so that any test binary
// can hold one without listing another source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/zqlog/LogManager.h"
#include "base/zqlog/ZQLogStart.h"

class LogFacilityGuard {
 public:
  LogFacilityGuard()
      : m_bWasRunning(manager()->isRunning()),
        m_nWasStarted(CZQLog::IsStarted()),
        m_nReloadSeconds(manager()->reloadInterval()) {
    LoggerConfig row;
    for (int id = 0; manager()->readSettings(id, row); ++id) m_loggers.push_back(row);
  }
  ~LogFacilityGuard() { restore(); }
  LogFacilityGuard(const LogFacilityGuard&) = delete;
  LogFacilityGuard& operator=(const LogFacilityGuard&) = delete;

  // Stops the facility (writing what is queued), applies the recorded
  // settings and starts it again when it was running. Only the first call
  // does anything.
  void restore() {
    if (m_bRestored) return;
    m_bRestored = true;
    LogManager* m = manager();
    // Stopped, the facility has applied every queued change and takes new
    // ones at once, so the settings below are the ones it starts with again.
    m->stopLogging();
    m->setReloadInterval(m_nReloadSeconds);
    for (size_t i = 0; i < m_loggers.size(); ++i) {
      const int id = static_cast<int>(i);
      const LoggerConfig& row = m_loggers[i];
      m->setLoggerEnabled(id, row.enable);
      if (!row.name.empty()) m->setDisplayName(id, row.name.c_str());
      if (!row.path.empty()) m->setOutputDir(id, row.path.c_str());
      m->setMinLevel(id, row.level);
      m->setShowFileLine(id, row.fileline);
      m->setConsoleEcho(id, row.display);
      m->setWriteFile(id, row.outfile);
      m->setFileSizeLimit(id, row.limitsize);
      m->setMonthFolders(id, row.monthdir);
      m->setKeepSeconds(id, static_cast<int32_t>(row.reserve));
    }
    if (m_nWasStarted == 0) CZQLog::ResetStarted();
    if (m_bWasRunning) m->startLogging();
  }

  // The process's manager.
  static LogManager* manager() { return static_cast<LogManager*>(logManagerInstance()); }

 private:
  bool m_bRestored = false;
  bool m_bWasRunning;
  int m_nWasStarted;
  int32_t m_nReloadSeconds;
  std::vector<LoggerConfig> m_loggers;  // by logger id
};
