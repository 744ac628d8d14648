/*
 * Checks that a stream pack header is written byte by byte in little-endian order, field by field,
 * and that reading those bytes back restores every named field.
 */
#include "transport/av/ZQStreamPack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct HeadCase {
  const char* name;
  StreamPackHeader head;
  std::vector<uint8_t> bytes;
};

class StreamPackHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(StreamPackHead, IsWrittenLittleEndianFieldByField) {
  const HeadCase& c = GetParam();
  // Filled with 0xEE, so any byte the writer skips, reserved ones included, fails the comparison
  // instead of passing as zero.
  std::vector<uint8_t> out(kStreamPackHeaderBytes, 0xEE);
  StreamPackHeader_Write(out.data(), &c.head);
  EXPECT_EQ(c.bytes, out);
  StreamPackHeader back{};
  // Reserved bytes have no field, so only the named fields are compared after the round trip.
  StreamPackHeader_Read(out.data(), &back);
  EXPECT_EQ(c.head.payloadLen, back.payloadLen);
  EXPECT_EQ(c.head.timestamp, back.timestamp);
  EXPECT_EQ(c.head.pts, back.pts);
  EXPECT_EQ(c.head.frameNumber, back.frameNumber);
  EXPECT_EQ(c.head.pieceCount, back.pieceCount);
  EXPECT_EQ(c.head.pieceIndex, back.pieceIndex);
  EXPECT_EQ(c.head.kind, back.kind);
  EXPECT_EQ(c.head.streamIndex, back.streamIndex);
  EXPECT_EQ(c.head.media, back.media);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, StreamPackHead,
    ::testing::Values(
        HeadCase{"VideoPiece",
                 {900, 0x01020304, 0x0A0B0C0D, 0x11223344, 0x0102, 0x0304, 2, 0, 1},
                 {0x84, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                   // length, two reserved words
                  0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A,             // timestamp, pts
                  0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 0x04, 0x03,             // frame, count, index
                  2, 0, 1, 0, 0, 0, 0, 0}},                                   // kind, stream, media, reserved
        HeadCase{"AudioFrame",
                 {899, 40, 40, 0, 0, 0, 2, 0, 0},
                 {0x83, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 40, 0, 0, 0,
                  0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<HeadCase>& info) { return info.param.name; });

}  // namespace
