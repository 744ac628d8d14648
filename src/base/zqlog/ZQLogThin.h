// Thinning of log lines that a remote sender can cause once per datagram.
//
// A malformed datagram costs the sender a few bytes and the receiver a log
// line of a hundred; a flood of them would fill the disk. Every such line
// goes through one ZQLogThin: the first occurrence is written, later ones
// at most once per kLogThinIntervalMs of the caller's millisecond tick, and
// a written line carries how many like it were left out since the one
// before (" [N like it left out]"). The tick is passed in by the caller, so
// a module on an injected clock thins on that clock.
//
// One ZQLogThin per line of text; it may be shared between threads (its
// fields are atomic). Ticks wrap: the interval is an unsigned difference.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/zqlog/ZQLog.h"

constexpr uint32_t kLogThinIntervalMs = 1000;  // at most one line of a kind per second

struct ZQLogThin {
  std::atomic<uint32_t> lastMs{0};   // tick of the last written line
  std::atomic<uint32_t> leftOut{0};  // occurrences left out since then
  std::atomic<uint32_t> started{0};  // 1 once a line was written
};

// Counts one occurrence at `nowMs`. true: write the line now, *pLeftOut
// holds the occurrences left out since the last written one (then reset);
// false: leave it out (counted).
bool ZQLogThin_Take(ZQLogThin* t, uint32_t nowMs, uint32_t* pLeftOut);

// Back to the state of a new ZQLogThin (the next occurrence is written).
void ZQLogThin_Reset(ZQLogThin* t);

// LOGF_* through a ZQLogThin: ZQ_LOGF_THINNED(LOG_WARN, &thin, nowMs, "fmt", args...).
// The count of left-out lines is appended to the text when it is not 0.
#define ZQ_LOGF_THINNED(level, thin, nowMs, ...)                                     \
  do {                                                                               \
    uint32_t zqThinLeftOut_ = 0;                                                     \
    if (ZQLogThin_Take((thin), (nowMs), &zqThinLeftOut_)) {                          \
      ILogManager* zqLogMgr_ = logManagerInstance();                                 \
      if (zqLogMgr_->willAccept(0, (level))) {                                       \
        LogRecord* zqLogRec_ = zqLogMgr_->allocRecord(0, (level));                   \
        if (zqLogRec_ != nullptr) {                                                  \
          zqlog_formatRecord(zqLogRec_, __VA_ARGS__);                                \
          if (zqThinLeftOut_ != 0) {                                                 \
            zqlog_formatRecord(zqLogRec_, " [%u like it left out]", zqThinLeftOut_); \
          }                                                                          \
          zqLogMgr_->submitRecord(zqLogRec_, __FILE__, __LINE__);                    \
        }                                                                            \
      }                                                                              \
    }                                                                                \
  } while (0)
