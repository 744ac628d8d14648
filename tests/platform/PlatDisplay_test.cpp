/*
 * Checks plat::X11DisplayAnswers: names without a usable display number are rejected, a local
 * display number no server listens on reads false, and a name with a host part reads true without
 * being probed.
 */
#include "platform/PlatDisplay.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatDisplay, NamesWithoutADisplayNumberNeverAnswer) {
  struct Row {
    const char* name;
    const char* display;
  };
  const Row rows[] = {
      {"null", nullptr},      {"empty", ""},       {"no colon", "77"},
      {"no number", ":"},     {"letters", ":x"},   {"negative", ":-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(plat::X11DisplayAnswers(row.display));
  }
}

TEST(PlatDisplay, ALocalDisplayNobodyListensOnDoesNotAnswer) {
  EXPECT_FALSE(plat::X11DisplayAnswers(":64999"));
  EXPECT_FALSE(plat::X11DisplayAnswers("unix:64999.0"));
}

TEST(PlatDisplay, ARemoteDisplayIsLeftToTheToolkit) {
  EXPECT_TRUE(plat::X11DisplayAnswers("somehost:0"));
}

}  // namespace
