// Counting semaphore with a maximum count and a timed wait on the monotonic
// clock, the counterpart of a Win32 semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class Semaphore {
 public:
  Semaphore(int32_t initialCount, int32_t maxCount);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one unit. False when the count is already at its maximum.
  bool Post();

  // Takes one unit, waiting up to `timeoutMs` milliseconds for it.
  // True when a unit was taken, false on time-out.
  bool WaitMs(uint32_t timeoutMs);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;  // steady_clock: CLOCK_MONOTONIC
  int32_t m_count;                 // guarded by m_mutex
  const int32_t m_maxCount;
};

}  // namespace plat
