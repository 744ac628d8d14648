/*
 * Reads the monotonic and wall clocks and sleeps. TickMs adds a process-wide offset that tests set
 * through a relaxed atomic.
 */
#include "platform/PlatTime.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>

namespace plat {
namespace {
std::atomic<uint32_t> g_tickOffsetMs{0};
}

uint32_t TickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                      static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Truncating to 32 bits and then adding the offset wraps modulo 2^32. For example, 4294967000 ms
  // plus an offset of 500 reads 204.
  return static_cast<uint32_t>(ms) + g_tickOffsetMs.load(std::memory_order_relaxed);
}

void SetTickOffsetMs(uint32_t offsetMs) { g_tickOffsetMs.store(offsetMs, std::memory_order_relaxed); }

uint32_t TickOffsetMs() { return g_tickOffsetMs.load(std::memory_order_relaxed); }

int64_t WallTimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // The time left is written back into req, so after a signal the sleep resumes with only what
  // remains.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &req) == EINTR) {
  }
}

}  // namespace plat
