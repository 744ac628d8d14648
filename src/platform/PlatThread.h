// Threads: start, join and the calling thread's id.
#pragma once

#include <cstdint>

namespace plat {

// The kernel's id of the calling thread (gettid), the counterpart of the
// Win32 thread id written into log lines.
uint32_t CurrentThreadId();

// Tells the processor that the caller is spinning on a value another thread
// will change, which saves power and lets a sibling hyper-thread run.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Names the calling thread for debuggers and `top` (the kernel keeps at most
// 15 characters; longer names are cut).
void SetCurrentThreadName(const char* name);

// A joinable thread running a plain procedure with one pointer argument.
class Thread {
 public:
  using Proc = void (*)(void* arg);

  Thread() = default;
  ~Thread();  // joins a thread that is still joinable
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `proc(arg)` on a new thread. False when a thread is already
  // attached to this object or the system refuses to create one.
  bool Start(Proc proc, void* arg);

  // Waits without time limit for the thread to end. False when no thread is
  // attached or the wait fails.
  bool Join();

  bool Joinable() const { return m_bStarted; }

 private:
  unsigned long m_handle = 0;  // pthread_t
  bool m_bStarted = false;
};

}  // namespace plat
