// A mutex for very short critical sections: it spins briefly before it
// sleeps, as a Win32 critical section with a spin count does. Contended
// appends of a pointer stay in user space instead of costing two system
// calls each.
//
// The lock is one word: 0 free, 1 held, 2 held while a thread may sleep on
// it. A waiter watches the word with plain loads for a few microseconds and
// tries to take it only when it reads free, so spinning does not pull the
// line away from the holder; only then does it sleep in the kernel. Unlock
// makes a system call only when someone may be asleep.
#pragma once

#include <atomic>

namespace plat {

class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() {
    int expected = 0;
    if (!m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockContended();
    }
  }
  void unlock() {
    if (m_word.exchange(0, std::memory_order_release) == 2) WakeOne();
  }
  bool try_lock() {
    int expected = 0;
    return m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }

 private:
  void LockContended();
  void WakeOne();

  std::atomic<int> m_word{0};
};

}  // namespace plat
