// Manual-reset event, the counterpart of a Win32 event: a flag under a mutex
// with a condition variable whose timed waits run on the monotonic clock.
//
// WaitAndReset checks the flag and clears it in one step under the mutex, so
// a Set that comes in between a wake-up and its reset cannot be lost. Before
// it sleeps it spins for about 20 microseconds on a copy of the flag, which
// spares a waiter that is posted to again at once the kernel's wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

class Event {
 public:
  // Waits for ever.
  static constexpr uint32_t kInfiniteMs = 0xFFFFFFFFu;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter.
  void Set();

  // Clears the flag.
  void Reset();

  // Waits up to `timeoutMs` (kInfiniteMs: no limit) for the flag and clears it
  // before returning. True when the flag was set, false on time-out.
  bool WaitAndReset(uint32_t timeoutMs);

  // Waits like WaitAndReset but leaves the flag set.
  bool Wait(uint32_t timeoutMs);

  // The flag as it is now.
  bool IsSet();

 private:
  bool WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs);
  void SpinForSet();

  std::mutex m_mutex;
  std::condition_variable m_cond;  // steady_clock: CLOCK_MONOTONIC
  bool m_bSet = false;             // guarded by m_mutex
  std::atomic<bool> m_bHint{false};  // m_bSet as last stored, read while spinning
};

}  // namespace plat
