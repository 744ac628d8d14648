#include "app/capture/NoteVideoTape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ZQTestDir_test_helper.h"
#include "platform/PlatScreenGrab.h"

namespace {

// A grabbed screen of a single grey level with a white top-left pixel.
struct FakeScreen {
  FakeScreen(uint32_t w, uint32_t h) : pixels(static_cast<size_t>(w) * 4 * h, 0x40) {
    if (!pixels.empty()) pixels[0] = pixels[1] = pixels[2] = 0xFF;
    image.data = pixels.data();
    image.width = w;
    image.height = h;
    image.stride = static_cast<size_t>(w) * 4;
  }
  std::vector<uint8_t> pixels;
  plat::ScreenImage image;
};

TEST(CaptureMakePicture, DesktopSizesGiveAlignedPicturesAndTheirRegion) {
  struct Row {
    const char* name;
    uint32_t w, h;
    MarkRect roi;
    uint32_t w8, h8;
    int32_t dx, dy, dw, dh;
  };
  const Row rows[] = {
      {"1366 x 768 is padded to 1368", 1366, 768, {0, 0, 1366, 768}, 1368, 768, 0, 0, 1366, 768},
      {"1920 x 1080 unchanged", 1920, 1080, {0, 0, 1920, 1080}, 1920, 1080, 0, 0, 1920, 1080},
      {"mark region past the screen", 1366, 768, {0, 0, 1367, 769}, 1368, 768, 0, 0, 1367, 768},
      {"mark region off the top-left", 1366, 768, {-10, -20, 300, 200}, 1368, 768, 0, 0, 300, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeScreen screen(row.w, row.h);
    MarkRect roi = row.roi;
    int32_t first = 1;
    std::vector<uint8_t> buf;
    GdiFrameDesc d{};
    uint32_t w8 = 0, h8 = 0;
    ASSERT_TRUE(Capture_MakePicture(screen.image, &roi, 30, 1, &first, &buf, &d, &w8, &h8));
    EXPECT_EQ(w8, row.w8);
    EXPECT_EQ(h8, row.h8);
    EXPECT_EQ(buf.size(), static_cast<size_t>(row.w8) * row.h8 * 3);
    EXPECT_EQ(d.x, row.dx);
    EXPECT_EQ(d.y, row.dy);
    EXPECT_EQ(d.width, row.dw);
    EXPECT_EQ(d.height, row.dh);
    EXPECT_EQ(d.frameRate, 30);
    EXPECT_EQ(d.flag, 1);
    // Pixels keep their place: the white corner stays at (0, 0), the last
    // real column stays grey, the padding is black.
    EXPECT_EQ(buf[0], 0xFF);
    const size_t lastReal = (static_cast<size_t>(row.w) - 1) * 3;
    EXPECT_EQ(buf[lastReal], 0x40);
    if (row.w8 > row.w) {
      EXPECT_EQ(buf[lastReal + 3], 0);
    }
  }
}

TEST(CaptureMakePicture, OnlyTheFirstHandedOverPictureIsMarkedFirst) {
  FakeScreen screen(64, 32);
  int32_t first = 1;
  std::vector<uint8_t> buf;
  uint32_t w8 = 0, h8 = 0;
  GdiFrameDesc d{};
  // A dropped picture (empty region) does not use the mark up.
  MarkRect empty{10, 10, 10, 20};
  EXPECT_FALSE(Capture_MakePicture(screen.image, &empty, 30, 1, &first, &buf, &d, &w8, &h8));
  EXPECT_EQ(first, 1);
  std::vector<int32_t> flags;
  for (int i = 0; i < 3; ++i) {
    MarkRect roi{0, 0, 64, 32};
    ASSERT_TRUE(Capture_MakePicture(screen.image, &roi, 286, 1, &first, &buf, &d, &w8, &h8));
    flags.push_back(d.firstFrame);
    EXPECT_EQ(d.frameRate, 30);  // low byte of 286
  }
  EXPECT_EQ(flags, (std::vector<int32_t>{1, 0, 0}));
}

TEST(CaptureMakePicture, AnEmptyScreenGivesNoPicture) {
  FakeScreen screen(0, 0);
  screen.image.data = nullptr;
  MarkRect roi{0, 0, 0, 0};
  int32_t first = 1;
  std::vector<uint8_t> buf;
  GdiFrameDesc d{};
  uint32_t w8 = 0, h8 = 0;
  EXPECT_FALSE(Capture_MakePicture(screen.image, &roi, 30, 1, &first, &buf, &d, &w8, &h8));
}

uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

TEST(WriteDebugBmp, WritesATopDownBitmapWithItsHeaders) {
  ZQTestDir dir;
  const std::string path = dir.file("test.bmp");
  std::vector<uint8_t> px(5 * 3 * 3, 0xAB);  // 5 x 3 at 24 bits: rows of 15 bytes, padded to 16
  ASSERT_TRUE(WriteDebugBmpTo(path.c_str(), px.data(), 5, 3, 24));
  const std::string f = ZQTestDir::read(path);
  ASSERT_EQ(f.size(), 54u + 45u);
  EXPECT_EQ(f.substr(0, 2), "BM");
  EXPECT_EQ(Le32(f, 2), 54u + 45u);
  EXPECT_EQ(Le32(f, 10), 54u);
  EXPECT_EQ(Le32(f, 14), 40u);
  EXPECT_EQ(Le32(f, 18), 5u);
  EXPECT_EQ(static_cast<int32_t>(Le32(f, 22)), -3);
  EXPECT_EQ(Le32(f, 26), 1u | 24u << 16);  // planes, bits
  EXPECT_EQ(Le32(f, 34), 48u);
  EXPECT_EQ(Le32(f, 38), 100u);
  EXPECT_EQ(Le32(f, 42), 100u);
  EXPECT_EQ(static_cast<uint8_t>(f[54]), 0xAB);
  EXPECT_FALSE(WriteDebugBmpTo(dir.file("missing/test.bmp").c_str(), px.data(), 5, 3, 24));
}

}  // namespace
