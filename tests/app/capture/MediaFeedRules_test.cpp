#include "app/capture/MediaFeedRules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A chunk whose every sample is `value`, little-endian.
std::vector<uint8_t> Chunk(uint32_t length, int16_t value) {
  std::vector<uint8_t> c(length);
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    c[i] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xFF);
    c[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
  }
  if (length % 2 == 1) c[length - 1] = 0x7F;
  return c;
}

struct LevelRow {
  const char* name;
  uint32_t length;
  int16_t value;
  int level;
};

class AudioLevelTable : public ::testing::TestWithParam<LevelRow> {};

TEST_P(AudioLevelTable, GivesTheLevelOfTheChunk) {
  const LevelRow& row = GetParam();
  // The chunk sits at the end of its buffer so that a read past it is seen
  // by the address sanitizer.
  std::vector<uint8_t> c = Chunk(row.length, row.value);
  uint8_t* exact = new uint8_t[row.length == 0 ? 1 : row.length];
  if (row.length > 0) std::memcpy(exact, c.data(), row.length);
  EXPECT_EQ(AudioLevel_OfChunk(exact, row.length), row.level);
  delete[] exact;
}

const LevelRow kLevelRows[] = {
    {"AllThreeThousandGives69", 4096, 3000, 69},
    {"AllOneGives0", 4096, 1, 0},
    {"ZerosGive0", 4096, 0, 0},
    {"PositiveFullScaleGives90", 4096, 32767, 90},
    {"NegativeFullScaleGives90", 4096, -32768, 90},
    {"NegativeValuesCountLikePositive", 4096, -3000, 69},
    {"EmptyChunkGives0", 0, 3000, 0},
    {"OneByteIsNoWholeSampleAndGives0", 1, 3000, 0},
    {"TwoBytesGiveTheirSample", 2, 3000, 69},
    {"ThreeBytesReadOnlyTheWholeSample", 3, 3000, 69},
    {"SixteenBytesGiveTheFirstSample", 16, 3000, 69},
    {"SeventeenBytesStopBeforeTheHalfSample", 17, 3000, 69},
};

INSTANTIATE_TEST_SUITE_P(MediaFeedRules, AudioLevelTable, ::testing::ValuesIn(kLevelRows),
                         [](const ::testing::TestParamInfo<LevelRow>& info) { return std::string(info.param.name); });

TEST(MediaFeedRules, TheLevelMeasuresOnlyEveryEighthSample) {
  // Loud samples everywhere except at the measured offsets read as silence.
  std::vector<uint8_t> c = Chunk(4096, 30000);
  for (size_t off = 0; off < c.size(); off += 16) c[off] = c[off + 1] = 0;
  EXPECT_EQ(AudioLevel_OfChunk(c.data(), 4096), 0);
  // A 16-byte chunk: only the first sample counts.
  std::vector<uint8_t> s = Chunk(16, 30000);
  s[0] = s[1] = 0;
  EXPECT_EQ(AudioLevel_OfChunk(s.data(), 16), 0);
}

TEST(MediaFeedRules, NullDataReadsAsSilence) { EXPECT_EQ(AudioLevel_OfChunk(nullptr, 4096), 0); }

TEST(MediaFeedRules, TheCameraForwardsEveryNthPictureForTheFrameRate) {
  struct Row {
    int rate;
    int every;
  };
  const Row rows[] = {{30, 1}, {25, 1}, {20, 1}, {15, 2}, {10, 3}, {7, 4},  {5, 6},
                      {3, 10}, {1, 30}, {60, 1}, {0, 1},  {-5, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rate);
    EXPECT_EQ(Camera_ForwardEvery(r.rate), r.every);
  }
}

TEST(MediaFeedRules, AtTenFramesPerSecondEveryThirdDecodedPictureIsForwarded) {
  const int every = Camera_ForwardEvery(10);
  std::vector<int> forwarded;
  for (int counter = 1; counter <= 10; ++counter)
    if (Camera_IsForwarded(counter, every)) forwarded.push_back(counter);
  EXPECT_EQ(forwarded, (std::vector<int>{3, 6, 9}));
  for (int counter = 1; counter <= 5; ++counter) EXPECT_TRUE(Camera_IsForwarded(counter, Camera_ForwardEvery(25)));
}

TEST(MediaFeedRules, TheMicrophoneButtonFollowsEnabledAndSeen) {
  struct Row {
    const char* name;
    bool enabled;
    bool seen;
    const char* image;
    const char* tooltip;
  };
  const Row rows[] = {
      {"EnabledAndSeen", true, true, "mic.png", "音频采集正常"},
      {"EnabledNotSeen", true, false, "mic_dis.png", "音频未采集"},
      {"DisabledAlthoughSeen", false, true, "mic_disabled.png", "已禁用音频采集"},
      {"DisabledNotSeen", false, false, "mic_disabled.png", "已禁用音频采集"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const MicIconView v = MicIcon_View(r.enabled, r.seen);
    EXPECT_STREQ(v.image, r.image);
    EXPECT_STREQ(v.tooltip, r.tooltip);
  }
}

TEST(MediaFeedRules, TheLevelBarShowsZeroWhileAudioIsDisabled) {
  EXPECT_EQ(LevelMeter_Value(true, 69), 69);
  EXPECT_EQ(LevelMeter_Value(false, 69), 0);
}

}  // namespace
