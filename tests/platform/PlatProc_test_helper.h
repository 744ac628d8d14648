// Waiting, with a bound, for something other threads bring about; and the
// process's open descriptors and threads, for tests that check that nothing
// is left behind.
#pragma once

#include <chrono>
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
