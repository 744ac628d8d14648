#include "platform/PlatSpinMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "platform/PlatThread.h"

namespace plat {
namespace {

// Long enough to outlast a holder that appends a pointer while missing a few
// cache lines, short enough that a holder that was preempted costs little.
constexpr std::chrono::microseconds kSpinBeforeSleep{5};
constexpr int kPausesPerClockRead = 16;

void FutexWait(std::atomic<int>* word, int expected) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word must be a plain int");

void SpinMutex::LockContended() {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  do {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (m_word.load(std::memory_order_relaxed) == 0 && try_lock()) return;
      CpuRelax();
    }
  } while (std::chrono::steady_clock::now() < deadline);
  // Marking the word 2 tells the holder to wake us; whoever takes the lock
  // this way keeps it marked, since other sleepers may remain.
  while (m_word.exchange(2, std::memory_order_acquire) != 0) FutexWait(&m_word, 2);
}

void SpinMutex::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<int*>(&m_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace plat
