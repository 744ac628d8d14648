/*
 * Builds synthetic test pictures and inspects encoded output for the H.264 tests. ColourBarsI420
 * converts each bar's RGB through ToYuv into planar Y, U and V. ColourBarsBgr24 and SolidBgr24
 * write packed three-byte pixels. PsnrI420 compares two I420 buffers byte by byte, and ListNals
 * walks an Annex-B buffer with FindStartCodeAdjusted. Both bar makers pick a bar as col * 7 /
 * width, so each bar is about a seventh of the width.
 */
#include "engine/video/ZQH264Stream_test_helper.h"

#include <cmath>

#include "engine/video/ZQH264_Codec_Common.h"

namespace {

struct Rgb {
  int r, g, b;
};

const Rgb kBars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                      {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};

uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// BT.601 limited range.
void ToYuv(const Rgb& c, uint8_t* y, uint8_t* u, uint8_t* v) {
  *y = Clamp(
      static_cast<int>(std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255)));
  *u = Clamp(
      static_cast<int>(std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255)));
  *v =
      Clamp(static_cast<int>(std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255)));
}

}  // namespace

Bytes ColourBarsI420(int width, int height, int frame) {
  // Luma takes width*height bytes, followed by quarter-size U and V planes sized with truncated
  // width/2 and height/2. For 1280x720, U starts at 921600, V at 1152000, and the total is
  // 1382400.
  Bytes pic(static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* yp = pic.data();
  uint8_t* up = yp + width * height;
  uint8_t* vp = up + (width / 2) * (height / 2);
  const int box = height / 6;
  // The square's side is a sixth of the height, and it slides 8 pixels per frame, wrapping within
  // width - box. At 1280x720, box is 120 and frame 3 puts it at column 24. The guard avoids a
  // modulus by zero when the picture is narrower than the square.
  const int boxX = (frame * 8) % (width - box > 0 ? width - box : 1);
  const int boxY = height / 2;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      uint8_t y, u, v;
      ToYuv(kBars[col * 7 / width], &y, &u, &v);
      const bool inBox = col >= boxX && col < boxX + box && row >= boxY && row < boxY + box;
      if (inBox) {
        y = 126;
        u = v = 128;
      }
      yp[row * width + col] = y;
      // Chroma comes from the top-left pixel of each 2x2 block rather than an average of the four.
      if ((row & 1) == 0 && (col & 1) == 0) {
        up[(row / 2) * (width / 2) + col / 2] = u;
        vp[(row / 2) * (width / 2) + col / 2] = v;
      }
    }
  }
  return pic;
}

Bytes ColourBarsBgr24(int width, int height) {
  Bytes pic(static_cast<size_t>(width) * height * 3);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const Rgb& c = kBars[col * 7 / width];
      uint8_t* px = &pic[(static_cast<size_t>(row) * width + col) * 3];
      px[0] = static_cast<uint8_t>(c.b);
      px[1] = static_cast<uint8_t>(c.g);
      px[2] = static_cast<uint8_t>(c.r);
    }
  }
  return pic;
}

Bytes SolidBgr24(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  Bytes pic(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < pic.size(); i += 3) {
    pic[i] = b;
    pic[i + 1] = g;
    pic[i + 2] = r;
  }
  return pic;
}

double PsnrI420(const Bytes& a, const Bytes& b, int width, int height) {
  const size_t n = static_cast<size_t>(width) * height * 3 / 2;
  if (a.size() < n || b.size() < n) return 0;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  // Identical inputs leave no error to divide by, so the fixed value 99 is returned instead.
  if (se == 0) return 99;
  // n covers all three planes, so this is 10*log10(255^2 / MSE) over luma and chroma together.
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

std::vector<NalInfo> ListNals(const uint8_t* data, int len) {
  std::vector<NalInfo> out;
  const uint8_t* end = data + len;
  // p points at the first zero of each start code, so next - p counts the unit's own start code,
  // three or four bytes, along with its body.
  const uint8_t* p = FindStartCodeAdjusted(data, end);
  while (p < end) {
    const uint8_t* q = p;
    while (q < end && *q == 0) ++q;
    // Steps over the 01 that ends the start code, leaving q on the NAL header byte.
    if (q < end) ++q;
    const uint8_t* next = FindStartCodeAdjusted(q, end);
    // An empty unit, whose start code is followed at once by another, has q == next and is left
    // out. The type is the header's low five bits.
    if (q < next) out.push_back(NalInfo{q[0] & 0x1F, static_cast<int>(next - p)});
    p = next;
  }
  return out;
}
