/*
 * Implements the recording owner. ReadingOf turns one step code into that step's statistics and
 * send-error increment. The static hooks handed to the watch find the owner again through the user
 * pointer; they serve that reading and record every interval and offset request. Shared fields are
 * touched under m_mu, so the test thread and a watch thread can use them at once, and GetErrors
 * also wakes WaitForErrorReadings.
 */
#include "transport/av/ZQNetWatch_test_helper.h"

#include <chrono>

// 'C' and any unknown code fall to default and keep the calm reading from WatchReading's
// initialisers.
WatchReading ReadingOf(char code) {
  WatchReading r;
  switch (code) {
    case 'E':
      r.newSendErrors = 1;
      break;
    case 'I':
      r.stats.idrRequests = 1;
      break;
    case 'R':
      r.stats.retransRequests = 2;
      break;
    case 'T':
      r.stats.rttMs = 600;
      break;
    case 'N':
      r.haveStats = 0;
      break;
    case 'n':
      r.haveStats = 0;
      // Three failures at once, so the count grows even with no statistics to go with it.
      r.newSendErrors = 3;
      break;
    default:
      break;
  }
  return r;
}

RecordingWatchOwner::RecordingWatchOwner() {
  m_hooks.getNetStatistics = &RecordingWatchOwner::GetStats;
  m_hooks.setFrameDropInterval = &RecordingWatchOwner::SetInterval;
  m_hooks.setRedundancyOffset = &RecordingWatchOwner::SetOffset;
  m_hooks.getSendErrorCount = &RecordingWatchOwner::GetErrors;
  // With user = this, each static hook reaches this object, so the owner must outlive any watch
  // holding these hooks.
  m_hooks.user = this;
}

void RecordingWatchOwner::Next(const WatchReading& r) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_next = r;
}

std::vector<int> RecordingWatchOwner::Intervals() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_intervals;
}

std::vector<int> RecordingWatchOwner::Offsets() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_offsets;
}

bool RecordingWatchOwner::WaitForErrorReadings(int n) const {
  std::unique_lock<std::mutex> lock(m_mu);
  // The predicate is checked under m_mu, so readings made before the wait cannot be missed; this
  // returns false only if 20 seconds pass first.
  return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_nErrorReads.load() >= n; });
}

int RecordingWatchOwner::GetStats(void* user, T_NetStatistics* out) {
  RecordingWatchOwner* self = static_cast<RecordingWatchOwner*>(user);
  std::lock_guard<std::mutex> lock(self->m_mu);
  // Counted before the haveStats check, so a step without statistics still counts as a reading.
  self->m_nStatReads.fetch_add(1);
  // Returning 0 leaves *out untouched.
  if (!self->m_next.haveStats) return 0;
  *out = self->m_next.stats;
  return 1;
}

int RecordingWatchOwner::SetInterval(void* user, int interval) {
  RecordingWatchOwner* self = static_cast<RecordingWatchOwner*>(user);
  std::lock_guard<std::mutex> lock(self->m_mu);
  // Recorded whether or not the owner accepts, so refused intervals still show up in Intervals().
  self->m_intervals.push_back(interval);
  return self->m_nAccept.load();
}

void RecordingWatchOwner::SetOffset(void* user, uint8_t percent) {
  RecordingWatchOwner* self = static_cast<RecordingWatchOwner*>(user);
  std::lock_guard<std::mutex> lock(self->m_mu);
  self->m_offsets.push_back(percent);
}

uint32_t RecordingWatchOwner::GetErrors(void* user) {
  RecordingWatchOwner* self = static_cast<RecordingWatchOwner*>(user);
  uint32_t errors;
  {
    std::lock_guard<std::mutex> lock(self->m_mu);
    // The count is cumulative: each read adds this step's increment, or one when growth is on. For
    // example, 'n' after two 'E' steps returns 1, 2, then 5.
    self->m_nSendErrors += self->m_bGrow.load() ? 1 : self->m_next.newSendErrors;
    errors = self->m_nSendErrors;
    self->m_nErrorReads.fetch_add(1);
  }
  // Notified after the lock is released, so a waiter woken here does not at once block on m_mu.
  self->m_cv.notify_all();
  return errors;
}

std::string Repeat(char code, int n) { return std::string(static_cast<size_t>(n), code); }
