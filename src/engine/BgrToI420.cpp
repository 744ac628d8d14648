#include "engine/BgrToI420.h"

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define ZQ_BGR_I420_SSSE3 1
#endif

namespace {

// The offset 32768 + 128 keeps the chroma sums positive, so that the shift
// by 8 rounds the same way in the plain and the vector forms (16-bit lanes,
// no sign): U and V come out as (sum >> 8), the 128 of their zero included.
constexpr int kChromaBias = 32768 + 128;

inline uint8_t LumaOf(int b, int g, int r) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t UOf(int b, int g, int r) { return static_cast<uint8_t>((-38 * r - 74 * g + 112 * b + kChromaBias) >> 8); }
inline uint8_t VOf(int b, int g, int r) { return static_cast<uint8_t>((112 * r - 94 * g - 18 * b + kChromaBias) >> 8); }

// Rows `top` and `bottom` (the same row for an odd last one) from column x0
// on, in the plain form: their Y rows and the chroma row between them.
void PlainRowPair(const uint8_t* top, const uint8_t* bottom, int width, int x0, uint8_t* yTop, uint8_t* yBottom,
                  uint8_t* u, uint8_t* v) {
  for (int x = x0; x < width; ++x) {
    yTop[x] = LumaOf(top[3 * x], top[3 * x + 1], top[3 * x + 2]);
    if (yBottom != nullptr) yBottom[x] = LumaOf(bottom[3 * x], bottom[3 * x + 1], bottom[3 * x + 2]);
  }
  for (int x = x0; x < width; x += 2) {
    const int x2 = std::min(x + 1, width - 1);
    int sum[3];
    for (int c = 0; c < 3; ++c) sum[c] = top[3 * x + c] + top[3 * x2 + c] + bottom[3 * x + c] + bottom[3 * x2 + c];
    const int b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, r = (sum[2] + 2) >> 2;
    u[x / 2] = UOf(b, g, r);
    v[x / 2] = VOf(b, g, r);
  }
}

#if ZQ_BGR_I420_SSSE3
// 16 pixels (48 bytes) split into their blue, green and red bytes.
__attribute__((target("ssse3"))) inline void Split16(const uint8_t* p, __m128i* b, __m128i* g, __m128i* r) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  *b = _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a0, _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                   _mm_shuffle_epi8(a1, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1))),
      _mm_shuffle_epi8(a2, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13)));
  *g = _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a0, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                   _mm_shuffle_epi8(a1, _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1))),
      _mm_shuffle_epi8(a2, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14)));
  *r = _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a0, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                   _mm_shuffle_epi8(a1, _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1))),
      _mm_shuffle_epi8(a2, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15)));
}

// Y of 8 pixels in 16-bit lanes. The sum stays below 2^16, so the lanes
// are read without sign.
__attribute__((target("ssse3"))) inline __m128i Luma8(__m128i b, __m128i g, __m128i r) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// Y of 16 pixels, stored.
__attribute__((target("ssse3"))) inline void StoreLuma16(__m128i b, __m128i g, __m128i r, uint8_t* y) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = Luma8(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(r, zero));
  const __m128i hi = Luma8(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(r, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(lo, hi));
}

// The rounded means of the 8 blocks of 2 x 2 pixels of one channel over
// two rows of 16 pixels, in 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i BlockMeans(__m128i top, __m128i bottom) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
  const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
  return _mm_srli_epi16(_mm_add_epi16(_mm_hadd_epi16(lo, hi), _mm_set1_epi16(2)), 2);
}

// c1 * x + c2 * y + c3 * z + bias, >> 8, for coefficients whose sum with
// the bias stays in 0 .. 2^16 (the lanes wrap on the way, not at the end).
__attribute__((target("ssse3"))) inline __m128i Chroma8(__m128i x, short c1, __m128i y, short c2, __m128i z,
                                                         short c3) {
  __m128i s = _mm_add_epi16(_mm_mullo_epi16(x, _mm_set1_epi16(c1)), _mm_mullo_epi16(y, _mm_set1_epi16(c2)));
  s = _mm_add_epi16(s, _mm_add_epi16(_mm_mullo_epi16(z, _mm_set1_epi16(c3)),
                                     _mm_set1_epi16(static_cast<short>(kChromaBias - 65536))));
  return _mm_srli_epi16(s, 8);
}

// Columns 0 .. (width & ~15) of a row pair, 16 pixels at a time (no byte
// past a row is read); returns the first column left.
__attribute__((target("ssse3"))) int VectorRowPair(const uint8_t* top, const uint8_t* bottom, int width,
                                                   uint8_t* yTop, uint8_t* yBottom, uint8_t* u, uint8_t* v) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i b0, g0, r0, b1, g1, r1;
    Split16(top + 3 * x, &b0, &g0, &r0);
    Split16(bottom + 3 * x, &b1, &g1, &r1);
    StoreLuma16(b0, g0, r0, yTop + x);
    if (yBottom != nullptr) StoreLuma16(b1, g1, r1, yBottom + x);
    const __m128i b = BlockMeans(b0, b1), g = BlockMeans(g0, g1), r = BlockMeans(r0, r1);
    const __m128i zero = _mm_setzero_si128();
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(Chroma8(b, 112, g, -74, r, -38), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(Chroma8(r, 112, g, -94, b, -18), zero));
  }
  return x;
}

bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

void Convert(const uint8_t* bgr, int width, int height, uint8_t* i420, bool vector) {
  if (bgr == nullptr || i420 == nullptr || width < 1 || height < 1) return;
  const size_t row = static_cast<size_t>(width) * 3;
  const size_t cw = (static_cast<size_t>(width) + 1) / 2;
  const size_t ch = (static_cast<size_t>(height) + 1) / 2;
  uint8_t* yPlane = i420;
  uint8_t* uPlane = yPlane + static_cast<size_t>(width) * height;
  uint8_t* vPlane = uPlane + cw * ch;
  for (int y = 0; y < height; y += 2) {
    const uint8_t* top = bgr + static_cast<size_t>(y) * row;
    // An odd last row is its own partner and has no second Y row.
    const bool pair = y + 1 < height;
    const uint8_t* bottom = pair ? top + row : top;
    uint8_t* yTop = yPlane + static_cast<size_t>(y) * width;
    uint8_t* yBottom = pair ? yTop + width : nullptr;
    uint8_t* u = uPlane + static_cast<size_t>(y / 2) * cw;
    uint8_t* v = vPlane + static_cast<size_t>(y / 2) * cw;
    int x = 0;
#if ZQ_BGR_I420_SSSE3
    if (vector) x = VectorRowPair(top, bottom, width, yTop, yBottom, u, v);
#else
    (void)vector;
#endif
    PlainRowPair(top, bottom, width, x, yTop, yBottom, u, v);
  }
}

}  // namespace

void BgrToI420_Convert(const uint8_t* bgr, int width, int height, uint8_t* i420) {
#if ZQ_BGR_I420_SSSE3
  Convert(bgr, width, height, i420, HaveSsse3());
#else
  Convert(bgr, width, height, i420, false);
#endif
}

void BgrToI420_ConvertPlain(const uint8_t* bgr, int width, int height, uint8_t* i420) {
  Convert(bgr, width, height, i420, false);
}
