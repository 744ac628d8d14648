#include "transport/av/ZQH264Bits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Writes H.264 syntax elements most significant bit first.
class BitWriter {
 public:
  void Bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1u);
  }
  void Bit(uint32_t b) {
    if (m_nBit == 0) m_bytes.push_back(0);
    if (b) m_bytes.back() |= static_cast<uint8_t>(0x80u >> m_nBit);
    m_nBit = (m_nBit + 1) & 7;
  }
  void Ue(uint32_t v) {
    const uint64_t code = uint64_t{v} + 1;
    int len = 0;
    while ((code >> (len + 1)) != 0) ++len;
    Bits(0, len);
    for (int i = len; i >= 0; --i) Bit(static_cast<uint32_t>((code >> i) & 1u));
  }
  void Se(int32_t v) {
    Ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v));
  }
  // rbsp_trailing_bits, then emulation prevention over everything after the
  // header byte.
  // The bits as they stand, padded with zeros to a whole byte.
  std::vector<uint8_t> Raw() {
    while (m_nBit != 0) Bit(0);
    return m_bytes;
  }
  std::vector<uint8_t> Finish() {
    Bit(1);
    while (m_nBit != 0) Bit(0);
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < m_bytes.size(); ++i) {
      const uint8_t b = m_bytes[i];
      if (i > 0 && zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = (b == 0) ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<uint8_t> m_bytes;
  int m_nBit = 0;
};

struct SpsShape {
  int profile = 66;
  uint32_t spsId = 0;
  uint32_t chroma = 1;
  bool scalingLists = false;
  uint32_t pocType = 0;
  int pocCycle = 0;
  uint32_t widthMbs = 80;
  uint32_t heightMaps = 45;
};

std::vector<uint8_t> MakeSps(const SpsShape& s) {
  BitWriter w;
  w.Bits(0x67, 8);
  w.Bits(static_cast<uint32_t>(s.profile), 8);
  w.Bits(0, 8);   // constraint flags
  w.Bits(40, 8);  // level
  w.Ue(s.spsId);
  // The profiles whose SPS carries the chroma format, bit depths and
  // scaling matrices.
  const int highProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
  bool high = false;
  for (int p : highProfiles) high = high || (p == s.profile);
  if (high) {
    w.Ue(s.chroma);
    if (s.chroma == 3) w.Bit(0);
    w.Ue(0);
    w.Ue(0);
    w.Bit(0);
    w.Bit(s.scalingLists ? 1 : 0);
    if (s.scalingLists) {
      const int lists = s.chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const bool present = (i % 2) == 0;
        w.Bit(present ? 1 : 0);
        if (!present) continue;
        const int size = i < 6 ? 16 : 64;
        // Deltas that walk the scale up and down and never reach 0.
        for (int j = 0; j < size; ++j) w.Se((j % 3) - 1);
      }
    }
  }
  w.Ue(0);  // log2_max_frame_num_minus4
  w.Ue(s.pocType);
  if (s.pocType == 0) {
    w.Ue(2);
  } else if (s.pocType == 1) {
    w.Bit(0);
    w.Se(-3);
    w.Se(5);
    w.Ue(static_cast<uint32_t>(s.pocCycle));
    for (int i = 0; i < s.pocCycle; ++i) w.Se(i - 2);
  }
  w.Ue(2);  // max_num_ref_frames
  w.Bit(0);
  w.Ue(s.widthMbs - 1);
  w.Ue(s.heightMaps - 1);
  w.Bit(1);  // frame_mbs_only_flag
  w.Bit(1);  // direct_8x8_inference_flag
  w.Bit(0);  // frame_cropping_flag
  w.Bit(0);  // vui_parameters_present_flag
  return w.Finish();
}

bool HasEmulationPrevention(const std::vector<uint8_t>& unit) {
  for (size_t i = 2; i < unit.size(); ++i) {
    if (unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] == 3) return true;
  }
  return false;
}

TEST(H264Bits, ReadGolombSeMapsTheFirstCodesAlternatingAroundZero) {
  BitWriter w;
  for (uint32_t code = 0; code <= 4; ++code) w.Ue(code);
  const std::vector<uint8_t> buf = w.Raw();
  uint32_t pos = 0;
  const int32_t expected[] = {0, 1, -1, 2, -2};
  for (int32_t e : expected) EXPECT_EQ(e, ReadGolombSe(&pos, buf.data(), buf.size()));
}

TEST(H264Bits, ReadGolombUeReadsBackEveryWrittenValueAndEndsAfterIt) {
  const uint32_t values[] = {0, 1, 2, 3, 7, 8, 255, 256, 65535, 1000000, 0x7FFFFFFE};
  BitWriter w;
  for (uint32_t v : values) w.Ue(v);
  w.Bits(0x5, 3);
  const std::vector<uint8_t> buf = w.Raw();
  uint32_t pos = 0;
  for (uint32_t v : values) EXPECT_EQ(v, ReadGolombUe(&pos, buf.data(), buf.size()));
  EXPECT_EQ(0x5u, ReadBits(&pos, buf.data(), buf.size(), 3));
}

TEST(H264Bits, ReadersStayInsideTheBufferAndReadZerosPastItsEnd) {
  const uint8_t one[1] = {0x00};  // eight zeros, no terminating 1 bit
  uint32_t pos = 0;
  ReadGolombUe(&pos, one, 1);
  EXPECT_GE(pos, 8u);
  pos = 4;
  EXPECT_EQ(0u, ReadBits(&pos, one, 1, 32));
  EXPECT_EQ(36u, pos);
  const std::vector<uint8_t> zeros(8, 0);
  pos = 0;
  EXPECT_EQ(UINT32_MAX, ReadGolombUe(&pos, zeros.data(), zeros.size()));
  EXPECT_EQ(64u, pos);
}

struct SpsCase {
  std::string name;
  SpsShape shape;
  int width;
  int height;
};

class ParseSps : public ::testing::TestWithParam<SpsCase> {};

TEST_P(ParseSps, ReportsTheMacroblockAlignedCodedSize) {
  const SpsCase& c = GetParam();
  const std::vector<uint8_t> unit = MakeSps(c.shape);
  int w = -1, h = -1;
  ASSERT_EQ(1, ParseSpsResolution(unit.data(), static_cast<int>(unit.size()), &w, &h));
  EXPECT_EQ(c.width, w);
  EXPECT_EQ(c.height, h);
}

SpsShape Shape(int profile, uint32_t wMbs, uint32_t hMaps) {
  SpsShape s;
  s.profile = profile;
  s.widthMbs = wMbs;
  s.heightMaps = hMaps;
  return s;
}

SpsShape WithPocType1() {
  SpsShape s = Shape(77, 40, 30);
  s.pocType = 1;
  s.pocCycle = 3;
  return s;
}

SpsShape WithScalingLists(uint32_t chroma) {
  SpsShape s = Shape(100, 120, 68);
  s.scalingLists = true;
  s.chroma = chroma;
  return s;
}

SpsShape HighProfile(int profile, uint32_t chroma) {
  SpsShape s = Shape(profile, 80, 45);
  s.chroma = chroma;
  return s;
}

SpsShape WithHighId() {
  SpsShape s = Shape(100, 80, 45);
  s.spsId = 31;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseSps,
    ::testing::Values(SpsCase{"Baseline1280x720", Shape(66, 80, 45), 1280, 720},
                      SpsCase{"High1920x1080IsCodedAs1088", Shape(100, 120, 68), 1920, 1088},
                      SpsCase{"Main640x480PocType1", WithPocType1(), 640, 480},
                      SpsCase{"HighWithScalingLists", WithScalingLists(1), 1920, 1088},
                      SpsCase{"High444WithTwelveScalingLists", WithScalingLists(3), 1920, 1088},
                      SpsCase{"HighWithSpsId31", WithHighId(), 1280, 720},
                      SpsCase{"High444Predictive", HighProfile(244, 3), 1280, 720},
                      SpsCase{"Cavlc444Intra", HighProfile(44, 3), 1280, 720},
                      SpsCase{"ScalableHigh", HighProfile(86, 1), 1280, 720},
                      SpsCase{"MultiviewHigh", HighProfile(118, 1), 1280, 720},
                      SpsCase{"StereoHigh", HighProfile(128, 1), 1280, 720},
                      SpsCase{"Tiny16x16", Shape(66, 1, 1), 16, 16}),
    [](const ::testing::TestParamInfo<SpsCase>& info) { return info.param.name; });

TEST(H264Bits, ParseSpsRemovesEmulationPreventionBytesBeforeReadingTheSize) {
  // An id with 22 leading zero bits puts 00 00 02 behind the level byte, so
  // the unit carries an emulation-prevention byte ahead of the size fields.
  SpsShape s = Shape(66, 22, 18);
  s.spsId = 1u << 22;
  const std::vector<uint8_t> unit = MakeSps(s);
  ASSERT_TRUE(HasEmulationPrevention(unit));
  int width = 0, height = 0;
  ASSERT_EQ(1, ParseSpsResolution(unit.data(), static_cast<int>(unit.size()), &width, &height));
  EXPECT_EQ(22 * 16, width);
  EXPECT_EQ(18 * 16, height);
}

TEST(H264Bits, ParseSpsRefusesOtherUnitsAndUnitsTooShortForTheFixedFields) {
  const std::vector<uint8_t> sps = MakeSps(Shape(66, 80, 45));
  int w = 0, h = 0;
  std::vector<uint8_t> pps = sps;
  pps[0] = 0x68;
  EXPECT_EQ(0, ParseSpsResolution(pps.data(), static_cast<int>(pps.size()), &w, &h));
  EXPECT_EQ(0, ParseSpsResolution(sps.data(), 3, &w, &h));
  EXPECT_EQ(0, w);
  EXPECT_EQ(0, h);
}

TEST(H264Bits, ParseSpsOfEveryTruncationReadsOnlyTheUnit) {
  // Each prefix lives in a buffer of its own size, so the address sanitizer
  // sees any read past it.
  const std::vector<uint8_t> full = MakeSps(WithScalingLists(1));
  for (size_t n = 4; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> unit(full.begin(), full.begin() + static_cast<long>(n));
    int w = 0, h = 0;
    EXPECT_EQ(1, ParseSpsResolution(unit.data(), static_cast<int>(unit.size()), &w, &h));
  }
}

struct KeyCase {
  std::string name;
  std::vector<uint8_t> data;
  int key;
};

TEST(H264Bits, IsKeyNaluLooksAtTheFirstUnitsType) {
  const std::vector<KeyCase> cases = {
      {"IdrSliceWithLongStartCode", {0, 0, 0, 1, 0x65, 0x88, 0x84}, 1},
      {"PpsWithShortStartCode", {0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}, 1},
      {"NonIdrSlice", {0, 0, 1, 0x41, 0x9A, 0x00, 0x10}, 0},
      {"FiveBytesOnly", {0, 0, 0, 1, 0x65}, 0},
      {"NoStartCode", {0, 0, 2, 0x65, 0x88, 0x84}, 0},
      {"SeiAheadOfAnIdrSlice", {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x65}, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    int w = 0, h = 0;
    EXPECT_EQ(c.key, IsKeyNalu(static_cast<int>(c.data.size()), c.data.data(), &w, &h));
    EXPECT_EQ(0, w);
  }
}

TEST(H264Bits, IsKeyNaluLearnsTheSizeFromAnSpsOnlyWhileItIsUnknown) {
  std::vector<uint8_t> buf = {0, 0, 0, 1};
  const std::vector<uint8_t> sps = MakeSps(Shape(66, 80, 45));
  buf.insert(buf.end(), sps.begin(), sps.end());
  int w = 0, h = 0;
  EXPECT_EQ(1, IsKeyNalu(static_cast<int>(buf.size()), buf.data(), &w, &h));
  EXPECT_EQ(1280, w);
  EXPECT_EQ(720, h);
  w = 640;
  h = 480;
  EXPECT_EQ(1, IsKeyNalu(static_cast<int>(buf.size()), buf.data(), &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(480, h);
}

}  // namespace
