#include "base/ZQThread.h"

#include <gtest/gtest.h>

namespace {

TEST(ZQLocks, GuardOverANullSectionDoesNothing) {
  { CZQMutex guard(nullptr); }
  ZQ_DestroyMutex(nullptr);
  SUCCEED();
}

}  // namespace
