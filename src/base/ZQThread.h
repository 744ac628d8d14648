// Threads, events and locks every other part of the program builds on.
//
// - CZQMutex: scope guard over a critical section its caller owns (null: no
//   locking). Sections are made with ZQ_CreateMutex and destroyed with
//   ZQ_DestroyMutex.
// - CZQMutexX: a lock that owns its section, with explicit Lock/Unlock.
// - CZQEvent: an event that is reset after every wait, so that it acts as an
//   auto-reset event for its one waiter; posts before a wait count as one.
// - CZQThread: a named worker thread running a procedure with one or two user
//   pointers and a matching stop callback. Close asks it to stop, waits a
//   bounded time and, when it does not end, logs the forced-close line and
//   keeps waiting: a running thread cannot be killed safely here, so the
//   object is never released under it.
// - CZQEventGroup: CZQEvent objects keyed by message id.
//
// Sections are re-entrant: the thread that holds one may enter it again.
// Nothing here throws; failures are reported by the result and one log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "platform/PlatMutex.h"

namespace plat {
class Event;
class Thread;
}  // namespace plat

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

// Longest name of a thread or an event, with its terminating NUL.
constexpr int kZQNameSize = 64;

// An event for one waiter: every wait resets it.
class CZQEvent {
 public:
  CZQEvent();
  // Closes nothing: the owner calls Close.
  virtual ~CZQEvent();
  CZQEvent(const CZQEvent&) = delete;
  CZQEvent& operator=(const CZQEvent&) = delete;

  // Makes the event, not signalled. 1 on success; 0 with a log line on
  // failure (the event then has no handle). An event made already stays.
  int Create();

  // Copies at most 63 characters of `name`; null changes nothing.
  void SetName(const char* name);
  const char* Name() const { return m_szName; }

  // Waits up to `ms` milliseconds (0xFFFFFFFF: no limit) and resets the
  // event. 1 when it was signalled, 0 on time-out or without a handle.
  int WaitTime(uint32_t ms);

  // Waits without time limit and resets the event. 1 when signalled, 0
  // without a handle.
  int Wait();

  // Signals the event. Non-zero on success; 0 with a log line without a
  // handle.
  int Post();

  // Clears the event.
  void Reset();

  // Frees the handle, if any. No thread may wait on or post the event any more.
  void Close();

  bool HasHandle() const { return m_hEvent != nullptr; }

 private:
  plat::Event* m_hEvent;  // null until Create succeeds
  char m_szName[kZQNameSize];
};

using ZQThreadProc1 = uint32_t (*)(void* user1);
using ZQThreadProc2 = uint32_t (*)(void* user1, void* user2);
using ZQStopProc1 = int (*)(void* user1);
using ZQStopProc2 = int (*)(void* user1, void* user2);

constexpr int32_t kZQThreadStopped = 2;
constexpr int32_t kZQThreadRunning = 1;

// A named worker thread with a stop callback. One owner thread drives the
// object: it calls Create/Create2 and Close; the worker writes the status.
class CZQThread {
 public:
  CZQThread();
  // Waits for a thread that was started and never closed (owners close it
  // first), then frees the exit event.
  virtual ~CZQThread();
  CZQThread(const CZQThread&) = delete;
  CZQThread& operator=(const CZQThread&) = delete;

  // Copies at most 63 characters of `name`; null changes nothing.
  void SetName(const char* name);
  const char* Name() const { return m_szName; }

  // Starts proc(user1), stopped through stop(user1). 1 started, 0 not (null
  // procedure or stop callback, a thread still attached, or the system
  // refused).
  int Create(ZQThreadProc1 proc, ZQStopProc1 stop, void* user1);

  // Starts proc(user1, user2), stopped through stop(user1, user2).
  int Create2(ZQThreadProc2 proc, ZQStopProc2 stop, void* user1, void* user2);

  // Calls the stop callback (when a thread was started), waits up to 8 times
  // 200 ms for the thread to end and then joins it. A thread that has not
  // ended by then is reported with the forced-close line and waited for
  // without limit. 1 when the thread ended within the wait (or none ran), 0
  // when it had to be waited for. Afterwards the object can be started again.
  int Close();

  // False only when the status is stopped and no thread is attached.
  bool IsRunning() const;

  int32_t Status() const { return m_nStatus.load(); }

 private:
  struct StartBlock;
  static void Entry(void* arg);
  int Start(StartBlock* block);

  ZQThreadProc1 m_pProc1;
  ZQThreadProc2 m_pProc2;
  ZQStopProc1 m_pStop1;
  ZQStopProc2 m_pStop2;
  void* m_pUser1;
  void* m_pUser2;
  // Null when no thread has been started; written by the owner thread only,
  // read by IsRunning from any thread.
  std::atomic<plat::Thread*> m_pth;
  char m_szName[kZQNameSize];
  std::atomic<int32_t> m_nStatus;  // written by the worker: 1 running, 2 stopped
  std::atomic<bool> m_bEnded;      // the worker has returned from its procedure
  CZQEvent m_exitEvent;            // posted by the worker when its procedure returns
};

// Events keyed by message id. AddEvent and FindEvent take no lock: an id is
// added by the thread that will wait for it, before anything can post it.
class CZQEventGroup {
 public:
  CZQEventGroup();
  virtual ~CZQEventGroup();
  CZQEventGroup(const CZQEventGroup&) = delete;
  CZQEventGroup& operator=(const CZQEventGroup&) = delete;

  // Makes an event for `msgid` unless it has one; a failed event is dropped.
  void AddEvent(uint32_t msgid);

  // The id's event, or null.
  CZQEvent* FindEvent(uint32_t msgid);

  // Waits (serialised with the group's other waits) on the id's event and
  // resets it. 1 when signalled; 0 otherwise, with a log line for an unknown id.
  int Wait(uint32_t msgid);
  int WaitTime(uint32_t msgid, uint32_t ms);

  // Signals the id's event without taking the group's lock.
  int Post(uint32_t msgid);

 private:
  std::map<uint32_t, CZQEvent*> m_mapEvents;
  ZQSection* m_pSection;
};
