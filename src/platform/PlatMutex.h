// Re-entrant lock, the counterpart of a Win32 critical section (and of an
// unnamed Win32 mutex, which the owning thread may also take again).
//
// The thread that holds the lock may enter it again; it is free once every
// Enter has been matched by a Leave.
#pragma once

#include <mutex>

namespace plat {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Waits without time limit until the lock is free or already held by the
  // calling thread, then takes it (once more).
  void Enter();

  // Takes the lock only when that needs no waiting. True when taken.
  bool TryEnter();

  // Gives back one Enter of the calling thread, which must hold the lock.
  void Leave();

 private:
  std::recursive_mutex m_mutex;
};

}  // namespace plat
