// Waiting, with a bound, for something other threads bring about; a loop
// thread that a failing test cannot leave running; and the process's open
// descriptors and threads, for tests that check that nothing is left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/PlatProc.h"

// Polls `cond` every `pollMs` until it holds (true) or `seconds` have passed
// (false).
template <class Cond>
bool WaitUntil(Cond cond, int seconds = 10, int pollMs = 2) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

// A thread that calls `step` (with 0, 1, 2, ...) over and over until it is
// stopped. The destructor stops and joins it, so a test whose assertion
// fails while it runs ends there instead of hanging on it or aborting.
class LoopThread {
 public:
  template <class Step>
  explicit LoopThread(Step step)
      : m_thread([this, step]() mutable {
          for (uint32_t i = 0; !m_stop.load(); ++i) step(i);
        }) {}
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  // Stops and joins; nothing after the first call.
  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct ProcResources {
  int fds;
  int threads;
};

inline ProcResources ProcResourcesNow() { return {plat::ProcOpenDescriptorCount(), plat::ProcThreadCount()}; }

// Threads end a moment after they are joined from the system's view: waits
// for the counts to come back to `before`. The logging facility may close a
// file of its own meanwhile, so fewer is fine.
inline bool SettlesBackTo(const ProcResources& before) {
  return WaitUntil([&] {
    const ProcResources now = ProcResourcesNow();
    return now.fds <= before.fds && now.threads <= before.threads;
  });
}
