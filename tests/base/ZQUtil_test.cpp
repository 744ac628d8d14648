/*
 * Checks the IPv4 helpers: ZQ_IpToString prints a host-order word as dotted text, and
 * ZQ_StringToIp stores the four numbers with the last one first, so the bytes read little-endian
 * give back the word.
 */
#include "base/ZQUtil.h"

#include <gtest/gtest.h>

namespace {

TEST(ZQUtilTest, IpTextRoundTripsThroughTheHostOrderWord) {
  char text[16];
  ZQ_IpToString(0xC0A80101u, text);
  EXPECT_STREQ(text, "192.168.1.1");
  uint8_t bytes[4] = {9, 9, 9, 9};
  ZQ_StringToIp(text, bytes);
  const uint32_t word = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  EXPECT_EQ(word, 0xC0A80101u);
}

TEST(ZQUtilTest, StringToIpKeepsLowBytesAndCountsMissingNumbersAsZero) {
  struct Row {
    const char* name;
    const char* text;
    uint8_t bytes[4];
  };
  // Only the low byte of each number is kept: 300 gives 44, 256 gives 0 and −1 gives 255.
  const Row rows[] = {
      {"full", "10.0.0.7", {7, 0, 0, 10}},
      {"wide numbers", "300.1.256.-1", {255, 0, 1, 44}},
      {"two numbers", "172.16", {0, 0, 16, 172}},
      {"nothing", "", {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t out[4] = {9, 9, 9, 9};
    ZQ_StringToIp(row.text, out);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], row.bytes[i]) << i;
  }
  EXPECT_EQ(ZQ_GetCommonVersion(), 2018053001);
}

}  // namespace
