#include "engine/picture/BgrToI420.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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
// on, in the plain form: their Y rows and the chroma row between them. `Bpp`
// is 3 (BGR24) or 4 (BGRx, the fourth byte ignored).
template <int Bpp>
void PlainRowPair(const uint8_t* top, const uint8_t* bottom, int width, int x0, uint8_t* yTop, uint8_t* yBottom,
                  uint8_t* u, uint8_t* v) {
  for (int x = x0; x < width; ++x) {
    yTop[x] = LumaOf(top[Bpp * x], top[Bpp * x + 1], top[Bpp * x + 2]);
    if (yBottom != nullptr) yBottom[x] = LumaOf(bottom[Bpp * x], bottom[Bpp * x + 1], bottom[Bpp * x + 2]);
  }
  for (int x = x0; x < width; x += 2) {
    const int x2 = std::min(x + 1, width - 1);
    int sum[3];
    for (int c = 0; c < 3; ++c) {
      sum[c] = top[Bpp * x + c] + top[Bpp * x2 + c] + bottom[Bpp * x + c] + bottom[Bpp * x2 + c];
    }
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

// 16 BGRx pixels (64 bytes) split into their blue, green and red bytes:
// each group of 4 pixels is sorted into its 4 blues, greens, reds and pads,
// then the groups are gathered by 32-bit and 64-bit interleaves.
__attribute__((target("ssse3"))) inline void Split16x4(const uint8_t* p, __m128i* b, __m128i* g, __m128i* r) {
  const __m128i sort = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i t0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), sort);
  const __m128i t1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), sort);
  const __m128i t2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), sort);
  const __m128i t3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), sort);
  const __m128i bg01 = _mm_unpacklo_epi32(t0, t1), rx01 = _mm_unpackhi_epi32(t0, t1);
  const __m128i bg23 = _mm_unpacklo_epi32(t2, t3), rx23 = _mm_unpackhi_epi32(t2, t3);
  *b = _mm_unpacklo_epi64(bg01, bg23);
  *g = _mm_unpackhi_epi64(bg01, bg23);
  *r = _mm_unpacklo_epi64(rx01, rx23);
}

template <int Bpp>
__attribute__((target("ssse3"))) inline void SplitAny16(const uint8_t* p, __m128i* b, __m128i* g, __m128i* r) {
  if (Bpp == 4) {
    Split16x4(p, b, g, r);
  } else {
    Split16(p, b, g, r);
  }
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

// Columns x0 .. (width & ~15) of a row pair (x0 a multiple of 16), 16 pixels at a time (no byte
// past a row is read); returns the first column left.
template <int Bpp>
__attribute__((target("ssse3"))) int VectorRowPair(const uint8_t* top, const uint8_t* bottom, int width, int x0,
                                                   uint8_t* yTop, uint8_t* yBottom, uint8_t* u, uint8_t* v) {
  int x = x0;
  for (; x + 16 <= width; x += 16) {
    __m128i b0, g0, r0, b1, g1, r1;
    SplitAny16<Bpp>(top + Bpp * x, &b0, &g0, &r0);
    SplitAny16<Bpp>(bottom + Bpp * x, &b1, &g1, &r1);
    StoreLuma16(b0, g0, r0, yTop + x);
    if (yBottom != nullptr) StoreLuma16(b1, g1, r1, yBottom + x);
    const __m128i b = BlockMeans(b0, b1), g = BlockMeans(g0, g1), r = BlockMeans(r0, r1);
    const __m128i zero = _mm_setzero_si128();
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(Chroma8(b, 112, g, -74, r, -38), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(Chroma8(r, 112, g, -94, b, -18), zero));
  }
  return x;
}

// The same 32 pixels at a time with AVX2: each 128-bit lane holds 16
// pixels (lane 0 pixels 0..15, lane 1 pixels 16..31) and runs the SSSE3
// steps above, which never cross lanes; only the chroma bytes are gathered
// across the lanes at the end.
// 16 bytes at p in lane 0 and 16 bytes at p + laneBytes (16 pixels on) in lane 1.
__attribute__((target("avx2"))) inline __m256i Load2x16(const uint8_t* p, int laneBytes = 48) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + laneBytes)), 1);
}

__attribute__((target("avx2"))) inline __m256i Mask2(char a0, char a1, char a2, char a3, char a4, char a5, char a6,
                                                     char a7, char a8, char a9, char a10, char a11, char a12,
                                                     char a13, char a14, char a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0, a1, a2, a3, a4,
                          a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

__attribute__((target("avx2"))) inline void Split32(const uint8_t* p, __m256i* b, __m256i* g, __m256i* r) {
  const __m256i a0 = Load2x16(p);
  const __m256i a1 = Load2x16(p + 16);
  const __m256i a2 = Load2x16(p + 32);
  *b = _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(a0, Mask2(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                      _mm256_shuffle_epi8(a1, Mask2(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1))),
      _mm256_shuffle_epi8(a2, Mask2(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13)));
  *g = _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(a0, Mask2(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                      _mm256_shuffle_epi8(a1, Mask2(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1))),
      _mm256_shuffle_epi8(a2, Mask2(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14)));
  *r = _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(a0, Mask2(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                      _mm256_shuffle_epi8(a1, Mask2(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1))),
      _mm256_shuffle_epi8(a2, Mask2(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15)));
}

// 32 BGRx pixels, 16 in each lane, split as Split16x4 does.
__attribute__((target("avx2"))) inline void Split32x4(const uint8_t* p, __m256i* b, __m256i* g, __m256i* r) {
  const __m256i sort = Mask2(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i t0 = _mm256_shuffle_epi8(Load2x16(p, 64), sort);
  const __m256i t1 = _mm256_shuffle_epi8(Load2x16(p + 16, 64), sort);
  const __m256i t2 = _mm256_shuffle_epi8(Load2x16(p + 32, 64), sort);
  const __m256i t3 = _mm256_shuffle_epi8(Load2x16(p + 48, 64), sort);
  const __m256i bg01 = _mm256_unpacklo_epi32(t0, t1), rx01 = _mm256_unpackhi_epi32(t0, t1);
  const __m256i bg23 = _mm256_unpacklo_epi32(t2, t3), rx23 = _mm256_unpackhi_epi32(t2, t3);
  *b = _mm256_unpacklo_epi64(bg01, bg23);
  *g = _mm256_unpackhi_epi64(bg01, bg23);
  *r = _mm256_unpacklo_epi64(rx01, rx23);
}

template <int Bpp>
__attribute__((target("avx2"))) inline void SplitAny32(const uint8_t* p, __m256i* b, __m256i* g, __m256i* r) {
  if (Bpp == 4) {
    Split32x4(p, b, g, r);
  } else {
    Split32(p, b, g, r);
  }
}

__attribute__((target("avx2"))) inline __m256i Luma16(__m256i b, __m256i g, __m256i r) {
  __m256i s =
      _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(66)), _mm256_mullo_epi16(g, _mm256_set1_epi16(129)));
  s = _mm256_add_epi16(s, _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(25)), _mm256_set1_epi16(128)));
  return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

__attribute__((target("avx2"))) inline void StoreLuma32(__m256i b, __m256i g, __m256i r, uint8_t* y) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo =
      Luma16(_mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(g, zero), _mm256_unpacklo_epi8(r, zero));
  const __m256i hi =
      Luma16(_mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(g, zero), _mm256_unpackhi_epi8(r, zero));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_packus_epi16(lo, hi));
}

__attribute__((target("avx2"))) inline __m256i BlockMeans2(__m256i top, __m256i bottom) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(lo, hi), _mm256_set1_epi16(2)), 2);
}

__attribute__((target("avx2"))) inline __m256i Chroma16(__m256i x, short c1, __m256i y, short c2, __m256i z,
                                                        short c3) {
  __m256i s =
      _mm256_add_epi16(_mm256_mullo_epi16(x, _mm256_set1_epi16(c1)), _mm256_mullo_epi16(y, _mm256_set1_epi16(c2)));
  s = _mm256_add_epi16(s, _mm256_add_epi16(_mm256_mullo_epi16(z, _mm256_set1_epi16(c3)),
                                           _mm256_set1_epi16(static_cast<short>(kChromaBias - 65536))));
  return _mm256_srli_epi16(s, 8);
}

// 16 chroma bytes: the low 8 of each lane.
__attribute__((target("avx2"))) inline void StoreChroma16(__m256i c, uint8_t* out) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(c, _mm256_setzero_si256()), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
}

template <int Bpp>
__attribute__((target("avx2"))) int VectorRowPairAvx2(const uint8_t* top, const uint8_t* bottom, int width,
                                                      uint8_t* yTop, uint8_t* yBottom, uint8_t* u, uint8_t* v) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i b0, g0, r0, b1, g1, r1;
    SplitAny32<Bpp>(top + Bpp * x, &b0, &g0, &r0);
    SplitAny32<Bpp>(bottom + Bpp * x, &b1, &g1, &r1);
    StoreLuma32(b0, g0, r0, yTop + x);
    if (yBottom != nullptr) StoreLuma32(b1, g1, r1, yBottom + x);
    const __m256i b = BlockMeans2(b0, b1), g = BlockMeans2(g0, g1), r = BlockMeans2(r0, r1);
    StoreChroma16(Chroma16(b, 112, g, -74, r, -38), u + x / 2);
    StoreChroma16(Chroma16(r, 112, g, -94, b, -18), v + x / 2);
  }
  return x;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

template <int Bpp>
void Convert(const uint8_t* bgr, ptrdiff_t row, int width, int height, uint8_t* i420, bool vector) {
  if (bgr == nullptr || i420 == nullptr || width < 1 || height < 1) return;
  const size_t cw = (static_cast<size_t>(width) + 1) / 2;
  const size_t ch = (static_cast<size_t>(height) + 1) / 2;
  uint8_t* yPlane = i420;
  uint8_t* uPlane = yPlane + static_cast<size_t>(width) * height;
  uint8_t* vPlane = uPlane + cw * ch;
  for (int y = 0; y < height; y += 2) {
    const uint8_t* top = bgr + static_cast<ptrdiff_t>(y) * row;
    // An odd last row is its own partner and has no second Y row.
    const bool pair = y + 1 < height;
    const uint8_t* bottom = pair ? top + row : top;
    uint8_t* yTop = yPlane + static_cast<size_t>(y) * width;
    uint8_t* yBottom = pair ? yTop + width : nullptr;
    uint8_t* u = uPlane + static_cast<size_t>(y / 2) * cw;
    uint8_t* v = vPlane + static_cast<size_t>(y / 2) * cw;
    int x = 0;
#if ZQ_BGR_I420_SSSE3
    if (vector) {
      if (HaveAvx2()) x = VectorRowPairAvx2<Bpp>(top, bottom, width, yTop, yBottom, u, v);
      x = VectorRowPair<Bpp>(top, bottom, width, x, yTop, yBottom, u, v);
    }
#else
    (void)vector;
#endif
    PlainRowPair<Bpp>(top, bottom, width, x, yTop, yBottom, u, v);
  }
}

bool UseVector() {
#if ZQ_BGR_I420_SSSE3
  return HaveSsse3();
#else
  return false;
#endif
}

}  // namespace

void BgrToI420_Convert(const uint8_t* bgr, int width, int height, uint8_t* i420) {
  Convert<3>(bgr, static_cast<ptrdiff_t>(width) * 3, width, height, i420, UseVector());
}

void BgrToI420_ConvertPlain(const uint8_t* bgr, int width, int height, uint8_t* i420) {
  Convert<3>(bgr, static_cast<ptrdiff_t>(width) * 3, width, height, i420, false);
}

namespace {
// A row of `width` BGRx pixels fits between two starts `stride` bytes apart
// (either way: a negative stride runs bottom-up).
bool RowsFit(int stride, int width) {
  return width >= 1 && std::llabs(static_cast<long long>(stride)) >= static_cast<long long>(width) * 4;
}
}  // namespace

void BgrxToI420_Convert(const uint8_t* bgrx, int stride, int width, int height, uint8_t* i420) {
  if (!RowsFit(stride, width)) return;
  Convert<4>(bgrx, static_cast<ptrdiff_t>(stride), width, height, i420, UseVector());
}

void BgrxToI420_ConvertPlain(const uint8_t* bgrx, int stride, int width, int height, uint8_t* i420) {
  if (!RowsFit(stride, width)) return;
  Convert<4>(bgrx, static_cast<ptrdiff_t>(stride), width, height, i420, false);
}

bool PictureCpuHasAvx2() {
#if ZQ_BGR_I420_SSSE3
  return HaveAvx2();
#else
  return false;
#endif
}
