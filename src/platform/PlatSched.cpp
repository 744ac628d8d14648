#include "platform/PlatSched.h"

#include <pthread.h>
#include <sched.h>

namespace plat {
namespace {

// Above ordinary threads, well below the kernel's own real-time work and the
// sound server's (which commonly runs at 5..20 when it is real-time itself).
constexpr int kCapturePriority = 3;

}  // namespace

int RaiseThreadToRealtime(ThreadSchedState* saved) {
  ThreadSchedState old;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &old.policy, &param) == 0) {
    old.priority = param.sched_priority;
  }
  sched_param rt{};
  rt.sched_priority = kCapturePriority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt);
  old.raised = rc == 0;
  if (saved != nullptr) *saved = old;
  return rc;
}

void RevertThreadScheduling(ThreadSchedState* saved) {
  if (saved == nullptr || !saved->raised) return;
  sched_param param{};
  param.sched_priority = saved->priority;
  pthread_setschedparam(pthread_self(), saved->policy, &param);
  saved->raised = false;
}

}  // namespace plat
