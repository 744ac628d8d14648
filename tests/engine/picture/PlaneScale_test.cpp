#include "engine/picture/PlaneScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/PlatMemory.h"

namespace {

struct SizeRow {
  const char* name;
  int sw, sh, dw, dh;
};

const SizeRow kSizes[] = {
    {"CameraLumaTo720p", 1920, 1080, 1280, 720},
    {"CameraChromaTo720p", 960, 540, 640, 360},
    {"HalfSize", 1280, 720, 640, 360},
    {"ThirdSize", 1920, 1080, 640, 360},
    {"QuarterSize", 1920, 1080, 480, 270},
    {"SlightDown", 1366, 768, 1280, 720},
    {"Upscale2x", 320, 180, 640, 360},
    {"UpscaleOdd", 333, 187, 640, 360},
    {"UpscaleFractional", 1280, 720, 1920, 1080},
    {"OddBoth", 641, 361, 427, 241},
    {"WidthNotMultipleOf32", 1000, 77, 999, 55},
    {"WidthBelow16", 15, 9, 7, 5},
    {"OneColumnSource", 1, 50, 37, 25},
    {"OneRowSource", 50, 1, 37, 25},
    {"OnePixelSource", 1, 1, 33, 17},
    {"OneColumnOutput", 300, 40, 1, 20},
    {"OneRowOutput", 300, 40, 150, 1},
    {"OnePixelOutput", 300, 40, 1, 1},
    {"WiderShorter", 100, 400, 300, 100},
};

// A plane of `bytes` with an inaccessible page right behind it.
struct GuardedPlane {
  explicit GuardedPlane(size_t n) : bytes(n), data(static_cast<uint8_t*>(plat::AllocGuardedBlock(n))) {}
  ~GuardedPlane() {
    if (data != nullptr) plat::FreeGuardedBlock(data, bytes);
  }
  GuardedPlane(const GuardedPlane&) = delete;
  GuardedPlane& operator=(const GuardedPlane&) = delete;
  size_t bytes;
  uint8_t* data;
};

class PlaneScaleSizes : public ::testing::TestWithParam<SizeRow> {};

// The source ends at a guard page (a read past it faults), the output is
// the fast form's own guarded block (a write past it faults), and the fast
// form's plane equals the plain form's byte for byte.
TEST_P(PlaneScaleSizes, TheFastFormEqualsThePlainOneAndStaysInsideBothPlanes) {
  const SizeRow& row = GetParam();
  const size_t srcBytes = static_cast<size_t>(row.sw) * row.sh;
  const size_t dstBytes = static_cast<size_t>(row.dw) * row.dh;
  GuardedPlane src(srcBytes);
  GuardedPlane fast(dstBytes);
  ASSERT_NE(src.data, nullptr);
  ASSERT_NE(fast.data, nullptr);
  uint32_t seed = 12345;
  for (size_t i = 0; i < srcBytes; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Noise, with full-scale steps now and then (sharp edges).
    src.data[i] = (i / 7) % 5 == 0 ? static_cast<uint8_t>((seed >> 31) * 255) : static_cast<uint8_t>(seed >> 24);
  }
  std::vector<uint8_t> plain(dstBytes, 0);
  CZQPlaneScaler scaler;
  ASSERT_TRUE(scaler.Create(row.sw, row.sh, row.dw, row.dh));
  scaler.ScalePlain(src.data, row.sw, plain.data(), row.dw);
  std::memset(fast.data, 0x5A, dstBytes);
  scaler.Scale(src.data, row.sw, fast.data, row.dw);
  size_t differ = 0;
  for (size_t i = 0; i < dstBytes; ++i) differ += plain[i] != fast.data[i];
  EXPECT_EQ(differ, 0u) << "of " << dstBytes;
}

// A plane of one level stays that level everywhere, in both forms.
TEST_P(PlaneScaleSizes, ASolidPlaneStaysExactlySolid) {
  const SizeRow& row = GetParam();
  CZQPlaneScaler scaler;
  ASSERT_TRUE(scaler.Create(row.sw, row.sh, row.dw, row.dh));
  for (const int level : {0, 1, 16, 127, 128, 235, 254, 255}) {
    SCOPED_TRACE(level);
    const std::vector<uint8_t> src(static_cast<size_t>(row.sw) * row.sh, static_cast<uint8_t>(level));
    std::vector<uint8_t> fast(static_cast<size_t>(row.dw) * row.dh, 0x5A), plain(fast.size(), 0x5A);
    scaler.Scale(src.data(), row.sw, fast.data(), row.dw);
    scaler.ScalePlain(src.data(), row.sw, plain.data(), row.dw);
    for (size_t i = 0; i < fast.size(); ++i) {
      ASSERT_EQ(level, fast[i]) << "fast at " << i;
      ASSERT_EQ(level, plain[i]) << "plain at " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PlaneScaleSizes, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeRow>& info) { return info.param.name; });

// Pixel centres line up: doubling places each source sample between two
// outputs at a quarter and three quarters, the same size is a copy, and
// halving averages each pair of samples (down the columns; along the rows a
// downscale takes libswscale's step, below).
TEST(PlaneScale, SamplesSitAtThePixelCentres) {
  CZQPlaneScaler scaler;
  const std::vector<uint8_t> ramp = {0, 40, 80, 120, 160, 200, 240, 250};
  std::vector<uint8_t> twice(16);
  ASSERT_TRUE(scaler.Create(8, 1, 16, 1));
  scaler.Scale(ramp.data(), 8, twice.data(), 16);
  // Position (i + 0.5) / 2 - 0.5: the ends take the edge sample.
  EXPECT_EQ((std::vector<uint8_t>{0, 10, 30, 50, 70, 90, 110, 130, 150, 170, 190, 210, 230, 243, 248, 250}), twice);

  std::vector<uint8_t> same(8);
  ASSERT_TRUE(scaler.Create(8, 1, 8, 1));
  scaler.Scale(ramp.data(), 8, same.data(), 8);
  EXPECT_EQ(ramp, same);

  // Down the columns the same way.
  std::vector<uint8_t> column(4);
  ASSERT_TRUE(scaler.Create(1, 8, 1, 4));
  scaler.Scale(ramp.data(), 1, column.data(), 1);
  EXPECT_EQ((std::vector<uint8_t>{20, 100, 180, 245}), column);
}

// Downscales of a noisy plane with sharp edges against libswscale's fast
// bilinear scaling of the same plane (the camera path's scaler before, and
// ffmpeg's fast_bilinear): the same sampling positions, so within one level
// everywhere (libswscale rounds its vertical weights to 12 bits).
TEST(PlaneScale, ADownscaleComesOutAsLibswscalesFastBilinearWithinOneLevel) {
  const SizeRow rows[] = {{"CameraLumaTo720p", 1920, 1080, 1280, 720},
                          {"CameraChromaTo720p", 960, 540, 640, 360},
                          {"ThirdSize", 1920, 1080, 640, 360},
                          {"SlightDown", 1366, 768, 1280, 720},
                          {"OddBoth", 641, 361, 427, 241}};
  for (const SizeRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> src(static_cast<size_t>(row.sw) * row.sh);
    uint32_t seed = 99;
    for (size_t i = 0; i < src.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const size_t x = i % static_cast<size_t>(row.sw), y = i / static_cast<size_t>(row.sw);
      // Bars 37 columns wide and 23 rows high, with a little noise.
      src[i] = static_cast<uint8_t>(((x / 37 + y / 23) % 2) * 200 + (seed >> 28));
    }
    std::vector<uint8_t> ours(static_cast<size_t>(row.dw) * row.dh), theirs(ours.size());
    CZQPlaneScaler scaler;
    ASSERT_TRUE(scaler.Create(row.sw, row.sh, row.dw, row.dh));
    scaler.Scale(src.data(), row.sw, ours.data(), row.dw);

    SwsContext* ctx = sws_getContext(row.sw, row.sh, AV_PIX_FMT_GRAY8, row.dw, row.dh, AV_PIX_FMT_GRAY8,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    // libswscale reads a little past a plane's last row: give it room.
    std::vector<uint8_t> padded(src);
    padded.resize(src.size() + 64, 0);
    const uint8_t* from[4] = {padded.data(), nullptr, nullptr, nullptr};
    const int fromLines[4] = {row.sw, 0, 0, 0};
    uint8_t* to[4] = {theirs.data(), nullptr, nullptr, nullptr};
    const int toLines[4] = {row.dw, 0, 0, 0};
    ASSERT_GT(sws_scale(ctx, from, fromLines, 0, row.sh, to, toLines), 0);
    sws_freeContext(ctx);
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(worst, 1);
  }
}

TEST(PlaneScale, ASizeBelowOneIsRefused) {
  CZQPlaneScaler scaler;
  EXPECT_FALSE(scaler.Create(0, 10, 10, 10));
  EXPECT_FALSE(scaler.Create(10, 10, 10, -1));
  EXPECT_FALSE(scaler.IsCreated());
  uint8_t dst = 0x77;
  const uint8_t src = 1;
  scaler.Scale(&src, 1, &dst, 1);
  EXPECT_EQ(0x77, dst);
}

}  // namespace
