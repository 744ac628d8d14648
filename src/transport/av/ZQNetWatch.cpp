// The network watch's decision and its thread.
//
// Departures from the obvious:
// - Step numbers compare by unsigned subtraction. At the start of a
//   connection the last raise and the last overload both read as step 0, so
//   the first raise can come at step 3 and a single overload at step 3, 4 or
//   5 is enough for it.
// - The statistics are read at every step, also while adaptation is off:
//   the reading restarts the request counts, so a step after the switch is
//   turned on again sees only the requests of its own period.
// - A calm step at level 0 still counts, so the count can stand above five;
//   it only matters again after an overload, which sets it to 0.
#include "transport/av/ZQNetWatch.h"

#include "base/zqlog/ZQLog.h"

void NetWatch_Reset(T_NetWatchState* s) {
  s->dropLevel = 0;
  s->lastRaiseStep = 0;
  s->lastOverloadStep = 0;
  s->calmCount = 0;
  s->step = 0;
  s->previousErrors = 0;
}

void NetWatch_Init(T_NetWatchState* s) {
  NetWatch_Reset(s);
  s->adaptation.store(1);
}

void NetWatch_SetAdaptation(T_NetWatchState* s, int on) { s->adaptation.store(on != 0 ? 1u : 0u); }

int NetWatch_Step(T_NetWatchState* s, const T_NetWatchInput* in, T_NetWatchResult* r) {
  const uint32_t from = s->dropLevel;
  r->changed = 0;
  r->fromLevel = from;
  r->toLevel = from;
  r->interval = kFrameDropIntervals[from];
  r->redundancyOffset = kDropRedundancyOffsets[from];
  r->sendBlockLogged = 0;
  r->line = kNetWatchLineNone;

  if (in->sendErrorsChanged) {
    LOGF_WARN("Current Network Local Send Block found!");
    r->sendBlockLogged = 1;
  }
  if (!in->haveStats || s->adaptation.load() == 0) return 0;

  const uint32_t step = in->step;
  uint32_t to = from;
  if (in->stats.idrRequests != 0 || in->sendErrorsChanged) {
    if (step - s->lastRaiseStep >= kNetWatchRaiseGapSteps &&
        step - s->lastOverloadStep <= kNetWatchOverloadWindowSteps && from < kDropLevelMax) {
      to = from + 1;
      s->lastRaiseStep = step;
      LOGF_INFO("Current Network overload found, change frame drop interval from:%d to %d!",
                kFrameDropIntervals[from], kFrameDropIntervals[to]);
      r->line = kNetWatchLineOverload;
    }
    s->lastOverloadStep = step;
    s->calmCount = 0;
    if (to == from) return 0;
  } else {
    if (in->stats.retransRequests != 0 || in->stats.rttMs >= kNetWatchBusyRttMs) {
      s->calmCount = 0;
    } else {
      ++s->calmCount;
    }
    if (s->calmCount < kNetWatchCalmStepsToLower || from == 0) return 0;
    to = from - 1;
    LOGF_INFO("Current Network free found, change frame drop interval from:%d to %d!",
              kFrameDropIntervals[from], kFrameDropIntervals[to]);
    r->line = kNetWatchLineFree;
    s->calmCount = 0;
  }

  s->dropLevel = to;
  r->changed = 1;
  r->toLevel = to;
  r->interval = kFrameDropIntervals[to];
  r->redundancyOffset = kDropRedundancyOffsets[to];
  return 1;
}

uint32_t NetWatch_Adjust(T_NetWatchState* s, const T_NetWatchHooks* hooks, int sendErrorsChanged, uint32_t step,
                         T_NetWatchResult* out) {
  T_NetWatchInput in{};
  in.sendErrorsChanged = sendErrorsChanged;
  in.step = step;
  in.haveStats = hooks->getNetStatistics != nullptr && hooks->getNetStatistics(hooks->user, &in.stats) != 0;
  T_NetWatchResult local{};
  T_NetWatchResult& r = out != nullptr ? *out : local;
  if (NetWatch_Step(s, &in, &r) == 0) return s->dropLevel;
  const int applied =
      hooks->setFrameDropInterval != nullptr ? hooks->setFrameDropInterval(hooks->user, r.interval) : 0;
  if (applied != 0 && hooks->setRedundancyOffset != nullptr) hooks->setRedundancyOffset(hooks->user, r.redundancyOffset);
  return s->dropLevel;
}

uint32_t NetWatch_Tick(T_NetWatchState* s, const T_NetWatchHooks* hooks, T_NetWatchResult* out) {
  const uint32_t errors = hooks->getSendErrorCount != nullptr ? hooks->getSendErrorCount(hooks->user) : 0;
  const int changed = errors != s->previousErrors ? 1 : 0;
  s->previousErrors = errors;
  ++s->step;
  return NetWatch_Adjust(s, hooks, changed, s->step, out);
}

// ---- The thread ------------------------------------------------------------------------------

CZQNetWatchThread::CZQNetWatchThread()
    : m_pState(nullptr), m_hooks{}, m_nPeriodMs(kNetWatchStepMs), m_bStarted(false) {}

CZQNetWatchThread::~CZQNetWatchThread() {
  Stop();
  m_event.Close();
}

void CZQNetWatchThread::SetPeriodMs(uint32_t ms) {
  if (ms != 0) m_nPeriodMs = ms;
}

int CZQNetWatchThread::Start(T_NetWatchState* state, const T_NetWatchHooks& hooks) {
  if (m_bStarted || state == nullptr) return 0;
  if (m_event.Create() != 1) return 0;
  m_event.Reset();  // a post left over from an earlier Stop must not end the new thread
  NetWatch_Reset(state);
  m_pState = state;
  m_hooks = hooks;
  if (m_thread.Create(&CZQNetWatchThread::ThreadProc, &CZQNetWatchThread::StopNothing, this) != 1) {
    m_pState = nullptr;
    return 0;
  }
  m_bStarted = true;
  return 1;
}

void CZQNetWatchThread::Stop() {
  if (!m_bStarted) return;
  m_event.Post();  // the thread leaves now instead of at the end of its period
  m_thread.Close();
  m_bStarted = false;
  m_pState = nullptr;
}

// runs on the watch thread
uint32_t CZQNetWatchThread::ThreadProc(void* pUser) {
  CZQNetWatchThread* self = static_cast<CZQNetWatchThread*>(pUser);
  while (self->m_event.WaitTime(self->m_nPeriodMs.load()) != 1) NetWatch_Tick(self->m_pState, &self->m_hooks);
  return 0;
}

// The thread is ended by posting the event in Stop.
int CZQNetWatchThread::StopNothing(void*) { return 0; }
