/*
 * Post raises the count under m_mutex, never past m_maxCount, and wakes one waiter after
 * unlocking. WaitMs waits until the count is positive or the time is up, then takes one unit.
 */
#include "platform/PlatSemaphore.h"

#include <chrono>

namespace plat {

Semaphore::Semaphore(int32_t initialCount, int32_t maxCount)
    : m_count(initialCount), m_maxCount(maxCount) {}

bool Semaphore::Post() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count >= m_maxCount) return false;
    ++m_count;
  }
  m_cond.notify_one();
  return true;
}

bool Semaphore::WaitMs(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool got = m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return m_count > 0; });
  if (!got) return false;
  --m_count;
  return true;
}

}  // namespace plat
