// Locks, events and the event group on one thread.
#include "base/ZQThread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LogCapture_test_helper.h"

namespace {

TEST(ZQLocks, GuardOverANullSectionDoesNothing) {
  // Run in a process of its own: a guard or a destroy that touched the null
  // section would bring the process down rather than return.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The threadsafe style runs the child by starting the test binary again for this one test, so
  // the child shares no state with other threads. The previous style is put back afterwards so
  // later death tests keep it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          CZQMutex outer(nullptr);
          CZQMutex inner(nullptr);
        }
        ZQ_DestroyMutex(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(ZQEvent, TwoPostsGiveOneWakeThenATimeOut) {
  CZQEvent ev;
  ASSERT_EQ(ev.Create(), 1);
  EXPECT_NE(ev.Post(), 0);
  EXPECT_NE(ev.Post(), 0);
  // The event does not count posts: two posts before any wait leave one wake, so the second wait,
  // limited to 20 ms, times out with 0.
  EXPECT_EQ(ev.WaitTime(0), 1);
  EXPECT_EQ(ev.WaitTime(20), 0);
  ev.Close();
}

TEST(ZQEvent, ResetForgetsAPostAndUnboundedWaitReturnsAtOnceAfterAPost) {
  CZQEvent ev;
  ASSERT_EQ(ev.Create(), 1);
  ev.Post();
  ev.Reset();
  // Reset drops the pending post, so a zero-length wait returns 0 at once instead of 1.
  EXPECT_EQ(ev.WaitTime(0), 0);
  ev.Post();
  EXPECT_EQ(ev.Wait(), 1);
  // The unbounded wait used up the post, so nothing is left for the zero-length wait.
  EXPECT_EQ(ev.WaitTime(0), 0);
  ev.Close();
  EXPECT_FALSE(ev.HasHandle());
}

TEST(ZQEvent, WithoutAHandleWaitsFailAtOnceAndAPostIsLogged) {
  LogCapture log;
  CZQEvent ev;
  ev.SetName("nohandle");
  // Create was never called, so no handle exists. Even a very long timeout returns 0 without
  // blocking, and Post returns 0 and writes the line checked below.
  EXPECT_EQ(ev.WaitTime(1000000), 0);
  EXPECT_EQ(ev.Wait(), 0);
  EXPECT_EQ(ev.Post(), 0);
  EXPECT_EQ(log.WaitFor("ZQEvent:nohandle post failed point is null!!"), 1);
}

TEST(ZQNames, AreCopiedWholeBelowSixtyFourCharactersAndCutToSixtyThreeAbove) {
  struct Row {
    const char* name;
    size_t length;
  };
  const std::string exact63(63, 'a');
  const std::string long64(64, 'b');
  const std::string long100(100, 'c');
  // Lengths up to 63 come back whole. Both 64 and 100 come back as their first 63 characters.
  const Row rows[] = {{"short", 5}, {exact63.c_str(), 63}, {long64.c_str(), 63}, {long100.c_str(), 63}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CZQThread th;
    CZQEvent ev;
    th.SetName(row.name);
    ev.SetName(row.name);
    EXPECT_EQ(std::string(th.Name()), std::string(row.name, row.length));
    EXPECT_EQ(std::string(ev.Name()), std::string(row.name, row.length));
  }
  CZQThread th;
  EXPECT_STREQ(th.Name(), "DefaultName");
  // A null name leaves the stored name unchanged rather than clearing it.
  th.SetName(nullptr);
  EXPECT_STREQ(th.Name(), "DefaultName");
}

TEST(ZQEventGroup, WaitsAndPostsOnlyOnIdsThatHaveAnEvent) {
  LogCapture log;
  CZQEventGroup group;
  // Before AddEvent the id has no event. Find gives null, and post, wait and timed wait each
  // return 0 without blocking and write one of the log lines checked at the end.
  EXPECT_EQ(group.FindEvent(7), nullptr);
  EXPECT_EQ(group.Post(7), 0);
  EXPECT_EQ(group.Wait(7), 0);
  EXPECT_EQ(group.WaitTime(7, 10), 0);

  group.AddEvent(7);
  CZQEvent* ev = group.FindEvent(7);
  ASSERT_NE(ev, nullptr);
  group.AddEvent(7);
  EXPECT_EQ(group.FindEvent(7), ev);  // a second add keeps the first event

  // The new event starts unposted, and each later post is used up by exactly one wait.
  EXPECT_EQ(group.WaitTime(7, 0), 0);
  EXPECT_NE(group.Post(7), 0);
  EXPECT_EQ(group.WaitTime(7, 0), 1);
  EXPECT_NE(group.Post(7), 0);
  EXPECT_EQ(group.Wait(7), 1);

  EXPECT_EQ(log.WaitFor("post failed, msgid:7 invalid!"), 1);
  EXPECT_EQ(log.WaitFor("wait failed, msgid:7 invalid!"), 1);
  EXPECT_EQ(log.WaitFor("waittime failed, msgid:7 invalid!"), 1);
}

TEST(ZQThread, CloseOnAThreadNeverStartedReturnsOneAndIsNotRunning) {
  CZQThread th;
  EXPECT_FALSE(th.IsRunning());
  EXPECT_EQ(th.Close(), 1);
  EXPECT_EQ(th.Status(), kZQThreadStopped);
}

}  // namespace
