// The process-wide asynchronous logging facility.
//
// A log call formats its line on the calling thread into a pooled LogRecord
// whose bracketed header (local date and time to the millisecond, thread id,
// level name) is written when the record is taken; one writer thread echoes
// the line to the console and appends it to a rolling log file.
//
//   LOGF_INFO("connected to %s:%d", ip, port);
//
// Lines offered before the facility starts, or after it stopped, are dropped
// without being formatted.
#pragma once

#include <cstdint>

enum LogLevel {
  LOG_TRACE = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARN = 3,
  LOG_ERROR = 4,
  LOG_ALARM = 5,
  LOG_FATAL = 6,
};

constexpr int LOGGER_MAX = 20;         // loggers in the manager's table
constexpr int LOG_LINE_BUDGET = 8192;  // bytes of one record's text

// One log line, or one setting change on its way to the writer thread.
struct LogRecord {
  int32_t id;            // logger id
  int32_t kind;          // 0 text line, 1..10 setting change
  int32_t value;         // numeric argument of a setting change
  int32_t level;         // 0..6
  int64_t seconds;       // UTC seconds since 1970 when the record was taken
  int32_t milliseconds;  // 0..999
  uint32_t threadId;     // id of the thread that took the record
  int32_t length;        // text bytes in use, without the terminating NUL
  uint32_t ticket;       // order stamp of a setting change (see LogManager)
  char text[LOG_LINE_BUDGET];
};

class ILogManager {
 public:
  virtual ~ILogManager() = default;
  virtual bool loadConfigFile(const char* path) = 0;
  virtual bool loadConfigText(const char* text) = 0;
  virtual int CreateLogger(const char* key) = 0;
  virtual bool startLogging() = 0;
  virtual bool stopLogging() = 0;
  virtual int lookupLogger(const char* key) = 0;
  virtual bool willAccept(int id, int level) = 0;
  virtual bool submitRecord(LogRecord* record, const char* file, int line) = 0;
  virtual bool setLoggerEnabled(int id, bool on) = 0;
  virtual bool setDisplayName(int id, const char* name) = 0;
  virtual bool setOutputDir(int id, const char* path) = 0;
  virtual bool setMinLevel(int id, int level) = 0;
  virtual bool setShowFileLine(int id, bool on) = 0;
  virtual bool setConsoleEcho(int id, bool on) = 0;
  virtual bool setWriteFile(int id, bool on) = 0;
  virtual bool setFileSizeLimit(int id, uint32_t mib) = 0;
  virtual bool setMonthFolders(int id, bool on) = 0;
  virtual bool setKeepSeconds(int id, int32_t seconds) = 0;
  virtual bool setReloadInterval(int32_t seconds) = 0;
  virtual bool reloadConfig() = 0;
  virtual bool isLoggerEnabled(int id) = 0;
  virtual uint64_t totalWrittenRecords() = 0;
  virtual uint64_t totalWrittenBytes() = 0;
  virtual uint64_t totalQueued() = 0;
  virtual uint64_t totalDequeued() = 0;
  virtual int activeLoggerCount() = 0;
  virtual LogRecord* allocRecord(int id, int level) = 0;
  virtual void releaseRecord(LogRecord* record) = 0;
};

// The one manager of the process, created by the first call. It is never
// destroyed: an exit hook stops its writer thread after everything queued has
// been written, and later lines are refused.
ILogManager* logManagerInstance();

// Formats printf-style into the free part of the record's text, truncating at
// the end of the budget; a line that does not fit leaves the text full.
void zqlog_formatRecord(LogRecord* record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#define ZQ_LOGF_AT(level, ...)                                                  \
  do {                                                                         \
    ILogManager* zqLogMgr_ = logManagerInstance();                             \
    if (zqLogMgr_->willAccept(0, (level))) {                                   \
      LogRecord* zqLogRec_ = zqLogMgr_->allocRecord(0, (level));               \
      if (zqLogRec_ != nullptr) {                                              \
        zqlog_formatRecord(zqLogRec_, __VA_ARGS__);                            \
        zqLogMgr_->submitRecord(zqLogRec_, __FILE__, __LINE__);                \
      }                                                                        \
    }                                                                          \
  } while (0)

#define LOGF_DEBUG(...) ZQ_LOGF_AT(LOG_DEBUG, __VA_ARGS__)
#define LOGF_INFO(...) ZQ_LOGF_AT(LOG_INFO, __VA_ARGS__)
#define LOGF_WARN(...) ZQ_LOGF_AT(LOG_WARN, __VA_ARGS__)
#define LOGF_ERROR(...) ZQ_LOGF_AT(LOG_ERROR, __VA_ARGS__)
#define LOGF_FATAL(...) ZQ_LOGF_AT(LOG_FATAL, __VA_ARGS__)
