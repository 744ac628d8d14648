// Keeps the process-wide logging facility as a test found it.
//
// The facility outlives every test of a binary, so a test that starts, stops
// or reconfigures it would change what the tests after it see when they all
// run in one process. A guard records whether the facility runs, the settings
// of every logger, the reload interval and the started flag, and puts them
// back when it goes (or at restore()).
#pragma once

#include <cstdint>
#include <vector>

#include "base/zqlog/LogManager.h"

class LogFacilityGuard {
 public:
  LogFacilityGuard();
  ~LogFacilityGuard() { restore(); }
  LogFacilityGuard(const LogFacilityGuard&) = delete;
  LogFacilityGuard& operator=(const LogFacilityGuard&) = delete;

  // Stops the facility (writing what is queued), applies the recorded
  // settings and starts it again when it was running. Only the first call
  // does anything.
  void restore();

  // The process's manager.
  static LogManager* manager();

 private:
  bool m_bRestored = false;
  bool m_bWasRunning;
  int m_nWasStarted;
  int32_t m_nReloadSeconds;
  std::vector<LoggerConfig> m_loggers;  // by logger id
};
