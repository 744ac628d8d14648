#include "engine/picture/PlaneScale.h"

#include <cstdint>

#include "engine/picture/BgrToI420.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZQ_PLANE_SCALE_AVX2 1
#endif

namespace {

constexpr int kWeightBits = 14;
constexpr int kOne = 1 << kWeightBits;
// The vertical pass keeps 6 fraction bits (samples x 64, at most 16320).
constexpr int kRowBits = 6;
constexpr int kOutShift = kWeightBits + kRowBits;
constexpr int kOutRound = 1 << (kOutShift - 1);

// The step between output samples in 16.16 fixed point: src / n rounded,
// except along the rows of a downscale, where libswscale's fast bilinear
// filter (ffmpeg's fast_bilinear, which scaled the camera's pictures before)
// steps (src - 2) / (n - 2) less 20 / 65536: the picture stretches by well
// under a pixel towards its right edge. Taking the same step keeps the
// camera's pictures as they were, sharp edges included.
int64_t StepOf(int src, int n, bool alongRows) {
  if (alongRows && n < src && n > 2) return ((static_cast<int64_t>(src - 2) << 16) / (n - 2)) - 20;
  return ((static_cast<int64_t>(src) << 16) + n / 2) / n;
}

// The source sample left of (or at) each of n output positions and the
// weight of the one right of it, for pixel centres lined up.
void Taps(int src, int n, bool alongRows, std::vector<int32_t>* index, std::vector<int32_t>* weight) {
  index->resize(static_cast<size_t>(n));
  weight->resize(static_cast<size_t>(n));
  const int64_t step = StepOf(src, n, alongRows);
  const int64_t first = step / 2 - 0x8000;
  for (int i = 0; i < n; ++i) {
    int64_t pos = first + step * i;
    if (pos < 0) pos = 0;
    int64_t at = pos >> 16;
    int32_t w = static_cast<int32_t>((pos & 0xFFFF) >> (16 - kWeightBits));
    if (at >= src - 1) {
      at = src - 1;
      w = 0;
    }
    (*index)[static_cast<size_t>(i)] = static_cast<int32_t>(at);
    (*weight)[static_cast<size_t>(i)] = w;
  }
}

// a x 64 plus (b - a) x 64 times the weight, rounded: the form of the
// vector's rounding multiply (x * y + 2^14) >> 15 with the weight doubled.
// The shift of a negative product is arithmetic (rounds down) as the
// vector's is: GCC and Clang shift signed values so (C++20 requires it).
inline int16_t BlendRows(int a, int b, int w) {
  constexpr int kScale = 1 << kRowBits;
  return static_cast<int16_t>(a * kScale + (((b - a) * kScale * (w * 2) + (1 << 14)) >> 15));
}

inline uint8_t BlendColumns(int a, int b, int32_t weights) {
  const int wa = weights & 0xFFFF;
  const int wb = weights >> 16;
  return static_cast<uint8_t>((a * wa + b * wb + kOutRound) >> kOutShift);
}

#if ZQ_PLANE_SCALE_AVX2
// Columns from 0 while 16 fit: the two rows blended into `row`; returns the
// first column left.
__attribute__((target("avx2"))) int BlendRowsAvx2(const uint8_t* top, const uint8_t* bottom, int width, int w,
                                                  int16_t* row) {
  const __m256i weight = _mm256_set1_epi16(static_cast<int16_t>(w << 1));
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a = _mm256_slli_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x))), kRowBits);
    const __m256i b = _mm256_slli_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x))), kRowBits);
    const __m256i v = _mm256_add_epi16(a, _mm256_mulhrs_epi16(_mm256_sub_epi16(b, a), weight));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), v);
  }
  return x;
}

// 16 outputs from their pairs of blended samples (8 pairs in each of p0 and
// p1, as 32-bit lanes in output order) and their weights, stored.
__attribute__((target("avx2"))) inline void StoreColumns16(__m256i p0, __m256i p1, const int32_t* weights,
                                                           uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(kOutRound);
  const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
  const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 8));
  const __m256i s0 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(p0, w0), round), kOutShift);
  const __m256i s1 = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(p1, w1), round), kOutShift);
  // 16-bit: s0[0..3] s1[0..3] | s0[4..7] s1[4..7], then in order.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(s0, s1), 0xD8);
  // Bytes: s0 in the low 8 of lane 0, s1 in the low 8 of lane 1.
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// Output columns from 0 while 16 fit, each from the pair of blended samples
// at its index (one 32-bit gather reads both); returns the first column left.
__attribute__((target("avx2"))) int BlendColumnsAvx2(const int16_t* row, const int32_t* index,
                                                     const int32_t* weights, int width, uint8_t* out) {
  const int* base = reinterpret_cast<const int*>(row);
  int i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + i));
    const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + i + 8));
    StoreColumns16(_mm256_i32gather_epi32(base, i0, 2), _mm256_i32gather_epi32(base, i1, 2), weights + i, out + i);
  }
  return i;
}

// The same where every group of 4 outputs takes its pairs from 8 samples
// starting at the group's first index: one load and one byte shuffle per
// group instead of a gather.
__attribute__((target("avx2"))) inline __m256i PairsOf8(const int16_t* row, const int32_t* start,
                                                        const uint8_t* masks) {
  const __m256i window = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + start[0]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + start[1])), 1);
  return _mm256_shuffle_epi8(window, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks)));
}

__attribute__((target("avx2"))) int BlendColumnsShuffleAvx2(const int16_t* row, const int32_t* start,
                                                            const uint8_t* masks, const int32_t* weights,
                                                            int width, uint8_t* out) {
  int i = 0;
  for (; i + 16 <= width; i += 16) {
    const int g = i / 4;
    StoreColumns16(PairsOf8(row, start + g, masks + 16 * g), PairsOf8(row, start + g + 2, masks + 16 * g + 32),
                   weights + i, out + i);
  }
  return i;
}
#endif

}  // namespace

bool CZQPlaneScaler::Create(int srcW, int srcH, int dstW, int dstH) {
  m_srcW = m_srcH = m_dstW = m_dstH = 0;
  if (srcW < 1 || srcH < 1 || dstW < 1 || dstH < 1) return false;
  std::vector<int32_t> xWeight;
  Taps(srcW, dstW, true, &m_xIndex, &xWeight);
  m_xWeights.resize(xWeight.size());
  for (size_t i = 0; i < xWeight.size(); ++i) {
    m_xWeights[i] = static_cast<int32_t>(static_cast<uint32_t>(kOne - xWeight[i]) |
                                         (static_cast<uint32_t>(xWeight[i]) << 16));
  }
  Taps(srcH, dstH, false, &m_yIndex, &m_yWeight);
  // The shuffle form where each group of 4 outputs finds its pairs among 8
  // samples (a step of up to 2: every downscale to half size or less deep).
  const int groups = dstW / 4;
  bool fits = true;
  for (int g = 0; g < groups && fits; ++g) fits = m_xIndex[4 * g + 3] + 1 - m_xIndex[4 * g] <= 7;
  m_groupStart.clear();
  m_groupMasks.clear();
  if (fits) {
    m_groupStart.resize(static_cast<size_t>(groups));
    m_groupMasks.resize(static_cast<size_t>(groups) * 16);
    for (int g = 0; g < groups; ++g) {
      const int start = m_xIndex[4 * g];
      m_groupStart[static_cast<size_t>(g)] = start;
      for (int j = 0; j < 4; ++j) {
        const int at = 2 * (m_xIndex[4 * g + j] - start);
        for (int b = 0; b < 4; ++b) m_groupMasks[static_cast<size_t>(16 * g + 4 * j + b)] = static_cast<uint8_t>(at + b);
      }
    }
  }
  // Room behind the row: the pair at the last column reads the sample after
  // it (weight 0), and a group's window 8 samples from its start.
  m_row.assign(static_cast<size_t>(srcW) + 16, 0);
  m_srcW = srcW;
  m_srcH = srcH;
  m_dstW = dstW;
  m_dstH = dstH;
  return true;
}

void CZQPlaneScaler::Scale(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride) {
  Run(src, srcStride, dst, dstStride, PictureCpuHasAvx2());
}

void CZQPlaneScaler::ScalePlain(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride) {
  Run(src, srcStride, dst, dstStride, false);
}

void CZQPlaneScaler::Run(const uint8_t* src, ptrdiff_t srcStride, uint8_t* dst, ptrdiff_t dstStride,
                         bool vector) {
  if (m_srcW < 1 || src == nullptr || dst == nullptr) return;
#if !ZQ_PLANE_SCALE_AVX2
  (void)vector;
#endif
  int16_t* row = m_row.data();
  for (int y = 0; y < m_dstH; ++y) {
    const int at = m_yIndex[static_cast<size_t>(y)];
    const int w = m_yWeight[static_cast<size_t>(y)];
    const uint8_t* top = src + srcStride * at;
    // The last row (weight 0 on the next) is its own partner.
    const uint8_t* bottom = at + 1 < m_srcH ? top + srcStride : top;
    int x = 0;
#if ZQ_PLANE_SCALE_AVX2
    if (vector) x = BlendRowsAvx2(top, bottom, m_srcW, w, row);
#endif
    for (; x < m_srcW; ++x) row[x] = BlendRows(top[x], bottom[x], w);

    uint8_t* out = dst + dstStride * y;
    int i = 0;
#if ZQ_PLANE_SCALE_AVX2
    if (vector) {
      i = m_groupStart.empty()
              ? BlendColumnsAvx2(row, m_xIndex.data(), m_xWeights.data(), m_dstW, out)
              : BlendColumnsShuffleAvx2(row, m_groupStart.data(), m_groupMasks.data(), m_xWeights.data(), m_dstW,
                                        out);
    }
#endif
    for (; i < m_dstW; ++i) {
      const int c = m_xIndex[static_cast<size_t>(i)];
      out[i] = BlendColumns(row[c], row[c + 1], m_xWeights[static_cast<size_t>(i)]);
    }
  }
}
