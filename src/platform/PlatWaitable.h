// Kernel objects a thread can sleep on together: a manual-reset event
// (eventfd), a periodic timer (timerfd on the monotonic clock) and a wait for
// the first of several of them (poll). They stand in for the Win32 event,
// waitable timer and WaitForMultipleObjects of the capture thread.
//
// A timer is auto-reset: the wait that reports it consumes its expirations.
// An event stays signalled until Reset.
#pragma once

#include <cstdint>

namespace plat {

// Something WaitForAny can wait for: a descriptor that polls readable while
// the object is signalled.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // The descriptor, or -1 when the object was not created.
  virtual int PollFd() const = 0;
  // Called by WaitForAny when it returns this object (resets auto-reset objects).
  virtual void OnWaitSatisfied() {}
};

// Manual-reset event.
class WaitEvent : public Waitable {
 public:
  WaitEvent() = default;
  ~WaitEvent() override;
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  // Makes the event, not signalled. False when the system refuses (the
  // object then stays without descriptor). An event made already stays.
  bool Create();
  bool IsValid() const { return m_fd >= 0; }

  // Signals the event; it stays signalled until Reset. Safe from any thread.
  void Set();
  // Clears the event.
  void Reset();
  // True while signalled.
  bool IsSet() const;
  // Frees the descriptor. No thread may wait on or set the event any more.
  void Close();

  int PollFd() const override { return m_fd; }

 private:
  int m_fd = -1;
};

// Periodic timer, auto-reset.
class WaitTimer : public Waitable {
 public:
  WaitTimer() = default;
  ~WaitTimer() override;
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;

  // Makes the timer, disarmed. False when the system refuses.
  bool Create();
  bool IsValid() const { return m_fd >= 0; }

  // Arms the timer: first expiry `firstDue100ns` (100-ns units, relative to
  // now) from now, then every `periodMs` milliseconds. A period below 1 ms is
  // taken as 1 ms, so the timer always repeats. False without a descriptor or
  // when the system refuses.
  bool Set(int64_t firstDue100ns, uint32_t periodMs);
  // Disarms the timer and drops pending expirations.
  void Cancel();
  void Close();

  int PollFd() const override { return m_fd; }
  void OnWaitSatisfied() override;

 private:
  int m_fd = -1;
};

constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -2;
constexpr int kWaitFailed = -1;

// Waits up to `timeoutMs` (kWaitInfinite: no limit) until one of `objects` is
// signalled. Returns the lowest index among the signalled ones (so the first
// object wins when several are), kWaitTimeout, or kWaitFailed when the wait
// itself fails or an object has no descriptor.
int WaitForAny(Waitable* const* objects, int count, uint32_t timeoutMs);

}  // namespace plat
