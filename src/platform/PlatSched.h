// Real-time scheduling for time-critical threads, the counterpart of the
// multimedia class scheduler's "Capture" task: SCHED_FIFO at a low real-time
// priority, best effort. A refusal (no privilege) leaves the thread as it was.
#pragma once

namespace plat {

// What RevertThreadScheduling restores.
struct ThreadSchedState {
  int policy = 0;
  int priority = 0;
  bool raised = false;  // the calling thread runs in the real-time class
};

// Moves the calling thread into the real-time class. 0 on success, else the
// system's error number (the thread then keeps its old class). `saved`
// receives the old class either way.
int RaiseThreadToRealtime(ThreadSchedState* saved);

// Puts the calling thread back into the class `saved` names, when it was
// raised; clears `saved->raised`.
void RevertThreadScheduling(ThreadSchedState* saved);

}  // namespace plat
