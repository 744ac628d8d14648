#include "engine/picture/BgrToI420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "platform/PlatMemory.h"

namespace {

struct Size {
  const char* name;
  int w, h;
};

// Widths around the vector form's 16 pixels and odd edges, and desktops.
const Size kSizes[] = {
    {"OnePixel", 1, 1},        {"TwoByTwo", 2, 2},          {"OddWidthAndHeight", 17, 5},
    {"UnderOneVector", 15, 4}, {"OneVector", 16, 2},        {"VectorsAndRest", 33, 7},
    {"OneRow", 48, 1},         {"EvenRest", 50, 6},         {"Desktop720p", 1280, 720},
    {"Desktop768", 1366, 768}, {"Desktop1080p", 1920, 1080}, {"OddDesktop", 641, 481},
};

size_t I420Bytes(int w, int h) { return static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, w, h, 1)); }

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardValue = 0xA5;

// The picture in a block that ends where the picture ends (a read past it
// faults) and the I420 result with guard bytes behind it.
struct Converted {
  std::vector<uint8_t> i420;
  bool guardIntact = true;
};

template <typename Fn>
Converted ConvertGuarded(const std::vector<uint8_t>& bgr, int w, int h, Fn convert) {
  auto* src = static_cast<uint8_t*>(plat::AllocGuardedBlock(bgr.size()));
  std::copy(bgr.begin(), bgr.end(), src);
  Converted out;
  out.i420.assign(I420Bytes(w, h) + kGuardBytes, kGuardValue);
  convert(src, w, h, out.i420.data());
  plat::FreeGuardedBlock(src, bgr.size());
  out.guardIntact = std::all_of(out.i420.end() - kGuardBytes, out.i420.end(), [](uint8_t b) { return b == kGuardValue; });
  out.i420.resize(out.i420.size() - kGuardBytes);
  return out;
}

TEST(BgrToI420, TheVectorFormEqualsThePlainFormByteForByteAndStaysInsideBothPictures) {
  std::mt19937 rng(7);
  for (const Size& s : kSizes) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> bgr(static_cast<size_t>(s.w) * s.h * 3);
    for (uint8_t& b : bgr) b = static_cast<uint8_t>(rng());
    const Converted fast = ConvertGuarded(bgr, s.w, s.h, BgrToI420_Convert);
    const Converted plain = ConvertGuarded(bgr, s.w, s.h, BgrToI420_ConvertPlain);
    EXPECT_TRUE(fast.guardIntact);
    EXPECT_TRUE(plain.guardIntact);
    EXPECT_TRUE(fast.i420 == plain.i420);
  }
}

// Every width up to two AVX2 steps and a bit, so every remainder the 32-,
// 16- and 1-pixel steps leave, at one to three rows: a read past the
// picture faults, a write past the I420 picture changes the guard bytes.
TEST(BgrToI420, EveryWidthAroundTheVectorStepsStaysInsideBothPictures) {
  std::mt19937 rng(19);
  for (int w = 1; w <= 70; ++w) {
    for (int h = 1; h <= 3; ++h) {
      SCOPED_TRACE("width " + std::to_string(w) + " height " + std::to_string(h));
      std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
      for (uint8_t& b : bgr) b = static_cast<uint8_t>(rng());
      const Converted fast = ConvertGuarded(bgr, w, h, BgrToI420_Convert);
      const Converted plain = ConvertGuarded(bgr, w, h, BgrToI420_ConvertPlain);
      EXPECT_TRUE(fast.guardIntact);
      EXPECT_TRUE(plain.guardIntact);
      EXPECT_TRUE(fast.i420 == plain.i420);
    }
  }
}

// A BGRx picture of w x h with rows `stride` bytes apart, in a block that
// ends right behind the last pixel of the last row (a read past it faults):
// the I420 result with guard bytes behind it.
template <typename Fn>
Converted ConvertBgrxGuarded(const std::vector<uint8_t>& bgrx, int stride, int w, int h, Fn convert) {
  const size_t bytes = static_cast<size_t>(stride) * (h - 1) + static_cast<size_t>(w) * 4;
  auto* src = static_cast<uint8_t*>(plat::AllocGuardedBlock(bytes));
  std::copy(bgrx.begin(), bgrx.begin() + static_cast<std::ptrdiff_t>(bytes), src);
  Converted out;
  out.i420.assign(I420Bytes(w, h) + kGuardBytes, kGuardValue);
  convert(src, stride, w, h, out.i420.data());
  plat::FreeGuardedBlock(src, bytes);
  out.guardIntact = std::all_of(out.i420.end() - kGuardBytes, out.i420.end(), [](uint8_t b) { return b == kGuardValue; });
  out.i420.resize(out.i420.size() - kGuardBytes);
  return out;
}

// The fourth byte of each pixel and the bytes between rows are noise: the
// result must be the BGR24 conversion of the same colours, in both forms.
TEST(BgrxToI420, TheVectorFormEqualsThePlainFormAndTheBgr24ConversionOfTheSameColours) {
  std::mt19937 rng(11);
  for (const Size& s : kSizes) {
    // Padded rows on the small sizes; the desktops as x11grab gives them.
    for (int pad : {0, 12, 100}) {
      if (pad != 0 && s.w * s.h > 4096) continue;
      SCOPED_TRACE(std::string(s.name) + " row padding " + std::to_string(pad));
      const int stride = s.w * 4 + pad;
      std::vector<uint8_t> bgrx(static_cast<size_t>(stride) * s.h);
      for (uint8_t& b : bgrx) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> bgr(static_cast<size_t>(s.w) * s.h * 3);
      for (int y = 0; y < s.h; ++y) {
        for (int x = 0; x < s.w; ++x) {
          for (int c = 0; c < 3; ++c) bgr[(static_cast<size_t>(y) * s.w + x) * 3 + c] = bgrx[static_cast<size_t>(y) * stride + x * 4 + c];
        }
      }
      const Converted fast = ConvertBgrxGuarded(bgrx, stride, s.w, s.h, BgrxToI420_Convert);
      const Converted plain = ConvertBgrxGuarded(bgrx, stride, s.w, s.h, BgrxToI420_ConvertPlain);
      EXPECT_TRUE(fast.guardIntact);
      EXPECT_TRUE(plain.guardIntact);
      EXPECT_TRUE(fast.i420 == plain.i420);
      std::vector<uint8_t> fromBgr(I420Bytes(s.w, s.h));
      BgrToI420_ConvertPlain(bgr.data(), s.w, s.h, fromBgr.data());
      EXPECT_TRUE(plain.i420 == fromBgr);
    }
  }
}

// A frame stored bottom-up (negative stride from its top row's start)
// converts as the same picture stored top-down.
TEST(BgrxToI420, ANegativeStrideReadsTheRowsBottomUp) {
  std::mt19937 rng(13);
  for (const Size& s : kSizes) {
    if (s.w * s.h > 4096) continue;
    SCOPED_TRACE(s.name);
    const int stride = s.w * 4;
    std::vector<uint8_t> topDown(static_cast<size_t>(stride) * s.h);
    for (uint8_t& b : topDown) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> bottomUp(topDown.size());
    for (int y = 0; y < s.h; ++y) {
      std::copy_n(&topDown[static_cast<size_t>(y) * stride], stride, &bottomUp[static_cast<size_t>(s.h - 1 - y) * stride]);
    }
    const uint8_t* firstRow = bottomUp.data() + static_cast<size_t>(s.h - 1) * stride;
    std::vector<uint8_t> want(I420Bytes(s.w, s.h)), fast(want.size()), plain(want.size());
    BgrxToI420_ConvertPlain(topDown.data(), stride, s.w, s.h, want.data());
    BgrxToI420_Convert(firstRow, -stride, s.w, s.h, fast.data());
    BgrxToI420_ConvertPlain(firstRow, -stride, s.w, s.h, plain.data());
    EXPECT_TRUE(fast == want);
    EXPECT_TRUE(plain == want);
  }
}

// Every width up to two AVX2 steps and a bit (so every remainder the 32-,
// 16- and 1-pixel steps leave), one to three rows, rows packed or padded,
// top-down or bottom-up: the source block ends where the row at its highest
// address ends and the I420 block where its V plane ends, each against an
// inaccessible page, so a read or write past either faults. The result is
// the plain form's, and the bottom-up picture converts as its rows read.
TEST(BgrxToI420, EveryWidthAndRowOrderStaysInsideTheSourceAndTheDestination) {
  std::mt19937 rng(17);
  for (int w = 1; w <= 70; ++w) {
    for (int h = 1; h <= 3; ++h) {
      for (int pad : {0, 4}) {
        for (bool bottomUp : {false, true}) {
          SCOPED_TRACE("width " + std::to_string(w) + " height " + std::to_string(h) + " padding " +
                       std::to_string(pad) + (bottomUp ? " bottom-up" : " top-down"));
          const int stride = w * 4 + pad;
          const size_t srcBytes = static_cast<size_t>(stride) * (h - 1) + static_cast<size_t>(w) * 4;
          auto* block = static_cast<uint8_t*>(plat::AllocGuardedBlock(srcBytes));
          ASSERT_NE(block, nullptr);
          for (size_t i = 0; i < srcBytes; ++i) block[i] = static_cast<uint8_t>(rng());
          // Top-down the first row is the block's start; bottom-up it is the
          // last row in memory and the rows run towards the block's start.
          const uint8_t* first = bottomUp ? block + static_cast<size_t>(stride) * (h - 1) : block;
          const int step = bottomUp ? -stride : stride;
          std::vector<uint8_t> packed(static_cast<size_t>(w) * h * 4);
          for (int y = 0; y < h; ++y) std::copy_n(first + static_cast<ptrdiff_t>(y) * step, w * 4, &packed[static_cast<size_t>(y) * w * 4]);

          const size_t outBytes = I420Bytes(w, h);
          std::vector<uint8_t> want(outBytes);
          BgrxToI420_ConvertPlain(packed.data(), w * 4, w, h, want.data());
          for (auto convert : {BgrxToI420_Convert, BgrxToI420_ConvertPlain}) {
            auto* out = static_cast<uint8_t*>(plat::AllocGuardedBlock(outBytes));
            ASSERT_NE(out, nullptr);
            convert(first, step, w, h, out);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), out));
            plat::FreeGuardedBlock(out, outBytes);
          }
          plat::FreeGuardedBlock(block, srcBytes);
        }
      }
    }
  }
}

TEST(BgrxToI420, AStrideShorterThanARowConvertsNothing) {
  std::vector<uint8_t> bgrx(16 * 4 * 2, 0x80);
  std::vector<uint8_t> out(I420Bytes(16, 2), kGuardValue);
  BgrxToI420_Convert(bgrx.data(), 16 * 4 - 1, 16, 2, out.data());
  BgrxToI420_ConvertPlain(bgrx.data(), 16 * 4 - 1, 16, 2, out.data());
  BgrxToI420_Convert(bgrx.data() + 16 * 4, -(16 * 4 - 1), 16, 2, out.data());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kGuardValue; }));
}

// A desktop-like picture made of 2 x 2 blocks of one colour each: flat bars
// of saturated and grey colours, gentle gradients and a noisy band (text and
// edges of a screen). libswscale takes the chroma of a picture's last two
// rows from one pixel of each block, the engine's conversion from their
// mean: one-coloured blocks compare the conversions, not those two ways.
std::vector<uint8_t> DesktopPicture(int w, int h) {
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                      {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  std::mt19937 rng(3);
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pic[(static_cast<size_t>(y) * w + x) * 3];
      if (x % 2 == 1 || y % 2 == 1) {
        const uint8_t* q = &pic[(static_cast<size_t>(y - y % 2) * w + (x - x % 2)) * 3];
        std::copy(q, q + 3, p);
      } else if (y < h / 3) {
        const uint8_t* c = kBars[x * 8 / w];
        std::copy(c, c + 3, p);
      } else if (y < 2 * h / 3) {
        p[0] = static_cast<uint8_t>(x * 255 / w);
        p[1] = static_cast<uint8_t>(y * 255 / h);
        p[2] = static_cast<uint8_t>(128 + (x - y) / 8);
      } else {
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(rng());
      }
    }
  }
  return pic;
}

// The engine converts this way the pictures of even width and height, which
// libswscale converts with a same-size converter of its own; a picture of
// odd size it filters with Lanczos taps over the neighbouring blocks.
TEST(BgrToI420, ADesktopPictureOfEvenSizeComesOutWithinOneLevelOfLibswscale) {
  for (const Size& s : kSizes) {
    if (s.w % 2 != 0 || s.h % 2 != 0) continue;
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> bgr = DesktopPicture(s.w, s.h);
    std::vector<uint8_t> src(bgr);
    src.resize(src.size() + kGuardBytes);  // libswscale reads past a picture
    std::vector<uint8_t> expected(I420Bytes(s.w, s.h));
    SwsContext* ctx =
        sws_getContext(s.w, s.h, AV_PIX_FMT_BGR24, s.w, s.h, AV_PIX_FMT_YUV420P, SWS_LANCZOS, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, ctx);
    uint8_t* sd[4];
    int sl[4];
    uint8_t* dd[4];
    int dl[4];
    av_image_fill_arrays(sd, sl, src.data(), AV_PIX_FMT_BGR24, s.w, s.h, 1);
    av_image_fill_arrays(dd, dl, expected.data(), AV_PIX_FMT_YUV420P, s.w, s.h, 1);
    ASSERT_GT(sws_scale(ctx, sd, sl, 0, s.h, dd, dl), 0);
    sws_freeContext(ctx);

    std::vector<uint8_t> got(expected.size());
    BgrToI420_Convert(bgr.data(), s.w, s.h, got.data());
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int d = std::abs(got[i] - expected[i]);
      if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, 1) << "at byte " << at << " of " << got.size();
  }
}

TEST(BgrToI420, SolidColoursTakeTheirLimitedRangeValues) {
  const struct {
    const char* name;
    uint8_t b, g, r;
    uint8_t y, u, v;
  } rows[] = {{"White", 255, 255, 255, 235, 128, 128}, {"Black", 0, 0, 0, 16, 128, 128},
              {"Red", 0, 0, 255, 82, 90, 240},         {"Green", 0, 255, 0, 144, 54, 34},
              {"Blue", 255, 0, 0, 41, 240, 110},       {"Grey", 128, 128, 128, 126, 128, 128}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bgr;
    for (int i = 0; i < 35 * 3; ++i) bgr.insert(bgr.end(), {row.b, row.g, row.r});
    std::vector<uint8_t> out(I420Bytes(35, 3));
    BgrToI420_Convert(bgr.data(), 35, 3, out.data());
    const size_t luma = 35 * 3, chroma = 18 * 2;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + luma, [&](uint8_t x) { return x == row.y; }));
    EXPECT_TRUE(std::all_of(out.begin() + luma, out.begin() + luma + chroma, [&](uint8_t x) { return x == row.u; }));
    EXPECT_TRUE(std::all_of(out.begin() + luma + chroma, out.end(), [&](uint8_t x) { return x == row.v; }));
  }
}

}  // namespace
