/*
 * Records the process-wide logging facility's running state, started flag, reload interval and
 * each logger's settings when a guard is built, and writes them back in restore(). The constructor
 * reads settings by id from 0 until readSettings fails, so a vector index is the logger id that
 * restore() hands back to each setter. restore() stops the facility first, reapplies everything
 * and then restarts it only if it was running.
 */
#include "base/zqlog/LogFacilityGuard_test_helper.h"

#include "base/zqlog/ZQLogStart.h"

LogManager* LogFacilityGuard::manager() { return static_cast<LogManager*>(logManagerInstance()); }

LogFacilityGuard::LogFacilityGuard()
    : m_bWasRunning(manager()->isRunning()),
      m_nWasStarted(CZQLog::IsStarted()),
      m_nReloadSeconds(manager()->reloadInterval()) {
  LoggerConfig row;
  // Stops at the first id readSettings refuses, so only the ids before that gap are recorded.
  for (int id = 0; manager()->readSettings(id, row); ++id) m_loggers.push_back(row);
}

void LogFacilityGuard::restore() {
  if (m_bRestored) return;
  m_bRestored = true;
  LogManager* m = manager();
  // Stopped, the facility has applied every queued change and takes new ones
  // at once, so the settings below are the ones it starts with again.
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
  // Clears the started flag only when it was clear at construction; a flag that was already set is
  // left as it is.
  if (m_nWasStarted == 0) CZQLog::ResetStarted();
  if (m_bWasRunning) m->startLogging();
}
