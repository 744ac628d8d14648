// Threads, events and locks every other part of the program builds on.
//
// - CZQMutex: scope guard over a critical section its caller owns (null: no
//   locking). Sections are made with ZQ_CreateMutex and destroyed with
//   ZQ_DestroyMutex.
// - CZQMutexX: a lock that owns its section, with explicit Lock/Unlock.
//
// Sections are re-entrant: the thread that holds one may enter it again.
// Nothing here throws; failures are reported by the result and one log line.
#pragma once

#include "platform/PlatMutex.h"

// The critical section every lock of the program is built on.
using ZQSection = plat::CriticalSection;

// A new heap section, ready to enter. Never null.
ZQSection* ZQ_CreateMutex();

// Waits until no thread is inside `section` (enter, leave), then frees it.
// Null is accepted and ignored.
void ZQ_DestroyMutex(ZQSection* section);

// Enters `section` for the guard's scope; a null section makes the guard do
// nothing.
class CZQMutex {
 public:
  explicit CZQMutex(ZQSection* section);
  virtual ~CZQMutex();
  CZQMutex(const CZQMutex&) = delete;
  CZQMutex& operator=(const CZQMutex&) = delete;

 private:
  ZQSection* m_pSection;
};

// A lock that owns its section.
class CZQMutexX {
 public:
  CZQMutexX();
  // Waits until a thread that holds the section has left it, then frees it.
  virtual ~CZQMutexX();
  CZQMutexX(const CZQMutexX&) = delete;
  CZQMutexX& operator=(const CZQMutexX&) = delete;

  // Enter or leave the section; false when the object has no section.
  bool Lock();
  bool Unlock();

 private:
  ZQSection* m_pSection;
};
