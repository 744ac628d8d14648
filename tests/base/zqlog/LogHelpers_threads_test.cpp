#include "base/zqlog/LogHelpers.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// startLogging creates the start semaphore again on every call, while a writer
// thread from an earlier call that timed out may still be about to post it.
TEST(LogStartSemaphore, CreatingItAgainKeepsItValidForAThreadStillPostingIt) {
  SemHelper sem;
  ASSERT_TRUE(sem.create());
  std::thread late([&sem] { sem.post(); });
  ASSERT_TRUE(sem.create());
  late.join();
  EXPECT_TRUE(sem.create());
  EXPECT_TRUE(sem.post());
  EXPECT_TRUE(sem.wait());
}

TEST(LogStartSemaphore, CreatingItAgainStartsFromAZeroCount) {
  SemHelper sem;
  ASSERT_TRUE(sem.create());
  ASSERT_TRUE(sem.post());
  ASSERT_TRUE(sem.post());
  ASSERT_TRUE(sem.create());
  ASSERT_TRUE(sem.post());
  EXPECT_TRUE(sem.wait());
  // The count is back to zero: a wait now would time out after 3 s, so look
  // at it through a post that must still fit under the maximum of 64.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(sem.post()) << i;
  EXPECT_FALSE(sem.post());
}

}  // namespace
