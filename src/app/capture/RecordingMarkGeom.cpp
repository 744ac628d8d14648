#include "app/capture/RecordingMarkGeom.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define ZQ_PACK_SSSE3 1
#endif

int Capture_TimerPeriodMs(int fps) {
  // The settings keep the rate in 1..30; a zero from anywhere else must not
  // stop the program.
  return 1000 / std::max(fps, 1);
}

uint32_t Capture_Align8(uint32_t v) { return (v + 7u) / 8u * 8u; }

bool Capture_ClampRoi(MarkRect* roi, uint32_t width8, uint32_t height8) {
  // Compared signed: a negative edge is clamped to 0 rather than read as a
  // huge unsigned value.
  const int32_t w = static_cast<int32_t>(width8);
  const int32_t h = static_cast<int32_t>(height8);
  roi->left = std::clamp(roi->left, 0, w);
  roi->top = std::clamp(roi->top, 0, h);
  roi->right = std::clamp(roi->right, 0, w);
  roi->bottom = std::clamp(roi->bottom, 0, h);
  return roi->right > roi->left && roi->bottom > roi->top;
}

namespace {

// Packs the first pixels of a row four at a time and returns how many it
// packed. Each 16-byte store runs 4 bytes past its 12 packed bytes, so the
// loop stops while at least two pixels are left for the plain loop.
#if ZQ_PACK_SSSE3
__attribute__((target("ssse3"))) uint32_t PackRowSsse3(const uint8_t* s, uint8_t* d, uint32_t w) {
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  uint32_t x = 0;
  for (; x + 6 <= w; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(v, drop));
    s += 16;
    d += 12;
  }
  return x;
}

bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

void Capture_PackBgr24(const uint8_t* src, size_t srcStride, uint32_t width, uint32_t height,
                       uint8_t* dst, uint32_t width8, uint32_t height8) {
  // Padding instead of stretching keeps every pixel where the region of
  // interest says it is.
  const uint32_t w = std::min(width, width8);
  const uint32_t h = std::min(height, height8);
  const size_t dstStride = static_cast<size_t>(width8) * 3;
#if ZQ_PACK_SSSE3
  // The packing is most of a picture's cost; the byte shuffle packs a 1080p
  // picture about three times faster than the plain loop.
  const bool vector = HaveSsse3();
#endif
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
    uint32_t x = 0;
#if ZQ_PACK_SSSE3
    if (vector) {
      x = PackRowSsse3(s, d, w);
      s += static_cast<size_t>(x) * 4;
      d += static_cast<size_t>(x) * 3;
    }
#endif
    for (; x < w; ++x) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      s += 4;
      d += 3;
    }
    std::memset(d, 0, static_cast<size_t>(width8 - w) * 3);
  }
  for (uint32_t y = h; y < height8; ++y) std::memset(dst + static_cast<size_t>(y) * dstStride, 0, dstStride);
}

MarkRect Mark_CentreRect(int screenW, int screenH) {
  return {screenW / 4, screenH / 4, screenW / 4 + screenW / 2, screenH / 4 + screenH / 2};
}

void Mark_Handles(const MarkRect& r, MarkRect h[kMarkHandleCount]) {
  const int L = r.left, T = r.top, R = r.right, B = r.bottom;
  const int c = kMarkCellPx, s = kMarkSquarePx + kMarkCellPx, bar = kMarkBarPx;
  h[0] = {L, T, L + c, T + c};
  h[1] = {R - c, T, R, T + c};
  h[2] = {L, B - c, L + c, B};
  h[3] = {R - c, B - c, R, B};
  h[4] = {L + c, T + c, L + s, T + s};
  h[5] = {R - s, T + c, R - c, T + s};
  h[6] = {L + c, B - s, L + s, B - c};
  h[7] = {R - s, B - s, R - c, B - c};
  h[8] = {L, (T + B - bar) / 2, L + c, (T + B + bar) / 2};
  h[9] = {(L + R - bar) / 2, T, (L + R + bar) / 2, T + c};
  h[10] = {R - c, (T + B - bar) / 2, R, (T + B + bar) / 2};
  h[11] = {(L + R - bar) / 2, B - c, (L + R + bar) / 2, B};
}

namespace {

bool Inside(const MarkRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

}  // namespace

int Mark_HitTest(const MarkRect h[kMarkHandleCount], int x, int y) {
  // Handle index and the mode it starts, in the order they are tried.
  static const int kOrder[kMarkHandleCount][2] = {
      {0, 1}, {3, 4}, {1, 2},  {2, 3},  {8, 5},  {10, 7},
      {9, 6}, {11, 8}, {4, 9}, {5, 10}, {6, 11}, {7, 12},
  };
  for (const auto& o : kOrder) {
    if (Inside(h[o[0]], x, y)) return o[1];
  }
  return 0;
}

MarkCursor Mark_CursorOf(int mode) {
  switch (mode) {
    case 1: case 4: return kMarkCursorSizeNwse;
    case 2: case 3: return kMarkCursorSizeNesw;
    case 5: case 7: return kMarkCursorSizeWe;
    case 6: case 8: return kMarkCursorSizeNs;
    case 9: case 10: case 11: case 12: return kMarkCursorSizeAll;
    default: return kMarkCursorArrow;
  }
}

bool Mark_MoveEdge(MarkRect* roi, int mode, int x, int y, int screenW, int screenH) {
  const MarkRect before = *roi;
  const bool left = mode == 1 || mode == 3 || mode == 5;
  const bool right = mode == 2 || mode == 4 || mode == 7;
  const bool top = mode == 1 || mode == 2 || mode == 6;
  const bool bottom = mode == 3 || mode == 4 || mode == 8;
  // Each edge is tested by itself, so a corner drag that is too small one
  // way still follows the mouse the other way.
  if (left && roi->right - x >= kMarkMinSizePx) roi->left = x;
  if (right && x - roi->left >= kMarkMinSizePx) roi->right = x;
  if (top && roi->bottom - y >= kMarkMinSizePx) roi->top = y;
  if (bottom && y - roi->top >= kMarkMinSizePx) roi->bottom = y;

  if (mode >= 9 && mode <= 12) {
    const int w = roi->right - roi->left;
    const int h = roi->bottom - roi->top;
    int nl = roi->left;
    int nt = roi->top;
    switch (mode) {
      case 9:
        if (x + w <= screenW) nl = x;
        if (y + h <= screenH) nt = y;
        break;
      case 10:
        nl = x - w < 0 ? 0 : x - w + kMarkSquarePx;
        if (y + h <= screenH) nt = y;
        break;
      case 11:
        if (x + w <= screenW) nl = x;
        nt = std::max(0, y - h + kMarkSquarePx);
        break;
      default:
        nl = std::max(0, x - w + kMarkSquarePx);
        nt = y - h < 0 ? 0 : y - h + kMarkSquarePx;
        break;
    }
    // A captured mouse reports positions off the screen; the region stays on
    // it whichever square drags it.
    nl = std::max(0, std::min(nl, screenW - w));
    nt = std::max(0, std::min(nt, screenH - h));
    *roi = {nl, nt, nl + w, nt + h};
  }
  return !(*roi == before);
}

void Mark_FrameRects(const MarkRect& r, MarkRect rects[kMarkFrameRectCount]) {
  const int L = r.left, T = r.top, R = r.right, B = r.bottom;
  const int c = kMarkCellPx, bar = kMarkBarPx;
  rects[0] = {L, T, L + bar, T + c};
  rects[1] = {L, T + 3, L + c, T + bar};
  rects[2] = {R - bar, T, R, T + c};
  rects[3] = {R - c, T + 3, R, T + bar};
  rects[4] = {L, B - c, L + bar, B};
  rects[5] = {L, B - bar, L + c, B - 3};
  rects[6] = {R - bar, B - c, R, B};
  rects[7] = {R - c, B - bar, R, B - 3};
  MarkRect handles[kMarkHandleCount];
  Mark_Handles(r, handles);
  for (int i = 0; i < 8; ++i) rects[8 + i] = handles[4 + i];
}
