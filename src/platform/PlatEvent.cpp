#include "platform/PlatEvent.h"

#include <chrono>

namespace plat {

void Event::Set() {
  // The wake-up goes out under the mutex: once a waiter can see the flag it
  // may free the event, so Set touches nothing after the mutex is released.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bSet = true;
  m_cond.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bSet = false;
}

bool Event::WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs) {
  if (timeoutMs == kInfiniteMs) {
    m_cond.wait(lock, [this] { return m_bSet; });
    return true;
  }
  return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_bSet; });
}

bool Event::WaitAndReset(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool got = WaitLocked(lock, timeoutMs);
  m_bSet = false;
  return got;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return WaitLocked(lock, timeoutMs);
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bSet;
}

}  // namespace plat
