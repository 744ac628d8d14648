/*
 * Checks the pure geometry helpers behind screen capture and the recording mark: the capture timer
 * period, rounding picture sizes up to multiples of eight, clamping a region to the picture,
 * packing padded 32-bit pixels into 24-bit BGR, and the mark's first region, handles, hit test and
 * drags. Each test runs a table of rows, and SCOPED_TRACE names the failing row. The hit test
 * reads the handle array that Mark_Handles fills, and Mark_CursorOf maps the mode it returns, so
 * those three are checked together.
 */
#include "app/capture/RecordingMarkGeom.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CaptureTimer, PeriodIsAThousandDividedByTheRate) {
  struct Row {
    const char* name;
    int fps;
    int periodMs;
  };
  // The period is integer division rounded down: 1000 / 7 gives 142, not 143. Zero and negative
  // rates run as 1 fps, so the period is 1000 and no division by zero happens.
  const Row rows[] = {{"30 fps", 30, 33}, {"7 fps", 7, 142}, {"5 fps", 5, 200},
                      {"1 fps", 1, 1000}, {"zero runs at one", 0, 1000}, {"negative runs at one", -3, 1000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Capture_TimerPeriodMs(row.fps), row.periodMs);
  }
}

TEST(CapturePicture, SizesRiseToMultiplesOfEight) {
  struct Row {
    const char* name;
    uint32_t v;
    uint32_t aligned;
  };
  // 1366 rises to 1368 (171 x 8) and 1081 rises to 1088. Exact multiples and zero stay as they
  // are.
  const Row rows[] = {{"zero", 0, 0}, {"one", 1, 8}, {"1366", 1366, 1368}, {"768", 768, 768},
                      {"1920", 1920, 1920}, {"1080", 1080, 1080}, {"1081", 1081, 1088}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Capture_Align8(row.v), row.aligned);
  }
}

TEST(CapturePicture, RegionIsClampedOnAllFourEdgesAndAnEmptyOneIsDropped) {
  struct Row {
    const char* name;
    MarkRect in;
    bool kept;
    MarkRect out;
  };
  // The picture is 1368 wide, so a right edge of 1367 is kept and only larger ones are cut to
  // 1368. A false return on an empty or inverted region leaves it unchanged. A region wholly
  // outside is clamped first and only then found empty, so it is still rewritten, for example to
  // {1368, 0, 1368, 100}.
  const Row rows[] = {
      {"whole 1366 screen", {0, 0, 1366, 768}, true, {0, 0, 1366, 768}},
      {"mark past the right and bottom", {0, 0, 1367, 769}, true, {0, 0, 1367, 768}},
      {"far past", {10, 20, 5000, 5000}, true, {10, 20, 1368, 768}},
      {"negative left and top", {-40, -5, 100, 100}, true, {0, 0, 100, 100}},
      {"empty", {100, 100, 100, 200}, false, {100, 100, 100, 200}},
      {"inverted", {200, 100, 100, 200}, false, {200, 100, 100, 200}},
      {"wholly right of the picture", {1400, 0, 1500, 100}, false, {1368, 0, 1368, 100}},
      {"negative right edge", {-50, 0, -10, 100}, false, {0, 0, 0, 100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MarkRect r = row.in;
    EXPECT_EQ(Capture_ClampRoi(&r, 1368, 768), row.kept);
    EXPECT_TRUE(r == row.out) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

// A width x height picture of 32-bit pixels whose blue, green and red bytes
// encode the column, the row and 0x5A.
std::vector<uint8_t> NumberedPicture(uint32_t w, uint32_t h, size_t stride) {
  // The 0xEE fill stays in the stride gap and in each pixel's fourth byte, so a packer that copies
  // either one shows wrong values. Columns and rows from 256 up wrap in the cast, and the check
  // below casts the same way.
  std::vector<uint8_t> px(stride * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[y * stride + x * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 0x5A;
    }
  }
  return px;
}

TEST(CapturePicture, UnalignedPicturesArePaddedBlackNotStretched) {
  struct Row {
    const char* name;
    uint32_t w;
    uint32_t h;
  };
  const Row rows[] = {{"aligned", 16, 8}, {"two columns short", 14, 8}, {"rows and columns short", 13, 5},
                      {"1366 x 768", 1366, 768}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A 14-wide row takes 68 bytes instead of 56, so the packer must step by the stride and not by
    // w * 4.
    const size_t stride = row.w * 4 + 12;  // rows with a gap, as servers pad them
    const std::vector<uint8_t> src = NumberedPicture(row.w, row.h, stride);
    const uint32_t w8 = Capture_Align8(row.w), h8 = Capture_Align8(row.h);
    // The 0x77 fill means a padding cell the packer skips is counted as wrong, rather than passing
    // by chance as zero.
    std::vector<uint8_t> dst(static_cast<size_t>(w8) * h8 * 3, 0x77);
    Capture_PackBgr24(src.data(), stride, row.w, row.h, dst.data(), w8, h8);
    int wrong = 0;
    for (uint32_t y = 0; y < h8; ++y) {
      for (uint32_t x = 0; x < w8; ++x) {
        const uint8_t* p = &dst[(static_cast<size_t>(y) * w8 + x) * 3];
        // Cells past the source, such as columns 14 and 15 for the 14-wide row or rows 5 to 7 for
        // 13 x 5, must be black. Cells inside must keep their own column and row, which rules out
        // any scaling.
        const bool in = x < row.w && y < row.h;
        const uint8_t b = in ? static_cast<uint8_t>(x) : 0, g = in ? static_cast<uint8_t>(y) : 0,
                      r = in ? 0x5A : 0;
        if (p[0] != b || p[1] != g || p[2] != r) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(RecordingMark, ANewMarkCoversTheMiddleOfTheScreen) {
  // 1366 / 4 truncates to 341 and 768 / 4 gives 192. The mark is half the screen in each
  // direction, set a quarter in from the left and the top.
  EXPECT_TRUE(Mark_CentreRect(1366, 768) == (MarkRect{341, 192, 341 + 683, 192 + 384}));
  EXPECT_TRUE(Mark_CentreRect(1920, 1080) == (MarkRect{480, 270, 1440, 810}));
}

TEST(RecordingMark, HandlesSitOnTheCornersSquaresAndEdgeMiddles) {
  MarkRect h[kMarkHandleCount];
  Mark_Handles({100, 200, 500, 600}, h);
  // For {100, 200, 500, 600}, entries 0-3 are 4 x 4 corner cells, 4-7 are 20 x 20 move squares set
  // diagonally inside the cells, and 8-11 are 4-wide, 80-long bars centred on the left, top, right
  // and bottom edges (y 360..440 around 400, x 260..340 around 300).
  const MarkRect want[kMarkHandleCount] = {
      {100, 200, 104, 204}, {496, 200, 500, 204}, {100, 596, 104, 600}, {496, 596, 500, 600},
      {104, 204, 124, 224}, {476, 204, 496, 224}, {104, 576, 124, 596}, {476, 576, 496, 596},
      {100, 360, 104, 440}, {260, 200, 340, 204}, {496, 360, 500, 440}, {260, 596, 340, 600},
  };
  for (int i = 0; i < kMarkHandleCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(h[i] == want[i]) << h[i].left << "," << h[i].top << "," << h[i].right << "," << h[i].bottom;
  }
}

TEST(RecordingMark, PressesPickTheirModeAndCursorInHitOrder) {
  struct Row {
    const char* name;
    MarkRect roi;
    int x;
    int y;
    int mode;
    MarkCursor cursor;
  };
  const MarkRect big{100, 200, 500, 600};
  // On a 150-wide region the top bar (150..230 + 4) covers the corner
  // squares' columns: squares lose to bars; tiny regions overlap corners.
  const MarkRect narrow{0, 0, 150, 150};
  const MarkRect tiny{0, 0, 6, 6};
  // Cells give modes 1-4, bars 5-8 in the order left, top, right, bottom, and squares 9-12. Right
  // and bottom edges are exclusive, so x = 500 misses. In the 6 x 6 region, (4, 2) lies in both
  // the top-right cell (2..6, 0..4) and the bottom-right cell (2..6, 2..6), and mode 4 wins.
  const Row rows[] = {
      {"top-left cell", big, 101, 201, 1, kMarkCursorSizeNwse},
      {"top-right cell", big, 499, 203, 2, kMarkCursorSizeNesw},
      {"bottom-left cell", big, 100, 599, 3, kMarkCursorSizeNesw},
      {"bottom-right cell", big, 496, 596, 4, kMarkCursorSizeNwse},
      {"left bar", big, 102, 400, 5, kMarkCursorSizeWe},
      {"top bar", big, 300, 202, 6, kMarkCursorSizeNs},
      {"right bar", big, 497, 360, 7, kMarkCursorSizeWe},
      {"bottom bar", big, 339, 598, 8, kMarkCursorSizeNs},
      {"top-left square", big, 110, 210, 9, kMarkCursorSizeAll},
      {"top-right square", big, 480, 210, 10, kMarkCursorSizeAll},
      {"bottom-left square", big, 110, 590, 11, kMarkCursorSizeAll},
      {"bottom-right square", big, 495, 595, 12, kMarkCursorSizeAll},
      {"inside the region", big, 300, 400, 0, kMarkCursorArrow},
      {"right edge is outside", big, 500, 400, 0, kMarkCursorArrow},
      {"left bar before top-left square", narrow, 3, 40, 5, kMarkCursorSizeWe},
      {"top bar before squares", narrow, 36, 2, 6, kMarkCursorSizeNs},
      {"top-left cell before bottom-right cell", tiny, 2, 2, 1, kMarkCursorSizeNwse},
      {"bottom-right cell before top-right cell", tiny, 4, 2, 4, kMarkCursorSizeNwse},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MarkRect h[kMarkHandleCount];
    Mark_Handles(row.roi, h);
    const int mode = Mark_HitTest(h, row.x, row.y);
    EXPECT_EQ(mode, row.mode);
    EXPECT_EQ(Mark_CursorOf(mode), row.cursor);
  }
}

TEST(RecordingMark, DragsResizeAndMoveWithinTheirLimits) {
  struct Row {
    const char* name;
    int mode;
    int x;
    int y;
    bool changed;
    MarkRect out;
  };
  // Region 400 x 300 at (100, 200) on a 1366 x 768 screen.
  const Row rows[] = {
      {"no mode", 0, 10, 10, false, {100, 200, 500, 500}},
      {"top-left corner", 1, 50, 150, true, {50, 150, 500, 500}},
      {"top-left to exactly 150", 1, 350, 350, true, {350, 350, 500, 500}},
      {"top-left one short of 150", 1, 351, 351, false, {100, 200, 500, 500}},
      {"top-left: too narrow but high enough", 1, 400, 250, true, {100, 250, 500, 500}},
      {"top-right corner", 2, 600, 100, true, {100, 100, 600, 500}},
      {"bottom-left corner", 3, 0, 700, true, {0, 200, 500, 700}},
      {"bottom-right corner", 4, 250, 350, true, {100, 200, 250, 350}},
      {"bottom-right under 150", 4, 249, 349, false, {100, 200, 500, 500}},
      {"left edge ignores y", 5, 20, 0, true, {20, 200, 500, 500}},
      {"top edge ignores x", 6, 0, 20, true, {100, 20, 500, 500}},
      {"right edge", 7, 900, 0, true, {100, 200, 900, 500}},
      {"bottom edge", 8, 0, 768, true, {100, 200, 500, 768}},
      {"move by top-left", 9, 300, 100, true, {300, 100, 700, 400}},
      {"move by top-left refused past the right", 9, 1000, 100, true, {100, 100, 500, 400}},
      {"move by top-left refused past the bottom", 9, 300, 500, true, {300, 200, 700, 500}},
      {"move by top-left kept off negative", 9, -30, -30, true, {0, 0, 400, 300}},
      {"move by top-right", 10, 900, 50, true, {520, 50, 920, 350}},
      {"move by top-right at the left", 10, 390, 50, true, {0, 50, 400, 350}},
      {"move by top-right kept inside on the right", 10, 1360, 50, true, {966, 50, 1366, 350}},
      {"move by bottom-left", 11, 200, 700, true, {200, 420, 600, 720}},
      {"move by bottom-left at the top", 11, 200, 100, true, {200, 0, 600, 300}},
      {"move by bottom-left kept inside below", 11, 200, 900, true, {200, 468, 600, 768}},
      {"move by bottom-right", 12, 900, 600, true, {520, 320, 920, 620}},
      {"move by bottom-right at the top", 12, 900, 290, true, {520, 0, 920, 300}},
      {"move by bottom-right at the left", 12, 100, 600, true, {0, 320, 400, 620}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Resizes apply the 150 limit per axis: (400, 250) leaves a 100-wide region, so only the top
    // moves, while (351, 351) fails on both axes and returns false. Mode 9 refuses an axis that
    // would leave the screen but still returns true; for example, x = 1000 would put the right
    // edge at 1400. Modes 10-12 place the dragged corner 20 past the mouse (top-right at 900 gives
    // a right edge of 920) and clamp at the screen edge instead of refusing.
    MarkRect r{100, 200, 500, 500};
    EXPECT_EQ(Mark_MoveEdge(&r, row.mode, row.x, row.y, 1366, 768), row.changed);
    EXPECT_TRUE(r == row.out) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

}  // namespace
