/*
 * Starts and joins pthreads that run a plain procedure with one pointer argument, and reports or
 * sets the calling thread's kernel id and name. Start passes proc and arg to the new thread in a
 * heap block. The new thread copies and frees that block before it runs proc.
 */
#include "platform/PlatThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace plat {
namespace {

struct StartBlock {
  Thread::Proc proc;
  void* arg;
};

void* Trampoline(void* p) {
  // The block is copied and freed before proc runs, so it is released however long proc takes.
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.proc(block.arg);
  return nullptr;
}

}  // namespace

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the handle");

uint32_t CurrentThreadId() {
  // Cached per thread, so gettid is called only on the first use in each thread.
  thread_local uint32_t t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return t_tid;
}

void SetCurrentThreadName(const char* name) {
  char cut[16];
  std::strncpy(cut, name ? name : "", sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

Thread::~Thread() { Join(); }

bool Thread::Start(Proc proc, void* arg) {
  if (m_bStarted || proc == nullptr) return false;
  auto* block = new (std::nothrow) StartBlock{proc, arg};
  if (block == nullptr) return false;
  pthread_t handle;
  if (pthread_create(&handle, nullptr, Trampoline, block) != 0) {
    delete block;
    return false;
  }
  m_handle = static_cast<unsigned long>(handle);
  m_bStarted = true;
  return true;
}

bool Thread::Join() {
  if (!m_bStarted) return false;
  // Cleared before the join, so a second Join or the destructor never joins the same handle again,
  // even when this join fails.
  m_bStarted = false;
  return pthread_join(static_cast<pthread_t>(m_handle), nullptr) == 0;
}

}  // namespace plat
