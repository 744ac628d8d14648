#include "app/panel/WndShadowAlpha.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int AlphaAt(const std::vector<uint32_t>& px, int w2, int x, int y) {
  return static_cast<int>(px[static_cast<size_t>(y) * w2 + x] >> 24);
}

// The main window's shadow: size 2, offset (0, 0), darkness 150, sharpness
// 5, black, around a rounded 490 x 315 window.
class MainWindowShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    p.size = 2;
    p.xOffset = 0;
    p.yOffset = 0;
    BuildShadowAlpha(kW, kH, RoundRectSpans(kW, kH, 5), p, &px);
    w2 = ShadowImageWidth(kW, p);
    h2 = ShadowImageHeight(kH, p);
  }
  static constexpr int kW = 490;
  static constexpr int kH = 315;
  ShadowParams p;
  std::vector<uint32_t> px;
  int w2 = 0;
  int h2 = 0;
};

TEST_F(MainWindowShadow, IsTwoPixelsLargerOnEverySide) {
  EXPECT_EQ(w2, kW + 4);
  EXPECT_EQ(h2, kH + 4);
  EXPECT_EQ(px.size(), static_cast<size_t>(w2) * h2);
}

TEST_F(MainWindowShadow, LeavesASoftRingFiftyNextToTheWindowAndTwentyFiveOutside) {
  struct Row {
    const char* name;
    int x;
    int y;
    int alpha;
  };
  const int midY = h2 / 2;
  const int midX = w2 / 2;
  const Row rows[] = {
      {"left, next to the window", 1, midY, 50},
      {"left, outer edge", 0, midY, 25},
      {"right, next to the window", w2 - 2, midY, 50},
      {"right, outer edge", w2 - 1, midY, 25},
      {"top, next to the window", midX, 1, 50},
      {"top, outer edge", midX, 0, 25},
      {"bottom, next to the window", midX, h2 - 2, 50},
      {"bottom, outer edge", midX, h2 - 1, 25},
      {"under the window's middle", midX, midY, 0},
      {"under the window's first column", 2, midY, 0},
      {"under the window's fourth row from the bottom", midX, h2 - 6, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AlphaAt(px, w2, row.x, row.y), row.alpha);
  }
}

TEST_F(MainWindowShadow, PixelsArePremultipliedBlack) {
  for (uint32_t v : px) EXPECT_EQ(v & 0x00FFFFFFu, 0u);
}

// The three top and bottom rows drop out of the eroded shape and are not
// cut out; the window covers them anyway.
TEST_F(MainWindowShadow, NothingUnderTheWindowShapeBelowItsThreeEdgeRows) {
  const std::vector<ShadowSpan> shape = RoundRectSpans(kW, kH, 5);
  for (int y = 3; y < kH - 3; ++y) {
    for (int x = shape[static_cast<size_t>(y)].left; x < shape[static_cast<size_t>(y)].right; ++x) {
      ASSERT_EQ(px[static_cast<size_t>(y + 2) * w2 + x + 2], 0u) << x << "," << y;
    }
  }
}

TEST(WndShadowAlpha, ColoursArePremultipliedByTheAlpha) {
  EXPECT_EQ(PreMultiplyColor(0x00FF8040, 255), 0x00FF8040u);
  EXPECT_EQ(PreMultiplyColor(0x00FF8040, 0), 0u);
  EXPECT_EQ(PreMultiplyColor(0x00FF8040, 128), (255u * 128 / 255) << 16 | (128u * 128 / 255) << 8 | (64u * 128 / 255));
  EXPECT_EQ(ShadowPremul(0, 150), 150u << 24);
}

TEST(WndShadowAlpha, WithSizeZeroTheShadowKeepsTheWindowSizeAndOffsetShowsIt) {
  // Default shadow: size 0, offset (5, 5), sharpness 5 (five erosion passes).
  ShadowParams p;
  std::vector<uint32_t> px;
  const int w = 60;
  const int h = 40;
  BuildShadowAlpha(w, h, RoundRectSpans(w, h, 0), p, &px);
  ASSERT_EQ(px.size(), static_cast<size_t>(w * h));
  // Under the window (offset by 5) nothing; the strip the offset uncovers
  // at the right and the bottom carries the shadow.
  EXPECT_EQ(AlphaAt(px, w, 20, 20), 0);
  EXPECT_GT(AlphaAt(px, w, w - 3, h / 2), 0);
  EXPECT_GT(AlphaAt(px, w, w / 2, h - 3), 0);
  EXPECT_EQ(AlphaAt(px, w, 0, 0), 0);
}

TEST(WndShadowAlpha, WithSizeZeroFiveErosionPassesLeaveAFiveStepFalloff) {
  // The 60 x 40 shape shrinks to [5, 55) x [5, 35); the kernel (radius 5,
  // 150 x (1 - d / 6)) falls from its edge to the image border, and the
  // window, moved by the offset (5, 5), clears everything left of and above
  // column 55 and row 35.
  ShadowParams p;
  std::vector<uint32_t> px;
  const int w = 60;
  const int h = 40;
  BuildShadowAlpha(w, h, RoundRectSpans(w, h, 0), p, &px);
  const int falloff[] = {0, 125, 100, 75, 50, 25};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AlphaAt(px, w, 54 + i, 20), falloff[i]);  // right strip
    EXPECT_EQ(AlphaAt(px, w, 20, 34 + i), falloff[i]);  // bottom strip
  }
}

TEST(WndShadowAlpha, SpansComeFromTheShapeAndRoundedCornersCutTheFirstRows) {
  const auto spans = ShadowSpansOf(10, 3, [](int x, int y) { return y != 1 && x >= 2 && x < 7; });
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].left, 2);
  EXPECT_EQ(spans[0].right, 7);
  EXPECT_TRUE(spans[1].Empty());
  const auto round = RoundRectSpans(40, 20, 5);
  EXPECT_GT(round[0].left, 0);
  EXPECT_EQ(round[0].right, 40 - round[0].left);
  EXPECT_EQ(round[10].left, 0);
  EXPECT_EQ(round[10].right, 40);
  EXPECT_EQ(round[19].left, round[0].left);
}

TEST(WndShadowAlpha, DegenerateSizesGiveAnEmptyImage) {
  ShadowParams p;
  p.size = -20;
  std::vector<uint32_t> px{1, 2, 3};
  BuildShadowAlpha(10, 10, RoundRectSpans(10, 10, 0), p, &px);
  EXPECT_TRUE(px.empty());
}

}  // namespace
