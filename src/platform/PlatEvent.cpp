#include "platform/PlatEvent.h"

#include <chrono>

#include "platform/PlatThread.h"

namespace plat {
namespace {

// A waiter spins this long for a Set before it sleeps. A worker that has just
// handled one buffer usually gets the next within microseconds; catching it
// spinning saves the kernel round trip of a wake-up, and an idle waiter pays
// the spin once before it sleeps.
constexpr std::chrono::microseconds kSpinBeforeSleep{20};
constexpr int kPausesPerClockRead = 32;

}  // namespace

void Event::SpinForSet() {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (!m_bHint.load(std::memory_order_acquire)) {
    for (int i = 0; i < kPausesPerClockRead; ++i) CpuRelax();
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

void Event::Set() {
  // The wake-up goes out under the mutex: once a waiter can see the flag it
  // may free the event, so Set touches nothing after the mutex is released.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bSet = true;
  m_bHint.store(true, std::memory_order_release);
  m_cond.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bSet = false;
  m_bHint.store(false, std::memory_order_relaxed);
}

bool Event::WaitLocked(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs) {
  if (timeoutMs == kInfiniteMs) {
    m_cond.wait(lock, [this] { return m_bSet; });
    return true;
  }
  return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_bSet; });
}

bool Event::WaitAndReset(uint32_t timeoutMs) {
  if (timeoutMs != 0) SpinForSet();
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool got = WaitLocked(lock, timeoutMs);
  m_bSet = false;
  m_bHint.store(false, std::memory_order_relaxed);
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
