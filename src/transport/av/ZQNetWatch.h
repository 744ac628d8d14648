// The network watch: every few seconds of an open connection it looks at
// what the peer asked for and whether local video sends failed, and moves a
// frame-drop level between 0 and 7. Each level names a frame-drop interval
// the owner is asked to apply (drop one picture in N before encoding) and an
// extra FEC redundancy for the video channel.
//
// Raising needs repeated evidence of overload: a raise comes at least three
// steps after the previous one and only when another overload was seen at
// most five steps earlier (step 0 counts as one, so a single overload at
// step 3, 4 or 5 raises). Lowering needs five calm steps in a row. Steps
// without video statistics, and every step while adaptation is off, count
// as neither and change nothing.
//
// The decision is plain logic over one state block (NetWatch_Step); the AV
// process supplies the readings and applies the result. NetWatch_Adjust is
// one whole step with the readings and the application done through hooks,
// NetWatch_Tick what the watch thread does at each timeout, and
// CZQNetWatchThread a thin thread around NetWatch_Tick with an injectable
// period.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/ZQThread.h"
#include "transport/av/ZQAVCommn.h"

constexpr uint32_t kNetWatchStepMs = 6000;    // the watch thread's period
constexpr uint32_t kDropLevelCount = 8;
constexpr uint32_t kDropLevelMax = kDropLevelCount - 1;
constexpr uint32_t kNetWatchRaiseGapSteps = 3;      // steps from one raise to the next, at least
constexpr uint32_t kNetWatchOverloadWindowSteps = 5;  // previous overload at most this many steps back
constexpr uint32_t kNetWatchCalmStepsToLower = 5;
constexpr uint32_t kNetWatchBusyRttMs = 600;  // an RTT this high or higher is not calm

// Indexed by the level: drop one frame in N (0 drops nothing) ...
constexpr int kFrameDropIntervals[kDropLevelCount] = {0, 10, 7, 6, 5, 4, 3, 2};
// ... and the extra video redundancy, percent.
constexpr uint8_t kDropRedundancyOffsets[kDropLevelCount] = {0, 0, 0, 0, 10, 15, 20, 25};

// The watch's state for one connection. The thread's own step counter and
// the send error count it saw at its previous step live here as well.
// Written only by the watch thread, except `adaptation`.
struct T_NetWatchState {
  std::atomic<uint32_t> dropLevel;  // 0..7; read by other threads
  uint32_t lastRaiseStep;     // step number of the last raise
  uint32_t lastOverloadStep;  // step number of the last step that saw overload
  uint32_t calmCount;         // calm steps in a row
  uint32_t step;              // steps taken since the thread started
  uint32_t previousErrors;    // send error count at the previous step
  std::atomic<uint32_t> adaptation;  // 0: the watch changes nothing; any thread
};

// What one step reads.
struct T_NetWatchInput {
  int sendErrorsChanged;  // the send error count changed since the previous step
  uint32_t step;          // this step's number (1 for the first)
  int haveStats;          // the statistics reading returned 1 (video is flowing)
  T_NetStatistics stats;  // valid when haveStats
};

// What one step decided.
enum NetWatchLine : int {
  kNetWatchLineNone = 0,
  kNetWatchLineOverload = 1,  // "Current Network overload found, ..." (a raise)
  kNetWatchLineFree = 2,      // "Current Network free found, ..." (a lowering)
};
struct T_NetWatchResult {
  int changed;               // 1: the level moved; ask the owner for `interval`
  uint32_t fromLevel;
  uint32_t toLevel;          // the level after the step (equals fromLevel when unchanged)
  int interval;              // kFrameDropIntervals[toLevel]
  uint8_t redundancyOffset;  // kDropRedundancyOffsets[toLevel]; set only when the owner applied the interval
  int sendBlockLogged;       // 1 when the step wrote the send-block warning
  NetWatchLine line;         // the level line the step wrote
};

// Construction: adaptation on, everything else 0.
void NetWatch_Init(T_NetWatchState* s);
// A new connection (the watch thread starts): level, steps, calm count and
// previous errors back to 0. The adaptation switch keeps its value.
void NetWatch_Reset(T_NetWatchState* s);
void NetWatch_SetAdaptation(T_NetWatchState* s, int on);

// One watch step. Logs WARN "Current Network Local Send Block found!" when
// the send errors changed; then, with statistics and adaptation on, raises
// on overload (key-frame requests or changed send errors) and lowers after
// five calm steps (no retransmission requests, RTT below 600 ms), logging the
// intervals of the old and the new level. Returns result->changed. Step
// numbers compare in unsigned 32-bit arithmetic.
int NetWatch_Step(T_NetWatchState* s, const T_NetWatchInput* in, T_NetWatchResult* result);

// The readings and actions of one step, supplied by the AV process.
struct T_NetWatchHooks {
  // The statistics since the previous call: 1 filled, 0 when video is not
  // flowing. Called once per step, whatever the switch says.
  int (*getNetStatistics)(void* user, T_NetStatistics* out);
  // Ask the owner to drop one frame in `interval`: non-zero when applied.
  int (*setFrameDropInterval)(void* user, int interval);
  // The video channel's extra redundancy, percent.
  void (*setRedundancyOffset)(void* user, uint8_t percent);
  // The failed video sends of this connection so far.
  uint32_t (*getSendErrorCount)(void* user);
  void* user;
};

// One whole step: reads the statistics, decides, and when the level moved
// asks the owner for the new interval; only when the owner applied it is the
// redundancy offset set (a refusal leaves the level moved and the offset as
// it was). Returns the level after the step; `out` (may be null) receives
// the step's decision.
uint32_t NetWatch_Adjust(T_NetWatchState* s, const T_NetWatchHooks* hooks, int sendErrorsChanged, uint32_t step,
                         T_NetWatchResult* out = nullptr);

// What the watch thread does when a period ends: compares the send error
// count with the one seen at the previous step, counts the step and runs
// NetWatch_Adjust. Returns the level after the step.
uint32_t NetWatch_Tick(T_NetWatchState* s, const T_NetWatchHooks* hooks, T_NetWatchResult* out = nullptr);

// A thread that runs NetWatch_Tick once per period until stopped.
class CZQNetWatchThread {
 public:
  CZQNetWatchThread();
  // Stops a thread still running.
  virtual ~CZQNetWatchThread();
  CZQNetWatchThread(const CZQNetWatchThread&) = delete;
  CZQNetWatchThread& operator=(const CZQNetWatchThread&) = delete;

  // The period the next Start uses (kNetWatchStepMs by default; 0 is refused).
  void SetPeriodMs(uint32_t ms);
  // Resets `state` and starts the thread; `state` and `hooks` must outlive
  // Stop. 1 started, 0 not (already running, null input, no event or
  // thread), with nothing left running.
  int Start(T_NetWatchState* state, const T_NetWatchHooks& hooks);
  // Wakes the thread at once and waits for it to end. Nothing when not
  // started.
  void Stop();
  bool IsRunning() const { return m_bStarted; }

 private:
  static uint32_t ThreadProc(void* pUser);
  static int StopNothing(void* pUser);

  CZQThread m_thread;
  CZQEvent m_event;
  T_NetWatchState* m_pState;
  T_NetWatchHooks m_hooks;
  std::atomic<uint32_t> m_nPeriodMs;  // read by the thread at each wait
  bool m_bStarted;
};
