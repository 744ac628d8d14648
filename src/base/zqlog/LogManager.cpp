#include "base/zqlog/LogManager.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/zqlog/LineWriter.h"
#include "base/zqlog/LogFormat.h"
#include "platform/PlatConsole.h"
#include "platform/PlatFs.h"
#include "platform/PlatMemory.h"
#include "platform/PlatThread.h"
#include "platform/PlatTime.h"

namespace {

constexpr char kLevelNames[7][10] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO", "LOG_WARN",
                                     "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
constexpr size_t kLevelNameLen[7] = {9, 9, 8, 8, 9, 9, 9};
// Console colour per level (plat::ConsoleWrite attributes: 1 blue, 2 green,
// 4 red); -1 is plain output.
constexpr int kLevelColour[7] = {-1, -1, 3, 6, 4, 2, 5};
constexpr uint32_t kUnlimitedMiB = 0xFFFFFFFFu;

int clampLevel(int level) { return level < 0 ? 0 : (level > 6 ? 6 : level); }

// Local midnight of the day holding `lt`, and the midnight after it. The C
// library decides daylight saving time, so days of 23 and 25 hours end where
// the clock says they do.
void localDayBounds(const std::tm& lt, int64_t& dayStart, int64_t& dayEnd) {
  std::tm midnight = lt;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  dayStart = static_cast<int64_t>(std::mktime(&midnight));
  std::tm next = lt;
  next.tm_mday += 1;
  next.tm_hour = next.tm_min = next.tm_sec = 0;
  next.tm_isdst = -1;
  dayEnd = static_cast<int64_t>(std::mktime(&next));
}

std::tm localTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm lt{};
  localtime_r(&t, &lt);
  return lt;
}

// Each thread keeps the start of its header for the minute it logged in last
// ("[YYYY-MM-DD hh:mm:") and the part around its id ("] [0007] ["). Offsets
// from UTC are whole minutes, so every second of that minute shares its date,
// hour and minute, also across daylight-saving switches. Both parts are
// written by the same bounded writer as the rest of the line.
struct HeaderCache {
  int64_t minuteStart = -1;
  size_t minuteLen = 0;
  char minute[32];
  uint32_t threadId = 0;
  size_t threadLen = 0;
  char thread[32];
};
thread_local HeaderCache t_header;

const HeaderCache& headerFor(int64_t seconds, uint32_t threadId) {
  HeaderCache& c = t_header;
  if (c.minuteStart < 0 || seconds < c.minuteStart || seconds >= c.minuteStart + 60) {
    const std::tm lt = localTime(seconds);
    c.minuteStart = seconds - lt.tm_sec;
    char buf[128];
    LineWriter w(buf, buf + sizeof buf);
    w.putChar('[');
    w.putNumber(static_cast<uint64_t>(lt.tm_year + 1900), 4);
    w.putChar('-');
    w.putNumber(static_cast<uint64_t>(lt.tm_mon + 1), 2);
    w.putChar('-');
    w.putNumber(static_cast<uint64_t>(lt.tm_mday), 2);
    w.putChar(' ');
    w.putNumber(static_cast<uint64_t>(lt.tm_hour), 2);
    w.putChar(':');
    w.putNumber(static_cast<uint64_t>(lt.tm_min), 2);
    w.putChar(':');
    c.minuteLen = std::min(w.written(), sizeof c.minute);
    std::memcpy(c.minute, buf, c.minuteLen);
  }
  if (c.threadLen == 0 || c.threadId != threadId) {
    char buf[128];
    LineWriter w(buf, buf + sizeof buf);
    w.putChar(']');
    w.putChar(' ');
    w.putChar('[');
    w.putNumber(threadId, 4);
    w.putChar(']');
    w.putChar(' ');
    w.putChar('[');
    c.threadId = threadId;
    c.threadLen = std::min(w.written(), sizeof c.thread);
    std::memcpy(c.thread, buf, c.threadLen);
  }
  return c;
}

// The base name of the last source path each thread logged from: call sites
// pass the same literal again and again. The cache keeps a copy of the path,
// and a hit needs the same pointer and the same text, since a caller may hand
// the same buffer again with another path in it; the comparison stops at the
// first difference or NUL, so it never reads past a shorter text.
struct SourceCache {
  const char* path = nullptr;
  const char* base = nullptr;
  size_t baseLen = 0;
  char copy[256];
};
thread_local SourceCache t_source;

const SourceCache& sourceFor(const char* path) {
  SourceCache& c = t_source;
  if (c.path == path && std::strncmp(path, c.copy, sizeof c.copy) == 0) return c;
  const char* base = path;
  const char* p = path;
  for (; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  c.base = base;
  c.baseLen = static_cast<size_t>(p - base);
  const size_t len = static_cast<size_t>(p - path);
  if (len < sizeof c.copy) {
    std::memcpy(c.copy, path, len + 1);
    c.path = path;
  } else {
    c.path = nullptr;  // too long to keep: computed again next time
  }
  return c;
}

constexpr size_t kCacheLineBytes = 64;
constexpr size_t kTouchedLines = 3;  // record head plus a line of about 150 bytes

void touchForWriting(LogRecord* record) {
  volatile char* bytes = reinterpret_cast<volatile char*>(record->text);
  for (size_t line = 1; line <= kTouchedLines; ++line) bytes[line * kCacheLineBytes - offsetof(LogRecord, text)] = 0;
}

// Records the pool's next takers are asked to fetch ahead.
constexpr size_t kFetchedAheadRecords = 2;

// Asks for the lines touchForWriting stores into, without waiting for them.
void fetchForWriting(const LogRecord* record) {
  const char* bytes = reinterpret_cast<const char*>(record);
  for (size_t line = 0; line <= kTouchedLines; ++line) __builtin_prefetch(bytes + line * kCacheLineBytes, 1, 3);
}

void sleepMs(uint32_t ms) { plat::SleepMs(ms); }

int drawPercent() {
  thread_local unsigned t_seed = static_cast<unsigned>(plat::TickMs()) ^ plat::CurrentThreadId();
  return rand_r(&t_seed) % 100;
}

LogRecord* newRecord() { return static_cast<LogRecord*>(std::malloc(sizeof(LogRecord))); }

// Records in the resident block start on cache lines of their own.
constexpr size_t kBlockStride = (sizeof(LogRecord) + kCacheLineBytes - 1) / kCacheLineBytes * kCacheLineBytes;

std::string baseProcessName() {
  const std::string exe = plat::ExecutablePath();
  if (exe.empty()) return "process";
  std::string name = exe.substr(exe.find_last_of("\\/") + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void stopAtExit() { logManagerInstance()->stopLogging(); }

}  // namespace

void LoggerSettings::reset() {
  key.clear();
  name.clear();
  path = "./log/";
  level.store(LOG_DEBUG);
  display = true;
  outfile = true;
  monthdir = false;
  limitsize = 100;
  enable.store(false);
  fileline.store(true);
  keepSeconds = 0;
  fileTime = dayStart = dayEnd = 0;
  index = 0;
  bytes = 0;
  file.close();
  history.clear();
}

ILogManager* logManagerInstance() {
  static LogManager* const s_manager = [] {
    auto* manager = new LogManager();
    std::atexit(stopAtExit);
    return manager;
  }();
  return s_manager;
}

void zqlog_formatRecord(LogRecord* record, const char* format, ...) {
  const int room = LOG_LINE_BUDGET - record->length;
  if (room <= 0) return;
  char* at = record->text + record->length;
  va_list args;
  va_start(args, format);
  const int n = zqlog_vformat(at, static_cast<size_t>(room), format, args);
  va_end(args);
  if (n < 0) {
    *at = '\0';  // a failed conversion adds no text
  } else if (n >= room) {
    record->length = LOG_LINE_BUDGET;  // cut: the text is full
  } else {
    record->length += n;
  }
}

LogManager::LogManager()
    : m_pfnNowMs(&plat::WallTimeMs), m_pfnSleepMs(&sleepMs), m_pfnDrawPercent(&drawPercent) {
  char pid[16];
  std::snprintf(pid, sizeof pid, "%06u", plat::ProcessId());
  m_processIdText = pid;
  m_processName = baseProcessName();
  for (int id = 0; id < LOGGER_MAX; ++id) {
    for (int slot = 0; slot < 2; ++slot) {
      m_settingTicket[id][slot].store(0);
      m_immediateTicket[id][slot].store(0);
    }
  }
  m_loggers[0].key = "Debug";
  m_loggers[0].name = "Debug";
  m_loggers[0].enable.store(true);
  m_keyMap["Debug"] = 0;
  m_pool.reserve(kPoolMaxRecords + 1);
  m_producerQueue.reserve(kWakeQueuedRecords * 4);
  m_consumerQueue.reserve(kWakeQueuedRecords * 4);
}

LogManager::~LogManager() {
  stopLogging();
  for (size_t i = m_consumerNext; i < m_consumerQueue.size(); ++i) freeRecord(m_consumerQueue[i]);
  for (LogRecord* r : m_producerQueue) freeRecord(r);
  for (LogRecord* r : m_pool) freeRecord(r);
  plat::FreeResidentBlock(m_block.load());
  for (LoggerSettings& row : m_loggers) row.reset();
}

// ---- admission and records -------------------------------------------------

uint32_t LogManager::backPressureDelayMs(uint64_t queued) {
  if (queued <= kBackPressureQueued) return 0;
  const uint64_t d = (queued - kBackPressureQueued) * 100 / kBackPressureQueued;
  return d > kBackPressureMaxMs ? kBackPressureMaxMs : static_cast<uint32_t>(d);
}

bool LogManager::willAccept(int id, int level) {
  if (!inRange(id) || !m_bRunning.load(std::memory_order_relaxed)) return false;
  const LoggerSettings& row = m_loggers[id];
  if (!row.enable.load(std::memory_order_relaxed) ||
      level < row.level.load(std::memory_order_relaxed)) {
    return false;
  }
  if (!m_bOverPressure.load(std::memory_order_relaxed)) return true;
  uint64_t n = m_producerLength.load(std::memory_order_relaxed);
  if (n <= kBackPressureQueued) return true;
  const uint32_t d = backPressureDelayMs(n);
  if (static_cast<uint32_t>(m_pfnDrawPercent()) >= d) return true;
  if (d > 50) {
    LockHelperGuard guard(m_queueLock);
    n = m_producerQueue.size();
  }
  if (n > kBackPressureQueued) m_pfnSleepMs(d);
  return true;
}

LogRecord* LogManager::allocRecord(int id, int level) {
  LogRecord* record = nullptr;
  if (m_poolSize.load(std::memory_order_relaxed) != 0) {
    LockHelperGuard guard(m_poolLock);
    if (!m_pool.empty()) {
      record = m_pool.back();
      m_pool.pop_back();
      m_poolSize.store(m_pool.size(), std::memory_order_relaxed);
      // The records the next calls take were last read by the writer thread
      // too. A line from another core takes longer than the stores of one
      // call can hide, so theirs are asked for now, while this line is
      // formatted, and the calls of a burst find them here. Only while one
      // thread takes them in a row: among several producers the next record
      // goes to another, which would then have to take its lines back.
      const uint32_t taker = plat::CurrentThreadId();
      if (taker == m_lastTaker) {
        const size_t left = m_pool.size();
        for (size_t ahead = 1; ahead <= kFetchedAheadRecords && ahead <= left; ++ahead) {
          fetchForWriting(m_pool[left - ahead]);
        }
      }
      m_lastTaker = taker;
    }
  }
  if (record == nullptr && (record = newRecord()) == nullptr) return nullptr;
  // The writer thread read this record last, so the lines a typical line
  // fills are shared with its cache. Storing into them first lets their
  // take-back for writing overlap with the work below instead of stalling the
  // formatter one line at a time.
  touchForWriting(record);

  record->id = id;
  record->level = level;
  record->kind = 0;
  record->value = 0;
  record->ticket = 0;
  const int64_t nowMs = m_pfnNowMs();
  record->seconds = nowMs / 1000;
  record->milliseconds = static_cast<int32_t>(nowMs % 1000);
  record->threadId = plat::CurrentThreadId();

  // The header; with the whole budget ahead, the writer's limits never cut
  // it, so the cached parts are copied as they are.
  const HeaderCache& h = headerFor(record->seconds, record->threadId);
  const int lv = clampLevel(level);
  char* at = record->text;
  std::memcpy(at, h.minute, h.minuteLen);
  at += h.minuteLen;
  LineWriter w(at, record->text + LOG_LINE_BUDGET);
  w.putNumber(static_cast<uint64_t>(record->seconds - h.minuteStart), 2);
  w.putChar('.');
  w.putNumber(static_cast<uint64_t>(record->milliseconds), 3);
  w.putBytes(h.thread, h.threadLen);
  w.putBytes(kLevelNames[lv], kLevelNameLen[lv]);
  w.putChar(']');
  w.putChar(' ');
  record->length = static_cast<int32_t>(h.minuteLen + w.written());
  record->text[record->length] = '\0';
  return record;
}

void LogManager::releaseRecord(LogRecord* record) {
  if (record != nullptr) releaseRecords(&record, 1);
}

void LogManager::releaseRecords(LogRecord* const* records, size_t count) {
  for (; count > kReleaseBatch; records += kReleaseBatch, count -= kReleaseBatch) {
    releaseRecords(records, kReleaseBatch);
  }
  if (count == 0) return;
  bool anyFromBlock = false;
  for (size_t i = 0; i < count; ++i) anyFromBlock = anyFromBlock || inBlock(records[i]);
  if (!anyFromBlock && m_poolSize.load(std::memory_order_relaxed) >= kPoolMaxRecords) {
    for (size_t i = 0; i < count; ++i) std::free(records[i]);
    return;
  }
  LogRecord* dropped[kReleaseBatch];
  size_t droppedCount = 0;
  {
    LockHelperGuard guard(m_poolLock);
    for (size_t i = 0; i < count; ++i) {
      LogRecord* r = records[i];
      if (m_pool.size() < kPoolMaxRecords) {
        m_pool.push_back(r);
        continue;
      }
      if (!inBlock(r)) {
        dropped[droppedCount++] = r;
        continue;
      }
      // A full pool with a block record outside it holds a heap record: the
      // block holds no more records than the pool.
      const auto heap = std::find_if(m_pool.begin(), m_pool.end(),
                                     [this](const LogRecord* p) { return !inBlock(p); });
      if (heap != m_pool.end()) {
        dropped[droppedCount++] = *heap;
        m_pool.erase(heap);
      }
      m_pool.push_back(r);
    }
    m_poolSize.store(m_pool.size(), std::memory_order_relaxed);
  }
  for (size_t i = 0; i < droppedCount; ++i) std::free(dropped[i]);
}

bool LogManager::inBlock(const LogRecord* record) const {
  const auto block = reinterpret_cast<uintptr_t>(m_block.load(std::memory_order_acquire));
  const auto at = reinterpret_cast<uintptr_t>(record);
  return block != 0 && at >= block && at < block + kPoolMaxRecords * kBlockStride;
}

void LogManager::freeRecord(LogRecord* record) const {
  if (!inBlock(record)) std::free(record);
}

void LogManager::fillPoolFromBlock() {
  if (m_block.load() != nullptr) return;
  char* block = static_cast<char*>(plat::AllocResidentBlock(kPoolMaxRecords * kBlockStride));
  if (block == nullptr) return;  // the heap serves every record instead
  LockHelperGuard guard(m_poolLock);
  // Heap records taken and returned before the first start give way.
  for (LogRecord* r : m_pool) std::free(r);
  m_pool.clear();
  m_block.store(block, std::memory_order_release);
  // The first taken is the first in memory, so a burst walks the block
  // forwards.
  for (size_t i = kPoolMaxRecords; i-- > 0;) m_pool.push_back(reinterpret_cast<LogRecord*>(block + i * kBlockStride));
  m_poolSize.store(m_pool.size(), std::memory_order_relaxed);
}

bool LogManager::submitRecord(LogRecord* record, const char* file, int line) {
  if (record == nullptr) return false;
  const int id = record->id;
  if (!inRange(id) || !m_bRunning.load(std::memory_order_relaxed) ||
      !m_loggers[id].enable.load(std::memory_order_relaxed) ||
      record->level < m_loggers[id].level.load(std::memory_order_relaxed)) {
    releaseRecord(record);
    return false;
  }
  if (m_loggers[id].fileline.load(std::memory_order_relaxed) && file != nullptr) {
    const SourceCache& src = sourceFor(file);
    LineWriter w(record->text + record->length, record->text + LOG_LINE_BUDGET);
    w.putChar(' ');
    w.putChar('[');
    w.putBytes(src.base, src.baseLen);
    w.putChar(':');
    w.putNumber(static_cast<uint64_t>(line < 0 ? 0 : line), 0);
    w.putChar(']');
    record->length += static_cast<int32_t>(w.written());
  }
  if (record->length + 3 > LOG_LINE_BUDGET) record->length = LOG_LINE_BUDGET - 3;
  record->text[record->length] = '\r';
  record->text[record->length + 1] = '\n';
  record->text[record->length + 2] = '\0';
  record->length += 2;

  uint64_t length = 0;
  {
    LockHelperGuard guard(m_queueLock);
    if (!m_bRunning.load(std::memory_order_relaxed)) {
      length = UINT64_MAX;
    } else {
      m_producerQueue.push_back(record);
      length = m_producerQueue.size();
      noteQueueLength(length);
      bumpCounter(m_totalQueued, 1);
      // The queue's storage was the writer's before the last swap; the line
      // a few appends ahead is asked for now, so no append waits for it.
      // Again only for a thread appending in a row.
      constexpr size_t kSlotsPerLine = kCacheLineBytes / sizeof(LogRecord*);
      const uint32_t appender = record->threadId;
      if (appender == m_lastAppender && length + kSlotsPerLine < m_producerQueue.capacity()) {
        __builtin_prefetch(m_producerQueue.data() + length + kSlotsPerLine, 1, 3);
      }
      m_lastAppender = appender;
    }
  }
  if (length == UINT64_MAX) {  // stopped while this line was being formatted
    releaseRecord(record);
    return false;
  }
  wakeWriterFor(length);
  return true;
}

void LogManager::noteQueueLength(uint64_t length) {
  m_producerLength.store(length, std::memory_order_relaxed);
  const bool over = length > kBackPressureQueued;
  if (m_bOverPressure.load(std::memory_order_relaxed) != over) m_bOverPressure.store(over, std::memory_order_relaxed);
}

void LogManager::wakeWriterFor(uint64_t length) {
  if (length < kWakeQueuedRecords) return;
  // The writer looks at the queue under the queue lock after setting its
  // flag (sleepBetweenPasses). Either that look came after this record was
  // appended and saw it, or it came before, and then the lock carries the
  // flag to this load. Of the producers that see the flag, the one that
  // clears it posts.
  if (m_bWriterAsleep.load(std::memory_order_relaxed) &&
      m_bWriterAsleep.exchange(false, std::memory_order_relaxed)) {
    m_wake.Post();
  }
}

// ---- settings ----------------------------------------------------------------

bool LogManager::setLoggerEnabled(int id, bool on) {
  if (!inRange(id)) return false;
  if (!on) return queueSetting(id, kSettingEnable, 0, nullptr);
  LockHelperGuard guard(m_settingLock);
  const uint32_t t = m_settingTicket[id][0].fetch_add(1) + 1;
  m_loggers[id].enable.store(true);
  m_immediateTicket[id][0].store(t);
  return true;
}

bool LogManager::setMinLevel(int id, int level) {
  if (!inRange(id)) return false;
  if (level > m_loggers[id].level.load()) return queueSetting(id, kSettingLevel, level, nullptr);
  LockHelperGuard guard(m_settingLock);
  const uint32_t t = m_settingTicket[id][1].fetch_add(1) + 1;
  m_loggers[id].level.store(level);
  m_immediateTicket[id][1].store(t);
  return true;
}

bool LogManager::setDisplayName(int id, const char* name) {
  if (!inRange(id) || name == nullptr || *name == '\0') return false;
  return queueSetting(id, kSettingName, 0, name);
}

bool LogManager::setOutputDir(int id, const char* path) {
  if (!inRange(id) || path == nullptr || *path == '\0') return false;
  std::string dir(path);
  if (dir.back() != '\\' && dir.back() != '/') dir += '/';
  return queueSetting(id, kSettingPath, 0, dir.c_str());
}

bool LogManager::setShowFileLine(int id, bool on) { return queueSetting(id, kSettingFileLine, on, nullptr); }
bool LogManager::setConsoleEcho(int id, bool on) { return queueSetting(id, kSettingDisplay, on, nullptr); }
bool LogManager::setWriteFile(int id, bool on) { return queueSetting(id, kSettingOutFile, on, nullptr); }
bool LogManager::setMonthFolders(int id, bool on) { return queueSetting(id, kSettingMonthDir, on, nullptr); }
bool LogManager::setKeepSeconds(int id, int32_t seconds) { return queueSetting(id, kSettingKeepSeconds, seconds, nullptr); }

bool LogManager::setFileSizeLimit(int id, uint32_t mib) {
  if (mib == 0) mib = kUnlimitedMiB;
  return queueSetting(id, kSettingLimitSize, static_cast<int32_t>(mib), nullptr);
}

bool LogManager::setReloadInterval(int32_t seconds) {
  m_reloadSeconds.store(seconds);
  return true;
}

bool LogManager::queueSetting(int id, int kind, int32_t value, const char* text) {
  if (!inRange(id)) return false;
  const size_t textLen = text ? std::strlen(text) : 0;
  if (textLen >= static_cast<size_t>(LOG_LINE_BUDGET)) return false;
  uint32_t ticket = 0;
  if (kind == kSettingEnable || kind == kSettingLevel) {
    ticket = m_settingTicket[id][ticketSlot(kind)].fetch_add(1) + 1;
  }
  if (m_bRunning.load()) {
    LogRecord* record = allocRecord(id, LOG_DEBUG);
    if (record == nullptr) return false;
    record->kind = kind;
    record->value = value;
    record->ticket = ticket;
    std::memcpy(record->text, text ? text : "", textLen + 1);
    record->length = static_cast<int32_t>(textLen);
    uint64_t length = 0;
    {
      LockHelperGuard guard(m_queueLock);
      if (m_bRunning.load(std::memory_order_relaxed)) {
        m_producerQueue.push_back(record);
        length = m_producerQueue.size();
        noteQueueLength(length);
      }
    }
    if (length != 0) {
      wakeWriterFor(length);
      return true;
    }
    releaseRecord(record);  // the writer has ended: apply here instead
  }
  LockHelperGuard guard(m_settingLock);
  if (ticket != 0) m_immediateTicket[id][ticketSlot(kind)].store(ticket);
  return applySetting(id, kind, value, text);
}

bool LogManager::applySetting(int id, int kind, int32_t value, const char* text) {
  if (!inRange(id)) return false;
  LoggerSettings& row = m_loggers[id];
  switch (kind) {
    case kSettingEnable: row.enable.store(value != 0); break;
    case kSettingName: row.name = text ? text : ""; break;
    case kSettingPath: row.path = text ? text : ""; break;
    case kSettingLevel: row.level.store(value); break;
    case kSettingFileLine: row.fileline.store(value != 0); break;
    case kSettingDisplay: row.display = value != 0; break;
    case kSettingOutFile: row.outfile = value != 0; break;
    case kSettingLimitSize: row.limitsize = static_cast<uint32_t>(value); break;
    case kSettingMonthDir: row.monthdir = value != 0; break;
    case kSettingKeepSeconds: row.keepSeconds = value < 0 ? 0 : value; break;
    default: break;
  }
  return true;
}

// ---- queries ------------------------------------------------------------------

bool LogManager::isLoggerEnabled(int id) { return inRange(id) && m_loggers[id].enable.load(); }
uint64_t LogManager::totalWrittenRecords() { return m_totalWrittenRecords.load(); }
uint64_t LogManager::totalWrittenBytes() { return m_totalWrittenBytes.load(); }
uint64_t LogManager::totalQueued() { return m_totalQueued.load(); }
uint64_t LogManager::totalDequeued() { return m_totalDequeued.load(); }

bool LogManager::readSettings(int id, LoggerConfig& out) {
  if (!inRange(id)) return false;
  // Every change, queued or immediate, is applied under this lock.
  LockHelperGuard guard(m_settingLock);
  const LoggerSettings& row = m_loggers[id];
  out.key = row.key;
  out.name = row.name;
  out.path = row.path;
  out.level = row.level.load();
  out.display = row.display;
  out.outfile = row.outfile;
  out.monthdir = row.monthdir;
  out.limitsize = row.limitsize;
  out.fileline = row.fileline.load();
  out.enable = row.enable.load();
  out.reserve = row.keepSeconds;
  return true;
}

int LogManager::activeLoggerCount() {
  int count = 0;
  const int last = m_lastId.load();
  for (int id = 0; id <= last; ++id) count += m_loggers[id].enable.load() ? 1 : 0;
  return count;
}

int LogManager::lookupLogger(const char* key) {
  if (key == nullptr) return -1;
  const auto it = m_keyMap.find(key);
  return it == m_keyMap.end() ? -1 : it->second;
}

// ---- start, stop and the writer thread -----------------------------------------

bool LogManager::startLogging() {
  if (m_bRunning.load()) {
    printColored("zqlog already start \r\n", LOG_FATAL);
    return false;
  }
  fillPoolFromBlock();
  m_startSem.create();
  if (!start()) return false;
  return m_startSem.wait();
}

bool LogManager::stopLogging() {
  if (!m_bRunning.load()) return false;
  printColored("zqlog stopping \r\n", LOG_FATAL);
  {
    LockHelperGuard guard(m_queueLock);
    m_bRunning.store(false);
  }
  m_wake.Post();  // whether or not the writer is asleep: stopping is rare
  wait();
  // The heap records go; those of the resident block stay for a later start.
  LockHelperGuard guard(m_poolLock);
  const auto heap = std::stable_partition(m_pool.begin(), m_pool.end(),
                                          [this](const LogRecord* r) { return inBlock(r); });
  for (auto it = heap; it != m_pool.end(); ++it) std::free(*it);
  m_pool.erase(heap, m_pool.end());
  m_poolSize.store(m_pool.size());
  return true;
}

bool LogManager::popRecord(LogRecord*& record) {
  if (m_consumerNext == m_consumerQueue.size()) {
    m_consumerQueue.clear();
    m_consumerNext = 0;
    if (m_producerLength.load(std::memory_order_relaxed) == 0) return false;
    LockHelperGuard guard(m_queueLock);
    if (m_producerQueue.empty()) return false;
    m_producerQueue.swap(m_consumerQueue);
    noteQueueLength(0);
  }
  record = m_consumerQueue[m_consumerNext++];
  return true;
}

void LogManager::runLoop() {
  plat::SetCurrentThreadName("zqlog");
  {
    LockHelperGuard guard(m_queueLock);
    m_bRunning.store(true);
  }
  m_startSem.post();
  for (uint32_t& count : m_flushCounts) count = 0;
  int64_t lastReload = static_cast<int64_t>(std::time(nullptr));

  for (;;) {
    if (writeQueued()) followBurst();
    finishPass();
    sleepBetweenPasses();

    bool finished = false;
    {
      LockHelperGuard guard(m_queueLock);
      finished = !m_bRunning.load(std::memory_order_relaxed) && m_producerQueue.empty();
    }
    if (finished && m_consumerNext == m_consumerQueue.size()) {
      for (int id = 0; id <= m_lastId.load(); ++id) {
        if (m_loggers[id].enable.load()) {
          m_loggers[id].enable.store(false);
          m_loggers[id].file.close();
        }
      }
      return;
    }

    const int32_t interval = m_reloadSeconds.load();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (interval != 0 && now - lastReload > interval) {
      reloadConfig();
      lastReload = now;
    }
  }
}

// A writer that has just written lines often finds more of the same burst
// within microseconds. Following the burst keeps the records in flight few,
// so producers keep finding them in the pool, and spares them the wake-up.
// The writer looks at the queue only every few microseconds: each look pulls
// the line producers append through back into shared state, and costs the
// next append a round trip to take it back.
void LogManager::followBurst() {
  using Clock = std::chrono::steady_clock;
  constexpr int kPausesPerClockRead = 16;
  constexpr auto kLookInterval = std::chrono::microseconds(5);
  const auto start = Clock::now();
  const auto limit = start + std::chrono::microseconds(kMaxLingerUs);
  auto quietUntil = start + std::chrono::microseconds(kLingerUs);
  auto nextLook = start + kLookInterval;
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) plat::CpuRelax();
    auto now = Clock::now();
    if (now < nextLook) continue;
    if (writeQueued()) {
      now = Clock::now();
      quietUntil = now + std::chrono::microseconds(kLingerUs);
    }
    nextLook = now + kLookInterval;
    if (now >= quietUntil || now >= limit || !m_bRunning.load(std::memory_order_relaxed)) return;
  }
}

void LogManager::sleepBetweenPasses() {
  // Announce first, then look under the queue lock: a producer that appends
  // the record reaching the threshold after this look finds the flag set
  // (see wakeWriterFor).
  m_bWriterAsleep.store(true, std::memory_order_relaxed);
  bool due = false;
  {
    LockHelperGuard guard(m_queueLock);
    due = m_producerQueue.size() >= kWakeQueuedRecords || !m_bRunning.load(std::memory_order_relaxed);
  }
  if (!due) m_wake.WaitMs(m_passSleepMs);
  m_bWriterAsleep.store(false, std::memory_order_relaxed);
}

bool LogManager::processPass() {
  const bool found = writeQueued();
  finishPass();
  return found;
}

bool LogManager::writeQueued() {
  // Written records go back to the pool a batch at a time, so the writer
  // takes the pool lock once per batch rather than once per line.
  LogRecord* written[kReleaseBatch];
  size_t count = 0;
  LogRecord* record = nullptr;
  bool found = false;
  while (popRecord(record)) {
    found = true;
    writeLine(record);
    written[count++] = record;
    if (count == kReleaseBatch) {
      releaseRecords(written, count);
      count = 0;
    }
  }
  releaseRecords(written, count);
  return found;
}

void LogManager::finishPass() {
  const int last = m_lastId.load();
  for (int id = 0; id <= last; ++id) {
    LoggerSettings& row = m_loggers[id];
    if (row.enable.load()) {
      if (m_flushCounts[id] > 0) {
        row.file.flush();
        m_flushCounts[id] = 0;
      }
    } else if (row.file.isOpen()) {
      row.file.close();
    }
  }
}

// Writes one record; the caller returns it to the pool.
void LogManager::writeLine(const LogRecord* record) {
  const int id = record->id;
  if (!inRange(id)) return;
  LoggerSettings& row = m_loggers[id];
  if (record->kind != 0) {
    bool applied = false;
    {
      // Checked and applied in one step, so an immediate change cannot land
      // between the check and the store and then be overwritten.
      LockHelperGuard guard(m_settingLock);
      const bool overtaken =
          record->ticket != 0 &&
          record->ticket <= m_immediateTicket[id][ticketSlot(record->kind)].load();
      if (!overtaken) {
        const std::string text(record->text, static_cast<size_t>(record->length));
        applied = applySetting(id, record->kind, record->value, text.c_str());
      }
    }
    if (applied) closeLogger(id);
    return;
  }
  bumpCounter(m_totalDequeued, 1);
  if (!row.enable.load(std::memory_order_relaxed) || record->level < row.level.load(std::memory_order_relaxed)) {
    return;
  }
  if (row.display) printColored(record->text, record->level);
  if (row.outfile) {
    if (!openLogger(record)) return;
    row.file.write(record->text, static_cast<size_t>(record->length));
    row.bytes += static_cast<uint64_t>(record->length);
    ++m_flushCounts[id];
  }
  bumpCounter(m_totalWrittenRecords, 1);
  bumpCounter(m_totalWrittenBytes, static_cast<uint64_t>(record->length));
}

bool LogManager::closeLogger(int id) {
  if (!inRange(id)) {
    printColored("zqlog: closeLogger can not close, invalide logger id! \r\n", LOG_FATAL);
    return false;
  }
  LoggerSettings& row = m_loggers[id];
  if (!row.file.isOpen()) return false;
  row.file.close();
  return true;
}

bool LogManager::openLogger(const LogRecord* record) {
  const int id = record->id;
  if (!inRange(id)) {
    printColored("zqlog: openLogger can not open, invalide logger id! \r\n", LOG_FATAL);
    return false;
  }
  LoggerSettings& row = m_loggers[id];
  if (!row.enable.load() || !row.outfile || record->level < row.level.load()) return false;

  const bool sameDay = record->seconds >= row.dayStart && record->seconds < row.dayEnd;
  const bool overSize = row.bytes > static_cast<uint64_t>(row.limitsize) * kFileSizeUnit;
  if (!sameDay) {
    row.index = 0;
    row.file.close();
  } else if (overSize) {
    row.index += 1;
    row.file.close();
  }
  if (row.file.isOpen()) return true;

  row.fileTime = record->seconds;
  row.bytes = 0;
  const std::tm lt = localTime(record->seconds);
  localDayBounds(lt, row.dayStart, row.dayEnd);

  std::string dir = row.path;
  if (row.monthdir) {
    char month[32];
    std::snprintf(month, sizeof month, "%04d_%02d/", lt.tm_year + 1900, lt.tm_mon + 1);
    dir += month;
  }
  if (!plat::IsDirectory(dir.c_str())) makeDirectories(dir);

  char name[512];
  std::snprintf(name, sizeof name, "%s_%s_%04d%02d%02d%02d%02d_%s_%03u.log", m_processName.c_str(),
                row.name.c_str(), lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                lt.tm_min, m_processIdText.c_str(), static_cast<unsigned>(row.index));
  const std::string path = dir + name;
  const int64_t size = row.file.open(path.c_str(), "ab");
  if (size < 0 || !row.file.isOpen()) {
    printColored("!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n", LOG_FATAL);
    char line[1024];
    std::snprintf(line, sizeof line, "zqlog: can not open log file %s. \r\n", path.c_str());
    printColored(line, LOG_FATAL);
    printColored("!!!!!!!!!!!!!!!!!!!!!!!!!! \r\n", LOG_FATAL);
    row.file.close();
    row.outfile = false;
    return false;
  }
  row.bytes = static_cast<uint64_t>(size);

  if (row.keepSeconds > 0) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (row.history.size() > 7) {
      while (!row.history.empty() && row.history.front().first < now - row.keepSeconds) {
        LogFile::remove(row.history.front().second.c_str());
        row.history.pop_front();
      }
    }
    if (row.history.empty() || row.history.back().second != path) row.history.emplace_back(now, path);
  }
  return true;
}

// ---- console and directories --------------------------------------------------------

void LogManager::printColored(const char* text, int level) {
  // Never destroyed: the exit hook's stop and the writer's last pass print
  // after the static objects made later than the manager are gone.
  static LockHelper* const s_consoleLock = new LockHelper();
  if (level >= LOG_INFO && level <= LOG_FATAL) {
    LockHelperGuard guard(*s_consoleLock);
    plat::ConsoleWrite(text, kLevelColour[level]);
  } else {
    plat::ConsoleWrite(text, -1);
  }
}

void LogManager::fixSlashes(std::string& path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.back() != '/') path += '/';
}

bool LogManager::makeDirectories(std::string path) {
  if (path.empty()) return true;
  fixSlashes(path);
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && !plat::IsDirectory(prefix.c_str()) && !plat::MakeDir(prefix.c_str())) {
      return false;
    }
  }
  return true;
}

// ---- loggers and configuration ---------------------------------------------------------

int LogManager::CreateLogger(const char* key) {
  if (key == nullptr) return -1;
  const std::string k = trimChars(key, nullptr);  // as the configuration parser trims

  const auto it = m_keyMap.find(k);
  if (it != m_keyMap.end() && it->second != -1) return it->second;
  const int id = m_lastId.load() + 1;
  if (id >= LOGGER_MAX) {
    printColored("zqlog: CreateLogger can not create|writeover, because loggerid need < LOGGER_MAX! \r\n",
                 LOG_FATAL);
    return -1;
  }
  m_keyMap[k] = id;
  m_loggers[id].key = k;
  m_loggers[id].name = k;
  m_loggers[id].enable.store(true);
  m_lastId.store(id, std::memory_order_release);
  return id;
}

