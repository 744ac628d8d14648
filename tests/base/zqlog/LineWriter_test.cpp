/*
 * Checks LineWriter, which writes into a caller's buffer bounded by two pointers and reports how
 * many bytes it wrote. Numbers are zero-filled up to a minimum width but never cut. When space
 * runs short, each put drops or shortens its output instead of running past the end.
 */
#include "base/zqlog/LineWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NumberCase {
  const char* name;
  uint64_t value;
  int minWidth;
  const char* expected;
};

class LineWriterNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(LineWriterNumbers, WritesDigitsZeroFilledToTheMinimumWidth) {
  const NumberCase& c = GetParam();
  char buf[128];
  LineWriter w(buf, buf + sizeof buf);
  w.putNumber(c.value, c.minWidth);
  EXPECT_EQ(std::string(buf, w.written()), c.expected);
}

// UINT64_MAX gives 20 digits, the most a 64-bit value can have.
INSTANTIATE_TEST_SUITE_P(
    Table, LineWriterNumbers,
    ::testing::Values(NumberCase{"ThreadIdSeven", 7, 4, "0007"},
                      NumberCase{"WideThreadId", 123456, 4, "123456"},
                      NumberCase{"ZeroWithoutWidth", 0, 0, "0"},
                      NumberCase{"TwoDigitPair", 99, 2, "99"},
                      NumberCase{"OddDigitCount", 100, 0, "100"},
                      NumberCase{"Milliseconds", 5, 3, "005"},
                      NumberCase{"Year", 2026, 4, "2026"},
                      NumberCase{"Largest", UINT64_MAX, 0, "18446744073709551615"}),
    [](const ::testing::TestParamInfo<NumberCase>& info) { return info.param.name; });

TEST(LineWriter, LeavesANumberOutWhenSixtyFourBytesOrFewerRemain) {
  char buf[64];
  LineWriter w(buf, buf + sizeof buf);
  w.putChar('[');
  w.putNumber(42, 0);
  w.putChar(']');
  // A 64-byte buffer never has room for a number, so only the two brackets are written.
  EXPECT_EQ(std::string(buf, w.written()), "[]");
}

TEST(LineWriter, WritesASingleCharacterOnlyWhenTwoBytesRemain) {
  char buf[2];
  LineWriter w(buf, buf + sizeof buf);
  w.putChar('a');
  w.putChar('b');
  // After 'a' only one byte remains, so 'b' is dropped.
  EXPECT_EQ(std::string(buf, w.written()), "a");
}

TEST(LineWriter, CutsAByteRunToTheBytesThatRemain) {
  char buf[4];
  LineWriter w(buf, buf + sizeof buf);
  w.putBytes("LOG_ERROR", 9);
  // Nine bytes offered to a four-byte buffer leave the first four.
  EXPECT_EQ(std::string(buf, w.written()), "LOG_");
}

}  // namespace
