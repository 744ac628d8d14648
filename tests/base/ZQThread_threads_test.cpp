// Locks, threads and events across real threads.
#include "base/ZQThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "LogCapture_test_helper.h"
#include "platform/PlatEvent.h"

namespace {

TEST(ZQLocks, ScopeGuardsOnTheOwningThreadNestWithoutDeadlock) {
  ZQSection* section = ZQ_CreateMutex();
  int value = 0;
  {
    CZQMutex outer(section);
    {
      // The second guard takes the same section again on this thread, so the test finishes only if
      // the owner may enter twice.
      CZQMutex inner(section);
      value = 1;
    }
    // Still held by the outer guard: another thread cannot take it.
    std::thread probe([&] {
      // A successful TryEnter is undone at once so the section is left as it was for the later
      // checks and the destroy.
      const bool took = section->TryEnter();
      if (took) section->Leave();
      EXPECT_FALSE(took);
    });
    probe.join();
  }
  // Once both guards have left, another thread can take the section, which shows each guard
  // released its own entry.
  std::thread probe([&] {
    const bool took = section->TryEnter();
    if (took) section->Leave();
    EXPECT_TRUE(took);
  });
  probe.join();
  EXPECT_EQ(value, 1);
  ZQ_DestroyMutex(section);
}

TEST(ZQLocks, OwningLockIsReentrantOnItsOwnerThread) {
  CZQMutexX lock;
  // Two locks by the owning thread need two unlocks, and every call reports true.
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.Lock());
  EXPECT_TRUE(lock.Unlock());
  EXPECT_TRUE(lock.Unlock());
}

TEST(ZQLocks, OwningLockDestructorWaitsForTheHolderToLeave) {
  auto* lock = new CZQMutexX();
  std::atomic<bool> held{false};
  std::atomic<bool> left{false};
  std::thread holder([&] {
    lock->Lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    left = true;
    lock->Unlock();
  });
  while (!held) std::this_thread::yield();
  delete lock;  // must block until the holder has left
  // left is set just before Unlock, so it reads true only if the destructor waited for the holder.
  EXPECT_TRUE(left);
  holder.join();
}

TEST(ZQLocks, OwningLockSerialisesConcurrentWriters) {
  CZQMutexX lock;
  int64_t counter = 0;  // guarded by lock
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::thread workers[kThreads];
  for (auto& w : workers) {
    w = std::thread([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.Lock();
        ++counter;
        lock.Unlock();
      }
    });
  }
  for (auto& w : workers) w.join();
  // Any lost update would leave the count below 4 × 20000 = 80000.
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

// ------------------------------------------------------------- threads

// What a test procedure sees and does.
struct Worker {
  // Set by RequestStop; the loop in RunsUntilStopped watches it.
  std::atomic<bool> stopRequested{false};
  // Counts stop callbacks, so the tests can prove Close calls the stop once and only once.
  std::atomic<int> stopCalls{0};
  // Each procedure sets this first, so a test can spin until its thread is really running.
  std::atomic<bool> began{false};
  // When false, the loop ignores stopRequested and only release can end it.
  std::atomic<bool> honoursStop{true};
  plat::Event release;  // ends a procedure that ignores its stop
  std::atomic<bool> returned{false};  // the procedure's very last step
  // Receives the second pointer that Create2 passes to the procedure.
  void* secondSeen = nullptr;
};

uint32_t EndsAtOnce(void* user) {
  auto* w = static_cast<Worker*>(user);
  w->began = true;
  w->returned = true;
  return 0;
}

uint32_t RunsUntilStopped(void* user) {
  auto* w = static_cast<Worker*>(user);
  w->began = true;
  // With honoursStop false the condition is always true, so only release ends the loop. Each pass
  // waits at most 1 ms on it.
  while (!(w->honoursStop ? w->stopRequested.load() : false)) {
    if (w->release.Wait(1)) {
      // Released after Close gave up waiting: linger a little, so that a
      // Close that returned without joining is seen before this ends.
      plat::Event().Wait(20);
      break;
    }
  }
  w->returned = true;
  return 0;
}

int RequestStop(void* user) {
  auto* w = static_cast<Worker*>(user);
  w->stopRequested = true;
  ++w->stopCalls;
  return 1;
}

uint32_t RunsUntilStopped2(void* user1, void* user2) {
  // Records the second pointer so the test can compare it with the one given to Create2.
  static_cast<Worker*>(user1)->secondSeen = user2;
  return RunsUntilStopped(user1);
}

int RequestStop2(void* user1, void* user2) {
  // The stop must get the same second pointer as the procedure, and the callers pass the address
  // of secondSeen.
  EXPECT_EQ(user2, static_cast<void*>(&static_cast<Worker*>(user1)->secondSeen));
  return RequestStop(user1);
}

// The state the thread is in when Close is called.
enum class Kind { kNeverStarted, kEndedByItself, kStopsOnRequest, kIgnoresStop };

// One Close scenario: the result Close should give, how often the stop should run, and whether the
// forced-close line should be logged.
struct CloseRow {
  const char* name;
  Kind kind;
  int expectedResult;
  int expectedStopCalls;
  bool expectFatalLine;
};

// gtest prints a failing row by its name instead of as raw bytes.
void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.name; }

class ZQThreadClose : public ::testing::TestWithParam<CloseRow> {};

TEST_P(ZQThreadClose, EndsTheThreadAndLeavesTheObjectReadyToStartAgain) {
  const CloseRow& row = GetParam();
  LogCapture log;
  Worker w;
  CZQThread th;
  th.SetName(row.name);
  std::thread releaser;
  const std::string fatal =
      std::string("Thread:") + row.name + " force close is call,force the running thread out!";

  switch (row.kind) {
    case Kind::kNeverStarted:
      break;
    case Kind::kEndedByItself:
      ASSERT_EQ(th.Create(EndsAtOnce, RequestStop, &w), 1);
      while (th.Status() != kZQThreadStopped || !w.began) std::this_thread::yield();
      break;
    case Kind::kStopsOnRequest:
      ASSERT_EQ(th.Create(RunsUntilStopped, RequestStop, &w), 1);
      while (!w.began) std::this_thread::yield();
      EXPECT_EQ(th.Status(), kZQThreadRunning);
      EXPECT_TRUE(th.IsRunning());
      break;
    case Kind::kIgnoresStop:
      w.honoursStop = false;
      ASSERT_EQ(th.Create(RunsUntilStopped, RequestStop, &w), 1);
      while (!w.began) std::this_thread::yield();
      // Lets the procedure end once Close has given up waiting and said so.
      releaser = std::thread([&] {
        // The release waits for the forced-close line, so Close has already given up waiting
        // before the procedure starts to end.
        log.WaitFor(fatal, 1, 30000);
        w.release.Set();
      });
      break;
  }

  // Only the row whose procedure ignores its stop expects 0; every other row expects 1.
  EXPECT_EQ(th.Close(), row.expectedResult);
  // Close returns only once the procedure has, even one that ignored its stop.
  EXPECT_EQ(w.returned.load(), row.kind != Kind::kNeverStarted);
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(w.stopCalls, row.expectedStopCalls);
  EXPECT_FALSE(th.IsRunning());
  EXPECT_EQ(th.Status(), kZQThreadStopped);
  if (row.expectFatalLine) {
    EXPECT_EQ(log.WaitFor(fatal), 1);
  }

  // Ready for another run.
  Worker again;
  ASSERT_EQ(th.Create(RunsUntilStopped, RequestStop, &again), 1);
  EXPECT_EQ(th.Close(), 1);
  EXPECT_TRUE(again.returned);
  EXPECT_EQ(again.stopCalls, 1);
  // A second Close finds no thread and does not call the stop again, so the count stays 1.
  EXPECT_EQ(th.Close(), 1);
  EXPECT_EQ(again.stopCalls, 1);
  // The forced-close line appears exactly once for the ignoring row and never for the others, even
  // across the second run.
  EXPECT_EQ(log.Count(fatal), row.expectFatalLine ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZQThreadClose,
    ::testing::Values(CloseRow{"NeverStarted", Kind::kNeverStarted, 1, 0, false},
                      CloseRow{"EndedByItself", Kind::kEndedByItself, 1, 1, false},
                      CloseRow{"StopsOnRequest", Kind::kStopsOnRequest, 1, 1, false},
                      CloseRow{"IgnoresItsStop", Kind::kIgnoresStop, 0, 1, true}),
    [](const ::testing::TestParamInfo<CloseRow>& info) { return std::string(info.param.name); });

TEST(ZQThread, RefusesToStartWithoutProcedureOrStopOrWhileAThreadIsAttached) {
  LogCapture log;
  Worker w;
  CZQThread th;
  th.SetName("Refused");
  // The four refused calls here and the two refused while a thread is attached each write one
  // "failed, status:" line, six in all.
  EXPECT_EQ(th.Create(nullptr, RequestStop, &w), 0);
  EXPECT_EQ(th.Create(RunsUntilStopped, nullptr, &w), 0);
  EXPECT_EQ(th.Create2(nullptr, RequestStop2, &w, nullptr), 0);
  EXPECT_EQ(th.Create2(RunsUntilStopped2, nullptr, &w, nullptr), 0);
  EXPECT_FALSE(th.IsRunning());

  ASSERT_EQ(th.Create(RunsUntilStopped, RequestStop, &w), 1);
  Worker other;
  // A Create while a thread runs is refused and leaves the running thread alone, so other's stop
  // is never called.
  EXPECT_EQ(th.Create(RunsUntilStopped, RequestStop, &other), 0);
  EXPECT_EQ(th.Create2(RunsUntilStopped2, RequestStop2, &other, &other.secondSeen), 0);
  EXPECT_EQ(th.Close(), 1);
  EXPECT_EQ(w.stopCalls, 1);
  EXPECT_EQ(other.stopCalls, 0);
  EXPECT_EQ(log.WaitFor("CreateThread:Refused failed, status:", 6), 6);
}

TEST(ZQThread, TwoPointerThreadGetsBothPointersInProcedureAndStop) {
  Worker w;
  CZQThread th;
  ASSERT_EQ(th.Create2(RunsUntilStopped2, RequestStop2, &w, &w.secondSeen), 1);
  while (!w.began) std::this_thread::yield();
  EXPECT_EQ(w.secondSeen, static_cast<void*>(&w.secondSeen));
  EXPECT_EQ(th.Close(), 1);
  EXPECT_EQ(w.stopCalls, 1);
}

TEST(ZQThread, CloseRightAfterCreateNeverLosesTheThreadOrItsArguments) {
  CZQThread th;
  // Many rounds make it likely that Close sometimes runs before the new thread has even read its
  // arguments.
  for (int i = 0; i < 2000; ++i) {
    Worker w;  // dies at the end of the round: the thread must be gone by then
    ASSERT_EQ(th.Create(RunsUntilStopped, RequestStop, &w), 1);
    ASSERT_EQ(th.Close(), 1);
    ASSERT_TRUE(w.returned);
    ASSERT_EQ(w.stopCalls, 1);
  }
}

TEST(ZQThread, DestroyingAnObjectNeverClosedWaitsForItsThread) {
  // The worker writes into the object after its procedure returns; AddressSanitizer
  // and ThreadSanitizer report it if the object goes first.
  for (int i = 0; i < 200; ++i) {
    Worker w;
    auto* th = new CZQThread();
    ASSERT_EQ(th->Create(EndsAtOnce, RequestStop, &w), 1);
    // Deleting without Close must still wait for the thread. The stop is not called on this path,
    // so stopCalls stays 0 while began shows the procedure ran.
    delete th;
    EXPECT_TRUE(w.began);
    EXPECT_EQ(w.stopCalls, 0);
  }
}

// -------------------------------------------------------------- events

TEST(ZQEvent, PostFromAnotherThreadWakesAnUnboundedWait) {
  CZQEvent ev;
  ASSERT_EQ(ev.Create(), 1);
  std::thread poster([&] { ev.Post(); });
  EXPECT_EQ(ev.Wait(), 1);
  poster.join();
  // The wait used up the post, so nothing is left.
  EXPECT_EQ(ev.WaitTime(0), 0);
  ev.Close();
}

TEST(ZQEventGroup, PostWithoutTheLockWakesAWaiterHoldingIt) {
  CZQEventGroup group;
  group.AddEvent(10001);
  // If Post needed the group's lock it would wait on the waiter, which in turn waits on the post,
  // and the test would hang instead of failing.
  std::thread waiter([&] { EXPECT_EQ(group.Wait(10001), 1); });
  // The waiter holds the group's lock while it waits; the post must get through.
  EXPECT_NE(group.Post(10001), 0);
  waiter.join();
}

}  // namespace
