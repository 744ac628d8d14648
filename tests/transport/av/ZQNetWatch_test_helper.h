// A recording stand-in for the AV process around the network watch: it
// serves the statistics and the send error count the next step should see
// and records every frame-drop interval and redundancy offset the watch asks
// for, from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "transport/av/ZQNetWatch.h"

// One step as the table spells it:
//   'C' calm: video flowing, no requests, RTT 100 ms
//   'E' a local send failed since the previous step (statistics calm)
//   'I' the peer asked for a key frame
//   'R' the peer asked for retransmissions
//   'T' RTT of 600 ms
//   'N' no statistics (no video sent)
//   'n' no statistics, but a local send failed
struct WatchReading {
  int haveStats = 1;
  T_NetStatistics stats{100, 0, 0};
  uint32_t newSendErrors = 0;
};
WatchReading ReadingOf(char code);

class RecordingWatchOwner {
 public:
  RecordingWatchOwner();

  // What the next step reads.
  void Next(const WatchReading& r);
  // The owner refuses (0) or applies (1) the intervals from now on.
  void SetAccept(int accept) { m_nAccept.store(accept); }
  // Send errors grow by one at every reading of the count (threads test).
  void SetErrorsGrowEveryStep(bool on) { m_bGrow.store(on); }

  const T_NetWatchHooks& Hooks() const { return m_hooks; }
  std::vector<int> Intervals() const;
  std::vector<int> Offsets() const;
  int StatisticsReadings() const { return m_nStatReads.load(); }
  int ErrorReadings() const { return m_nErrorReads.load(); }
  // Waits until the send error count was read `n` times; false after a
  // generous bound.
  bool WaitForErrorReadings(int n) const;

 private:
  static int GetStats(void* user, T_NetStatistics* out);
  static int SetInterval(void* user, int interval);
  static void SetOffset(void* user, uint8_t percent);
  static uint32_t GetErrors(void* user);

  T_NetWatchHooks m_hooks;
  mutable std::mutex m_mu;
  mutable std::condition_variable m_cv;
  WatchReading m_next;
  uint32_t m_nSendErrors = 0;
  std::vector<int> m_intervals;
  std::vector<int> m_offsets;
  std::atomic<int> m_nAccept{1};
  std::atomic<bool> m_bGrow{false};
  std::atomic<int> m_nStatReads{0};
  std::atomic<int> m_nErrorReads{0};
};

// `code` repeated `n` times.
std::string Repeat(char code, int n);
