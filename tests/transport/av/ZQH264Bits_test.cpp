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

// How the scaling lists of an SPS are coded: deltas that never reach a scale
// of 0, a first delta that selects the default matrix (and ends the list), or
// a delta that ends the list halfway (the rest repeats the last scale).
enum class Lists { kFull, kDefault, kHalfway };

struct SpsShape {
  int profile = 66;
  uint32_t spsId = 0;
  uint32_t chroma = 1;
  bool scalingLists = false;
  Lists lists = Lists::kFull;
  uint32_t bitDepthMinus8 = 0;
  uint32_t log2FrameNumMinus4 = 0;
  uint32_t pocType = 0;
  uint32_t log2PocLsbMinus4 = 2;
  int pocCycle = 0;
  uint32_t refFrames = 2;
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
    w.Ue(s.bitDepthMinus8);
    w.Ue(s.bitDepthMinus8);
    w.Bit(0);
    w.Bit(s.scalingLists ? 1 : 0);
    if (s.scalingLists) {
      const int lists = s.chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        const bool present = (i % 2) == 0;
        w.Bit(present ? 1 : 0);
        if (!present) continue;
        const int size = i < 6 ? 16 : 64;
        if (s.lists == Lists::kDefault) {
          w.Se(-8);  // 8 - 8 = 0: the default matrix, nothing more is coded
        } else if (s.lists == Lists::kHalfway) {
          for (int j = 0; j < size / 2; ++j) w.Se(j == 0 ? 8 : 1);  // 16, 17, 18, ...
          w.Se(-(15 + size / 2));                                   // back to 0: the list ends
        } else {
          // Deltas that walk the scale up and down and never reach 0.
          for (int j = 0; j < size; ++j) w.Se((j % 3) - 1);
        }
      }
    }
  }
  w.Ue(s.log2FrameNumMinus4);
  w.Ue(s.pocType);
  if (s.pocType == 0) {
    w.Ue(s.log2PocLsbMinus4);
  } else if (s.pocType == 1) {
    w.Bit(0);
    w.Se(-3);
    w.Se(5);
    w.Ue(static_cast<uint32_t>(s.pocCycle));
    for (int i = 0; i < s.pocCycle; ++i) w.Se(i - 2);
  }
  w.Ue(s.refFrames);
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

TEST(H264Bits, ReadBitsReadsFixedVectorsMostSignificantBitFirst) {
  const uint8_t buf[] = {0xA5, 0x3C, 0xFF, 0x00, 0x81};
  const int widths[] = {4, 8, 12, 1, 7, 8};
  const uint32_t values[] = {0xA, 0x53, 0xCFF, 0, 0, 0x81};
  uint32_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[i], ReadBits(&pos, buf, sizeof buf, widths[i]));
  }
  EXPECT_EQ(40u, pos);
  pos = 3;
  EXPECT_EQ(0x29E7F804u, ReadBits(&pos, buf, sizeof buf, 32));
  EXPECT_EQ(35u, pos);
  // Past the end: zeros, and the position still moves.
  pos = 36;
  EXPECT_EQ(0x10u, ReadBits(&pos, buf, sizeof buf, 8));
  EXPECT_EQ(44u, pos);
}

TEST(H264Bits, ReadGolombUeReadsFixedVectorsAndEndsAfterEachCode) {
  // 1 | 010 | 011 | 00100 | 00111 | 0001000 | 000011111
  const uint8_t buf[] = {0xA6, 0x43, 0x88, 0x0F, 0x80};
  const uint32_t values[] = {0, 1, 2, 3, 6, 7, 30};
  const uint32_t ends[] = {1, 4, 7, 12, 17, 24, 33};
  uint32_t pos = 0;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(values[i], ReadGolombUe(&pos, buf, sizeof buf));
    EXPECT_EQ(ends[i], pos);
  }
}

TEST(H264Bits, ReadGolombTakesAPrefixOf31ZerosAndRefusesOneOf32) {
  // 31 zeros, the 1, 31 ones: the largest code there is.
  const uint8_t longest[] = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE};
  uint32_t pos = 0;
  EXPECT_EQ(0xFFFFFFFEu, ReadGolombUe(&pos, longest, sizeof longest));
  EXPECT_EQ(63u, pos);
  pos = 0;
  EXPECT_EQ(-INT32_MAX, ReadGolombSe(&pos, longest, sizeof longest));
  // 32 zeros: no code; the reader gives up at the end of the buffer.
  const uint8_t overlong[] = {0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  pos = 0;
  EXPECT_EQ(UINT32_MAX, ReadGolombUe(&pos, overlong, sizeof overlong));
  EXPECT_EQ(72u, pos);
  pos = 0;
  EXPECT_EQ(INT32_MIN, ReadGolombSe(&pos, overlong, sizeof overlong));
  EXPECT_EQ(72u, pos);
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

SpsShape WithListsCoded(Lists lists) {
  SpsShape s = WithScalingLists(1);
  s.lists = lists;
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
                      SpsCase{"HighWithDefaultMatrixLists", WithListsCoded(Lists::kDefault), 1920, 1088},
                      SpsCase{"HighWithListsEndingHalfway", WithListsCoded(Lists::kHalfway), 1920, 1088},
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

TEST(H264Bits, ParseSpsOfEveryTruncationReadsOnlyTheUnitAndReportsTheSizeOrNothing) {
  // Each prefix lives in a buffer of its own size, so the address sanitizer
  // sees any read past it. A prefix that ends before the size fields are
  // complete is refused; one that holds them reports the size of the whole.
  const std::vector<uint8_t> full = MakeSps(WithScalingLists(1));
  bool parsed = false;
  for (size_t n = 4; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> unit(full.begin(), full.begin() + static_cast<long>(n));
    int w = 7, h = 7;
    const int r = ParseSpsResolution(unit.data(), static_cast<int>(unit.size()), &w, &h);
    if (parsed) {
      EXPECT_EQ(1, r);
    }
    parsed = parsed || r == 1;
    EXPECT_EQ(r == 1 ? 1920 : 7, w);
    EXPECT_EQ(r == 1 ? 1088 : 7, h);
  }
  EXPECT_TRUE(parsed);
  const std::vector<uint8_t> head(full.begin(), full.begin() + 12);
  int w = 7, h = 7;
  EXPECT_EQ(0, ParseSpsResolution(head.data(), static_cast<int>(head.size()), &w, &h));
}

// Units whose fields break the SPS syntax: each is refused and leaves the
// outputs alone.
struct BadSpsCase {
  std::string name;
  std::vector<uint8_t> unit;
};

SpsShape Bad(void (*change)(SpsShape*)) {
  SpsShape s = Shape(100, 80, 45);
  change(&s);
  return s;
}

std::vector<uint8_t> BadSpsOf(void (*change)(SpsShape*)) { return MakeSps(Bad(change)); }

// A Main-profile unit whose id code has 32 leading zeros, followed by
// plenty of ones.
std::vector<uint8_t> IdWithAPrefixOf32Zeros() {
  std::vector<uint8_t> u = {0x67, 0x4D, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00};
  u.insert(u.end(), 16, 0xFF);
  return u;
}

// Picture order type 1 with a cycle count of 2^31 and hardly anything
// behind it: must be refused at once, not walked.
std::vector<uint8_t> HugeCycleCount() {
  BitWriter w;
  w.Bits(0x67, 8);
  w.Bits(77, 8);
  w.Bits(0, 8);
  w.Bits(40, 8);
  w.Ue(0);
  w.Ue(0);
  w.Ue(1);
  w.Bit(0);
  w.Se(1);
  w.Se(1);
  w.Ue(0x80000000u);
  w.Se(1);
  return w.Finish();
}

TEST(H264Bits, ParseSpsRefusesUnitsThatBreakTheSyntax) {
  const std::vector<BadSpsCase> cases = {
      {"IdCodeWithAPrefixOf32Zeros", IdWithAPrefixOf32Zeros()},
      {"ChromaFormatAbove3", BadSpsOf([](SpsShape* s) { s->chroma = 4; })},
      {"ChromaFormatFromAnOverlongCode", BadSpsOf([](SpsShape* s) { s->chroma = 0xFFFFFFFEu; })},
      {"BitDepthAbove14", BadSpsOf([](SpsShape* s) { s->bitDepthMinus8 = 7; })},
      {"FrameNumberBitsAbove16", BadSpsOf([](SpsShape* s) { s->log2FrameNumMinus4 = 13; })},
      {"PictureOrderTypeAbove2", BadSpsOf([](SpsShape* s) { s->pocType = 3; })},
      {"PictureOrderLsbBitsAbove16", BadSpsOf([](SpsShape* s) { s->log2PocLsbMinus4 = 13; })},
      {"PictureOrderCycleAbove255", BadSpsOf([](SpsShape* s) {
         s->pocType = 1;
         s->pocCycle = 256;
       })},
      {"PictureOrderCycleOf2To31WithNothingBehind", HugeCycleCount()},
      {"ReferenceFramesAbove16", BadSpsOf([](SpsShape* s) { s->refFrames = 17; })},
      {"WidthBeyondAnyLevel", BadSpsOf([](SpsShape* s) { s->widthMbs = 1u << 27; })},
      {"WidthThatWrapsToZero", BadSpsOf([](SpsShape* s) { s->widthMbs = 1u << 28; })},
      {"HeightBeyondAnyLevel", BadSpsOf([](SpsShape* s) { s->heightMaps = 1056; })},
      // High profile, scaling matrix present, first list present, and its
      // first delta coded as 2^31 - 1: adding it to the last scale would
      // overflow an int.
      {"ScalingDeltaOf2To31Minus1",
       {0x67, 0x64, 0x00, 0x1F, 0xAD, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  for (const BadSpsCase& c : cases) {
    SCOPED_TRACE(c.name);
    int w = 7, h = 7;
    EXPECT_EQ(0, ParseSpsResolution(c.unit.data(), static_cast<int>(c.unit.size()), &w, &h));
    EXPECT_EQ(7, w);
    EXPECT_EQ(7, h);
    // An access unit led by such an SPS is still a key unit, but teaches no size.
    std::vector<uint8_t> au = {0, 0, 0, 1};
    au.insert(au.end(), c.unit.begin(), c.unit.end());
    w = h = 0;
    EXPECT_EQ(1, IsKeyNalu(static_cast<int>(au.size()), au.data(), &w, &h));
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
  }
}

TEST(H264Bits, ParseSpsAcceptsAUnitThatEndsExactlyAfterThePictureHeight) {
  // Baseline profile, nothing after the height's code: 32 fixed bits, then
  // id 0 (1), frame-number bits 0 (1), picture order type 0 (1), its lsb
  // bits 0 (1), one reference frame (3), the gaps flag (1), width 80 - 1
  // (13) and height 45 - 1 (11): 64 bits, the height's last bit the unit's
  // last.
  BitWriter w;
  w.Bits(0x67, 8);
  w.Bits(66, 8);
  w.Bits(0, 8);
  w.Bits(40, 8);
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);
  w.Ue(0);
  w.Ue(1);
  w.Bit(0);
  w.Ue(79);
  w.Ue(44);
  const std::vector<uint8_t> unit = w.Raw();
  ASSERT_EQ(8u, unit.size());
  ASSERT_EQ(0x2D, unit.back());  // 001 01101: the height's code 00000 101101 ends on the unit's last bit
  int width = 0, height = 0;
  EXPECT_EQ(1, ParseSpsResolution(unit.data(), static_cast<int>(unit.size()), &width, &height));
  EXPECT_EQ(1280, width);
  EXPECT_EQ(720, height);
}

TEST(H264Bits, ParseSpsAcceptsEveryFieldAtItsLegalMaximum) {
  SpsShape s = Shape(100, 1055, 1055);
  s.chroma = 3;
  s.scalingLists = true;
  s.bitDepthMinus8 = 6;
  s.log2FrameNumMinus4 = 12;
  s.pocType = 1;
  s.pocCycle = 255;
  s.refFrames = 16;
  const std::vector<uint8_t> unit = MakeSps(s);
  int w = 0, h = 0;
  ASSERT_EQ(1, ParseSpsResolution(unit.data(), static_cast<int>(unit.size()), &w, &h));
  EXPECT_EQ(1055 * 16, w);
  EXPECT_EQ(1055 * 16, h);
  s.pocType = 0;
  s.log2PocLsbMinus4 = 12;
  const std::vector<uint8_t> lsb = MakeSps(s);
  EXPECT_EQ(1, ParseSpsResolution(lsb.data(), static_cast<int>(lsb.size()), &w, &h));
}

// SPS units as a real encoder (x264) wrote them, header byte first.
struct GoldenSps {
  std::string name;
  std::vector<uint8_t> unit;
  int width;
  int height;
};

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const GoldenSps kGolden[] = {
    {"Baseline1280x720", FromHex("6742c01fd9005005bb011000000300100000030320f1832480"), 1280, 720},
    {"High1920x1080", FromHex("67640028acd940780227e5c044000003000400000300c83c60c658"), 1920, 1088},
    {"High444At640x360", FromHex("67f4001e919b281405ff1380880000030008000003019078b16cb0"), 640, 368},
};

TEST(H264Bits, ParseSpsReadsTheSizeOfEncoderWrittenUnits) {
  for (const GoldenSps& g : kGolden) {
    SCOPED_TRACE(g.name);
    int w = 0, h = 0;
    ASSERT_EQ(1, ParseSpsResolution(g.unit.data(), static_cast<int>(g.unit.size()), &w, &h));
    EXPECT_EQ(g.width, w);
    EXPECT_EQ(g.height, h);
    std::vector<uint8_t> au = {0, 0, 0, 1};
    au.insert(au.end(), g.unit.begin(), g.unit.end());
    w = h = 0;
    EXPECT_EQ(1, IsKeyNalu(static_cast<int>(au.size()), au.data(), &w, &h));
    EXPECT_EQ(g.width, w);
    EXPECT_EQ(g.height, h);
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
  // One side unknown: the SPS fills both.
  h = 0;
  EXPECT_EQ(1, IsKeyNalu(static_cast<int>(buf.size()), buf.data(), &w, &h));
  EXPECT_EQ(1280, w);
  EXPECT_EQ(720, h);
}

}  // namespace
