// The logging facility's manager: logger table, record pool, producer queue
// and the writer thread that turns queued records into console echo and
// rolling log files.
//
// Where it departs from the obvious:
// - The writer sleeps up to 50 ms between passes. A producer ends that sleep
//   early only when the writer is really asleep and the queue has reached
//   kWakeQueuedRecords, so a busy process does not run the record pool dry;
//   a burst the pool can hold waits for the pass and costs its producers no
//   system call. After a pass that wrote lines the writer keeps writing what
//   follows until the queue has been quiet for a moment, before it flushes
//   and sleeps, so a burst still running needs no further wake-up.
// - Setting changes that raise restrictions (disable, higher level, the rest)
//   travel through the queue so that lines queued before them are still
//   judged by the old settings; enabling and lowering the level apply at once.
//   Every change carries a ticket, and a queued change that an immediate one
//   has overtaken is dropped: the last call wins.
// - Producers read only atomics (queue length, pool size, enable, level,
//   fileline); the queue lock also guards "running", so a record admitted as
//   the writer makes its last pass is still written, and none after.
// - The producer and consumer queues are vectors that trade places at each
//   batch, so a line costs no heap allocation once the process is warm.
// - The pool's records live in one resident block made at the first start,
//   backed by huge pages where the kernel has them: a burst walks records
//   that share one address translation instead of missing it on every line.
//   Records beyond the block's come from the heap as before; a block record
//   always returns to the pool, taking the place of a heap record there when
//   the pool is full, and none of them is freed before the destructor.
// - A producer that takes a record asks for the lines of the next two in the
//   pool, and one that appends to the queue for the queue's line a few
//   appends ahead: all were last touched by the writer thread, and fetched
//   while the current line is formatted they cost the next calls of a burst
//   nothing. It does so only when it also took or appended last, as among
//   several producers the lines it asked for would serve another.
// - A logger's day ends at the next local midnight, whatever the day's length.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/zqlog/LogHelpers.h"
#include "base/zqlog/ZQLog.h"

// One row of the logger table.
struct LoggerSettings {
  std::string key;
  std::string name;
  std::string path = "./log/";
  std::atomic<int32_t> level{LOG_DEBUG};
  bool display = true;
  bool outfile = true;
  bool monthdir = false;
  uint32_t limitsize = 100;  // MiB
  std::atomic<bool> enable{false};
  std::atomic<bool> fileline{true};
  int64_t keepSeconds = 0;

  // Below: the writer thread's file state, on cache lines of its own so that
  // its per-line updates do not disturb producers reading the flags above.
  alignas(64) int64_t fileTime = 0;
  int64_t dayStart = 0;  // local midnight of the current file's day
  int64_t dayEnd = 0;    // the following local midnight
  int32_t index = 0;
  uint64_t bytes = 0;
  LogFile file;
  std::list<std::pair<int64_t, std::string>> history;

  void reset();  // back to the values every row starts with
};

// Setting kinds carried in LogRecord::kind.
enum LogSettingKind {
  kSettingEnable = 1,
  kSettingName = 2,
  kSettingPath = 3,
  kSettingLevel = 4,
  kSettingFileLine = 5,
  kSettingDisplay = 6,
  kSettingOutFile = 7,
  kSettingLimitSize = 8,
  kSettingMonthDir = 9,
  kSettingKeepSeconds = 10,
};

// The settings one section of a configuration text gives its logger; keys
// the section leaves out keep these defaults.
struct LoggerConfig {
  std::string key;
  std::string name;
  std::string path = "./log/";
  int32_t level = LOG_DEBUG;
  bool display = true;
  bool outfile = true;
  bool monthdir = false;
  uint32_t limitsize = 100;  // MiB
  bool fileline = true;
  bool enable = true;
  int64_t reserve = 0;  // keep seconds; parsed, not applied
};
using LoggerConfigMap = std::map<std::string, LoggerConfig>;  // by section key, byte order

class LogManager : public ThreadHelper, public ILogManager {
 public:
  static constexpr uint32_t kBackPressureQueued = 20000;  // records
  static constexpr uint32_t kBackPressureMaxMs = 100;
  static constexpr size_t kPoolMaxRecords = 200;
  static constexpr uint32_t kPassSleepMs = 50;
  // Queued records at which a producer wakes a sleeping writer: below the
  // pool's size, so the writer starts handing records back while producers
  // still find some in the pool, yet high enough that a burst of a hundred
  // lines costs no wake-up.
  static constexpr uint32_t kWakeQueuedRecords = static_cast<uint32_t>(kPoolMaxRecords * 3 / 4);
  // After a pass that wrote lines the writer watches the queue until it has
  // been quiet this long, and for at most kMaxLingerUs in all.
  static constexpr uint32_t kLingerUs = 50;
  static constexpr uint32_t kMaxLingerUs = 1000;
  static constexpr size_t kReleaseBatch = 32;
  static constexpr uint32_t kFileSizeUnit = 1024 * 1024;  // bytes per MiB

  LogManager();
  ~LogManager() override;

  // ILogManager
  bool loadConfigFile(const char* path) override;
  bool loadConfigText(const char* text) override;
  int CreateLogger(const char* key) override;
  bool startLogging() override;
  bool stopLogging() override;
  int lookupLogger(const char* key) override;
  bool willAccept(int id, int level) override;
  bool submitRecord(LogRecord* record, const char* file, int line) override;
  bool setLoggerEnabled(int id, bool on) override;
  bool setDisplayName(int id, const char* name) override;
  bool setOutputDir(int id, const char* path) override;
  bool setMinLevel(int id, int level) override;
  bool setShowFileLine(int id, bool on) override;
  bool setConsoleEcho(int id, bool on) override;
  bool setWriteFile(int id, bool on) override;
  bool setFileSizeLimit(int id, uint32_t mib) override;
  bool setMonthFolders(int id, bool on) override;
  bool setKeepSeconds(int id, int32_t seconds) override;
  bool setReloadInterval(int32_t seconds) override;
  bool reloadConfig() override;
  bool isLoggerEnabled(int id) override;
  uint64_t totalWrittenRecords() override;
  uint64_t totalWrittenBytes() override;
  uint64_t totalQueued() override;
  uint64_t totalDequeued() override;
  int activeLoggerCount() override;
  LogRecord* allocRecord(int id, int level) override;
  void releaseRecord(LogRecord* record) override;

  // The delay that `queued` waiting records ask of a producer: one
  // millisecond per 200 records beyond 20,000, at most 100 ms.
  static uint32_t backPressureDelayMs(uint64_t queued);

  // Creates each missing directory along `path` ('\' counts as '/').
  static bool makeDirectories(std::string path);
  static void fixSlashes(std::string& path);

  static void printColored(const char* text, int level);

  // ---- configuration text (LogConfig.cpp) ----
  // Applies a configuration text unless its byte sum equals that of the last
  // text applied. With `existingOnly`, sections naming no existing logger are
  // skipped; otherwise they create loggers.
  bool applyConfigText(const std::string& text, bool existingOnly);
  // The parser: every CR and every LF ends a line, lines count from 1.
  static bool readConfigText(const std::string& text, LoggerConfigMap& entries);
  static void readConfigLine(const std::string& line, std::string& currentKey, int lineNumber,
                             LoggerConfigMap& entries);
  // Drops a leading UTF-8 byte-order mark, then CR, LF, tab, blank and the
  // `extra` characters at both ends.
  static std::string trimChars(const std::string& text, const char* extra);
  // Splits at the first `separator`; without one, all is key.
  static std::pair<std::string, std::string> splitKeyValue(const std::string& line, char separator);

  // True from the writer thread's start until stopLogging.
  bool isRunning() const { return m_bRunning.load(); }
  int32_t reloadInterval() const { return m_reloadSeconds.load(); }

  // Copies logger `id`'s settings as applied so far into `out` (keep seconds
  // into `reserve`); changes still queued behind lines are not in it yet.
  // False for an id out of range.
  bool readSettings(int id, LoggerConfig& out);

  const std::string& processName() const { return m_processName; }
  const std::string& processIdText() const { return m_processIdText; }

 protected:
  void run() override { runLoop(); }

  bool inRange(int id) const { return id >= 0 && id <= m_lastId.load(std::memory_order_acquire); }
  bool queueSetting(int id, int kind, int32_t value, const char* text);
  bool applySetting(int id, int kind, int32_t value, const char* text);
  bool popRecord(LogRecord*& record);
  bool openLogger(const LogRecord* record);
  bool closeLogger(int id);
  void runLoop();
  // One pass of the writer without its sleep: writeQueued, then finishPass.
  // Returns whether the pass found any record.
  bool processPass();
  // Writes every queued record; returns whether there was any.
  bool writeQueued();
  // Keeps writing the records that follow within kLingerUs of the last one,
  // for at most kMaxLingerUs.
  void followBurst();
  // Flushes the files written to and closes those of disabled loggers.
  void finishPass();
  // Sleeps up to the pass interval, or until the queue reaches
  // kWakeQueuedRecords or the manager stops.
  void sleepBetweenPasses();
  // Runs on a producer that has just queued a record, leaving `length`
  // records in the queue.
  void wakeWriterFor(uint64_t length);
  // Publishes the producer queue's new length; under m_queueLock.
  void noteQueueLength(uint64_t length);
  void writeLine(const LogRecord* record);
  void releaseRecords(LogRecord* const* records, size_t count);
  // Makes the resident block once and fills the pool with its records.
  void fillPoolFromBlock();
  bool inBlock(const LogRecord* record) const;
  // Frees a heap record; a record of the block stays where it is.
  void freeRecord(LogRecord* record) const;

  // Counters with a single writer (the writer thread, or producers under the
  // queue lock) that other threads read.
  static void bumpCounter(std::atomic<uint64_t>& counter, uint64_t by) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  // Hooks for tests: the wall clock of new records, the back-pressure sleep
  // and its percent draw, and the writer's sleep between passes (read by the
  // writer thread, so set before the start).
  int64_t (*m_pfnNowMs)();
  void (*m_pfnSleepMs)(uint32_t ms);
  int (*m_pfnDrawPercent)();
  uint32_t m_passSleepMs = kPassSleepMs;

  std::atomic<bool> m_bRunning{false};  // guarded by m_queueLock for writes
  SemHelper m_startSem;
  std::atomic<int32_t> m_reloadSeconds{0};
  uint32_t m_configChecksum = 0;
  std::string m_processIdText;
  std::string m_processName;
  std::string m_configFileName;
  std::map<std::string, int> m_keyMap;
  std::atomic<int> m_lastId{0};
  LoggerSettings m_loggers[LOGGER_MAX];
  // Tickets of the enable and level changes: the latest issued and the latest
  // applied at once, per logger.
  std::atomic<uint32_t> m_settingTicket[LOGGER_MAX][2];
  std::atomic<uint32_t> m_immediateTicket[LOGGER_MAX][2];
  // Orders immediate enable/level changes against the writer's check and
  // apply of queued ones; taken alone, never with another lock.
  LockHelper m_settingLock;

  alignas(64) LockHelper m_queueLock;
  // The two queues swap their storage, so neither allocates once both have
  // grown to the busiest batch.
  std::vector<LogRecord*> m_producerQueue;  // guarded by m_queueLock
  std::atomic<uint64_t> m_producerLength{0};
  std::atomic<uint64_t> m_totalQueued{0};
  uint32_t m_lastAppender = 0;  // thread id; guarded by m_queueLock

  // Whether more than kBackPressureQueued records waited at the queue's last
  // change. Written under m_queueLock only when it flips, so admission reads
  // a line that stays in every producer's cache instead of the length, which
  // every append changes.
  alignas(64) std::atomic<bool> m_bOverPressure{false};

  // Set by the writer just before it sleeps; a producer reads it only when
  // the queue has reached the wake threshold, so it has a line of its own.
  alignas(64) std::atomic<bool> m_bWriterAsleep{false};
  plat::Semaphore m_wake{0, 1};

  alignas(64) LockHelper m_poolLock;
  std::vector<LogRecord*> m_pool;  // guarded by m_poolLock
  std::atomic<size_t> m_poolSize{0};
  uint32_t m_lastTaker = 0;  // thread id; guarded by m_poolLock
  // The resident block of kPoolMaxRecords records; set once, before the
  // writer first starts, and freed by the destructor.
  std::atomic<char*> m_block{nullptr};

  alignas(64) std::vector<LogRecord*> m_consumerQueue;  // writer thread only
  size_t m_consumerNext = 0;                             // writer thread only
  uint32_t m_flushCounts[LOGGER_MAX] = {};               // writer thread only
  std::atomic<uint64_t> m_totalDequeued{0};
  std::atomic<uint64_t> m_totalWrittenRecords{0};
  std::atomic<uint64_t> m_totalWrittenBytes{0};

 private:
  static int ticketSlot(int kind) { return kind == kSettingEnable ? 0 : 1; }
};
