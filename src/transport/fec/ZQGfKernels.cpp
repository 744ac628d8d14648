// GF(2^8) multiply-accumulate kernels.
//
// Split-nibble kernels multiply a byte b by c as T_lo[b & 15] ^ T_hi[b >> 4]
// with two 16-entry shuffle tables. Both tables are rows of the caller's
// multiplication table: T_lo = mul[c][0..15], and since b_hi << 4 = 16 * b_hi
// in the field, T_hi = mul[c * 16][0..15]. The GFNI kernels apply c as an 8x8
// bit matrix with one affine instruction; those matrices are fixed by the
// field polynomial and computed at compile time.
//
// GfMulRows keeps the accumulators of several destination rows in registers
// and reads each source block once per group of rows, so a source symbol is
// loaded m / R times instead of m times. XOR is order-free, so the bytes are
// those of row-by-row scaled XORs.
#include "transport/fec/ZQGfKernels.h"

#include <immintrin.h>

#include <cassert>
#include <cstring>

namespace {

// ---- compile-time affine matrices for GFNI ---------------------------------

constexpr uint8_t kFieldPolyLow = 0x1D;  // x^8 = x^4 + x^3 + x^2 + 1

// Bit-serial field multiply, used only to build the affine table. It XORs a into p for each set
// bit of b and doubles a after every bit, folding in the low polynomial byte when bit 7 shifts
// out. Example: SlowMul(0x80, 2) skips bit 0. It doubles 0x80 to 0x100 ^ 0x1D, which the cast
// keeps as 0x1D, then adds that for bit 1, giving 0x1D.
constexpr uint8_t SlowMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if (b & 1) p = static_cast<uint8_t>(p ^ a);
    a = (a & 0x80) ? static_cast<uint8_t>((a << 1) ^ kFieldPolyLow)
                   : static_cast<uint8_t>(a << 1);
    b = static_cast<uint8_t>(b >> 1);
  }
  return p;
}

// Wrapped in a struct so that a constexpr function can build the whole array and return it by
// value.
struct AffineTable {
  uint64_t m[256];
};

// gf2p8affineqb computes output bit i as parity(matrix byte (7 - i) & x), so
// byte (7 - i) holds bit i of c * 2^j at bit j.
constexpr AffineTable MakeAffineTable() {
  AffineTable t{};
  // Multiplying by c is linear over GF(2): c * x is the XOR of c * 2^j over the set bits j of x,
  // so column j of c's bit matrix is c * 2^j. Row i collects bit i of every column. For c = 1, row
  // i is 1 << i stored at byte 7 - i, which gives 0x0102040810204080, the identity matrix of the
  // instruction.
  for (int c = 0; c < 256; ++c) {
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) {
      uint64_t row = 0;
      for (int j = 0; j < 8; ++j) {
        const uint8_t col = SlowMul(static_cast<uint8_t>(c), static_cast<uint8_t>(1u << j));
        row |= static_cast<uint64_t>((col >> i) & 1u) << j;
      }
      m |= row << (8 * (7 - i));
    }
    t.m[c] = m;
  }
  return t;
}

// Built at compile time: one 8-byte matrix per coefficient, indexed by the coefficient itself.
constexpr AffineTable kAffine = MakeAffineTable();

// ---- scalar reference ------------------------------------------------------

// The plain table loop: sixteen lookups per step while 16 bytes remain.
void MulAddScalar(const uint8_t* row, uint8_t* dst, const uint8_t* src, int len) {
  // `row` is the caller's mul[c], so row[b] is c * b, and every byte of dst gets c times the
  // matching source byte XORed in. The second loop takes the last len % 16 bytes. A len of 0 or
  // less does nothing. The SSSE3, AVX2 and GFNI-AVX2 single-row kernels also use this as their
  // tail.
  int i = 0;
  for (; i + 16 <= len; i += 16) {
    dst[i + 0] ^= row[src[i + 0]];
    dst[i + 1] ^= row[src[i + 1]];
    dst[i + 2] ^= row[src[i + 2]];
    dst[i + 3] ^= row[src[i + 3]];
    dst[i + 4] ^= row[src[i + 4]];
    dst[i + 5] ^= row[src[i + 5]];
    dst[i + 6] ^= row[src[i + 6]];
    dst[i + 7] ^= row[src[i + 7]];
    dst[i + 8] ^= row[src[i + 8]];
    dst[i + 9] ^= row[src[i + 9]];
    dst[i + 10] ^= row[src[i + 10]];
    dst[i + 11] ^= row[src[i + 11]];
    dst[i + 12] ^= row[src[i + 12]];
    dst[i + 13] ^= row[src[i + 13]];
    dst[i + 14] ^= row[src[i + 14]];
    dst[i + 15] ^= row[src[i + 15]];
  }
  for (; i < len; ++i) dst[i] ^= row[src[i]];
}

void MulRowsScalar(const GfMulTable& mul, const uint8_t* coef, int coefStride,
                   const uint8_t* const* src, int count, uint8_t* const* dst,
                   int rows, int len) {
  // Each destination row is overwritten, not accumulated: it is zeroed, then c * src[i] is added
  // for every source. The coefficient of source i for row r is at coef[r * coefStride + i]. A zero
  // coefficient is skipped because it adds nothing.
  for (int r = 0; r < rows; ++r) {
    memset(dst[r], 0, static_cast<size_t>(len));
    for (int i = 0; i < count; ++i) {
      const uint8_t c = coef[r * coefStride + i];
      if (c != 0) MulAddScalar(mul[c], dst[r], src[i], len);
    }
  }
}

// Shared shape of the vector row kernels: full blocks straight from the
// symbols, the last partial block through zero-padded copies.
struct RowsArgs {
  // Bundles one GfMulRows call so that the kernels templated on a row count take only the bundle
  // and the first row index r0.
  const GfMulTable* mul;
  const uint8_t* coef;
  int coefStride;
  const uint8_t* const* src;
  int count;
  uint8_t* const* dst;
  int len;
};

// ---- SSSE3 ------------------------------------------------------------------

#define ZQ_TARGET_SSSE3 __attribute__((target("ssse3")))
// Each kernel is compiled for its instruction set alone, so the file needs no global target flags.
// That is also why a kernel may be called only after GfKernelSupported reports the CPU has it.
#define ZQ_TARGET_AVX2 __attribute__((target("avx2")))
#define ZQ_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))
#define ZQ_TARGET_GFNI_AVX2 __attribute__((target("gfni,avx2")))
#define ZQ_TARGET_GFNI_AVX512 __attribute__((target("gfni,avx512f,avx512bw")))

ZQ_TARGET_SSSE3 void MulAddSsse3(const GfMulTable& mul, uint8_t c, uint8_t* dst,
                                 const uint8_t* src, int len) {
  // Low-nibble table: row c, entries 0..15. mul[c][16] is c * 16, and that row's first sixteen
  // entries are c times each high nibble already shifted into place, the T_hi of the file comment.
  const __m128i tlo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mul[c]));
  const __m128i thi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mul[mul[c][16]]));
  const __m128i mask = _mm_set1_epi8(0x0f);
  int i = 0;
  for (; i + 16 <= len; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_and_si128(s, mask);
    // _mm_srli_epi16 shifts 16-bit lanes, so each byte picks up its neighbour's low bits in its
    // top nibble. The mask drops them and keeps every index in 0..15, as pshufb needs: an index
    // with bit 7 set would yield zero.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(s, 4), mask);
    const __m128i p = _mm_xor_si128(_mm_shuffle_epi8(tlo, lo), _mm_shuffle_epi8(thi, hi));
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), p));
  }
  // Bytes past the last full 16-byte block go through the scalar loop.
  MulAddScalar(mul[c], dst + i, src + i, len - i);
}

template <int R>
ZQ_TARGET_SSSE3 inline void BlockSsse3(const uint8_t* const* tables, const uint8_t* const* src,
                                       int off, int count, uint8_t* const* dst, int doff) {
  // Handles one 16-byte block for R rows. Each source block is loaded and split into nibbles once,
  // then folded into all R accumulators. The accumulators start at zero and replace the
  // destination bytes; they are not XORed into them.
  __m128i acc[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r] = _mm_setzero_si128();
  const __m128i mask = _mm_set1_epi8(0x0f);
  for (int i = 0; i < count; ++i) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[i] + off));
    const __m128i lo = _mm_and_si128(s, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(s, 4), mask);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      // Table pair of row r and source i, laid out by NibbleTables as lo at 2 * (r * count + i)
      // and hi right after it.
      const uint8_t* const* t = tables + 2 * (r * count + i);
      const __m128i tlo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[0]));
      const __m128i thi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[1]));
      acc[r] = _mm_xor_si128(acc[r], _mm_xor_si128(_mm_shuffle_epi8(tlo, lo),
                                                   _mm_shuffle_epi8(thi, hi)));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[r] + doff), acc[r]);
}

// Fills the (lo, hi) table pointers of rows r0 .. r0 + R - 1.
void NibbleTables(const RowsArgs& a, int r0, int R, const uint8_t** tables) {
  // Stores pointers to rows of the multiplication table, not copies. Each 16-byte load reads only
  // the first sixteen entries of a row.
  const GfMulTable& mul = *a.mul;
  for (int r = 0; r < R; ++r) {
    const uint8_t* coef = a.coef + (r0 + r) * a.coefStride;
    for (int i = 0; i < a.count; ++i) {
      const uint8_t c = coef[i];
      tables[2 * (r * a.count + i)] = mul[c];
      tables[2 * (r * a.count + i) + 1] = mul[mul[c][16]];
    }
  }
}

// Copies the last partial block of every source into zero-padded scratch.
void PadTail(const RowsArgs& a, int off, int width, uint8_t* scratch,
             const uint8_t** padded) {
  // The block kernels always load a full width from every source. So the last rem bytes of each
  // source are copied into their own width-byte slot of scratch and zero-filled. Zero bytes
  // multiply to zero, and those lanes are never copied out. Scratch must hold count * width bytes.
  const int rem = a.len - off;
  for (int i = 0; i < a.count; ++i) {
    uint8_t* p = scratch + i * width;
    memcpy(p, a.src[i] + off, static_cast<size_t>(rem));
    memset(p + rem, 0, static_cast<size_t>(width - rem));
    padded[i] = p;
  }
}

template <int R>
ZQ_TARGET_SSSE3 void RowsSsse3(const RowsArgs& a, int r0) {
  // Sized for kGfMaxTerms sources, the bound GfMulRows asserts on count.
  const uint8_t* tables[2 * R * kGfMaxTerms];
  NibbleTables(a, r0, R, tables);
  uint8_t* const* dst = a.dst + r0;
  // Example: len 45 gives full 32, so blocks run at offsets 0 and 16. The 13-byte tail goes
  // through the padded path into `out`, and only those 13 bytes are copied to each row, so nothing
  // past len is written.
  const int full = a.len & ~15;
  for (int off = 0; off < full; off += 16) BlockSsse3<R>(tables, a.src, off, a.count, dst, off);
  if (full < a.len) {
    alignas(16) uint8_t scratch[kGfMaxTerms * 16];
    const uint8_t* padded[kGfMaxTerms];
    alignas(16) uint8_t out[R][16];
    uint8_t* outp[R];
    for (int r = 0; r < R; ++r) outp[r] = out[r];
    PadTail(a, full, 16, scratch, padded);
    BlockSsse3<R>(tables, padded, 0, a.count, outp, 0);
    for (int r = 0; r < R; ++r) memcpy(dst[r] + full, out[r], static_cast<size_t>(a.len - full));
  }
}

// ---- AVX2 -------------------------------------------------------------------

ZQ_TARGET_AVX2 void MulAddAvx2(const GfMulTable& mul, uint8_t c, uint8_t* dst,
                               const uint8_t* src, int len) {
  // The 256-bit pshufb looks up within each 128-bit half, so each 16-byte table is broadcast to
  // both halves.
  const __m256i tlo = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(mul[c])));
  const __m256i thi = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(mul[mul[c][16]])));
  const __m256i mask = _mm256_set1_epi8(0x0f);
  int i = 0;
  for (; i + 32 <= len; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lo = _mm256_and_si256(s, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(s, 4), mask);
    const __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo), _mm256_shuffle_epi8(thi, hi));
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), p));
  }
  // A leftover of 16 to 31 bytes takes one 128-bit step using the low half of the same tables,
  // leaving fewer than 16 bytes for the scalar loop. Example: len 50 takes one 32-byte step, one
  // 16-byte step and 2 scalar bytes.
  if (i + 16 <= len) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i m = _mm_set1_epi8(0x0f);
    const __m128i lo = _mm_and_si128(s, m);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(s, 4), m);
    const __m128i p = _mm_xor_si128(_mm_shuffle_epi8(_mm256_castsi256_si128(tlo), lo),
                                    _mm_shuffle_epi8(_mm256_castsi256_si128(thi), hi));
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), p));
    i += 16;
  }
  MulAddScalar(mul[c], dst + i, src + i, len - i);
}

template <int R>
ZQ_TARGET_AVX2 inline void BlockAvx2(const uint8_t* const* tables, const uint8_t* const* src,
                                     int off, int count, uint8_t* const* dst, int doff) {
  // Same scheme as BlockSsse3, with 32-byte blocks and tables broadcast per 128-bit lane.
  __m256i acc[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (int i = 0; i < count; ++i) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[i] + off));
    const __m256i lo = _mm256_and_si256(s, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(s, 4), mask);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const uint8_t* const* t = tables + 2 * (r * count + i);
      const __m256i tlo = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[0])));
      const __m256i thi = _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[1])));
      acc[r] = _mm256_xor_si256(acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo),
                                                         _mm256_shuffle_epi8(thi, hi)));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + doff), acc[r]);
}

template <int R>
ZQ_TARGET_AVX2 void RowsAvx2(const RowsArgs& a, int r0) {
  const uint8_t* tables[2 * R * kGfMaxTerms];
  NibbleTables(a, r0, R, tables);
  uint8_t* const* dst = a.dst + r0;
  // Rounds len down to a multiple of 32. The remainder takes the padded path with 32-byte slots.
  const int full = a.len & ~31;
  for (int off = 0; off < full; off += 32) BlockAvx2<R>(tables, a.src, off, a.count, dst, off);
  if (full < a.len) {
    alignas(32) uint8_t scratch[kGfMaxTerms * 32];
    const uint8_t* padded[kGfMaxTerms];
    alignas(32) uint8_t out[R][32];
    uint8_t* outp[R];
    for (int r = 0; r < R; ++r) outp[r] = out[r];
    PadTail(a, full, 32, scratch, padded);
    BlockAvx2<R>(tables, padded, 0, a.count, outp, 0);
    for (int r = 0; r < R; ++r) memcpy(dst[r] + full, out[r], static_cast<size_t>(a.len - full));
  }
}

// ---- AVX-512 ------------------------------------------------------------------

// Spells the broadcast with an all-ones mask: the plain form trips a false
// uninitialised-value warning in GCC's own header.
ZQ_TARGET_AVX512 inline __m512i Table512(const uint8_t* p) {
  // The 512-bit pshufb also looks up per 128-bit lane, so the 16-byte table is repeated in all
  // four lanes.
  return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

ZQ_TARGET_AVX512 inline __mmask64 TailMask(int rem) {
  // rem is the bytes left. A shift of a 64-bit one by 64 is undefined, so 64 or more is split out
  // and gives every bit set. Example: rem 5 gives 0x1F.
  return rem >= 64 ? ~static_cast<__mmask64>(0) : ((static_cast<__mmask64>(1) << rem) - 1);
}

ZQ_TARGET_AVX512 void MulAddAvx512(const GfMulTable& mul, uint8_t c, uint8_t* dst,
                                   const uint8_t* src, int len) {
  const __m512i tlo = Table512(mul[c]);
  const __m512i thi = Table512(mul[mul[c][16]]);
  const __m512i mask = _mm512_set1_epi8(0x0f);
  int i = 0;
  for (; i + 64 <= len; i += 64) {
    const __m512i s = _mm512_loadu_si512(src + i);
    const __m512i lo = _mm512_and_si512(s, mask);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(s, 4), mask);
    const __m512i p = _mm512_xor_si512(_mm512_shuffle_epi8(tlo, lo), _mm512_shuffle_epi8(thi, hi));
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(dst + i), p));
  }
  // Bytes outside the mask load as zero and are not stored, so no scalar tail is needed and
  // nothing past len is read or written.
  if (i < len) {
    const __mmask64 k = TailMask(len - i);
    const __m512i s = _mm512_maskz_loadu_epi8(k, src + i);
    const __m512i lo = _mm512_and_si512(s, mask);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(s, 4), mask);
    const __m512i p = _mm512_xor_si512(_mm512_shuffle_epi8(tlo, lo), _mm512_shuffle_epi8(thi, hi));
    const __m512i d = _mm512_maskz_loadu_epi8(k, dst + i);
    _mm512_mask_storeu_epi8(dst + i, k, _mm512_xor_si512(d, p));
  }
}

template <int R>
ZQ_TARGET_AVX512 void RowsAvx512(const RowsArgs& a, int r0) {
  const uint8_t* tables[2 * R * kGfMaxTerms];
  NibbleTables(a, r0, R, tables);
  uint8_t* const* dst = a.dst + r0;
  const __m512i mask = _mm512_set1_epi8(0x0f);
  // Needs no padded copy: each pass masks its loads and stores to the bytes left. A final block
  // of, say, 10 bytes reads and writes exactly 10 bytes per row.
  for (int off = 0; off < a.len; off += 64) {
    const __mmask64 k = TailMask(a.len - off);
    __m512i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (int i = 0; i < a.count; ++i) {
      const __m512i s = _mm512_maskz_loadu_epi8(k, a.src[i] + off);
      const __m512i lo = _mm512_and_si512(s, mask);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(s, 4), mask);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const uint8_t* const* t = tables + 2 * (r * a.count + i);
        const __m512i tlo = Table512(t[0]);
        const __m512i thi = Table512(t[1]);
        acc[r] = _mm512_xor_si512(acc[r], _mm512_xor_si512(_mm512_shuffle_epi8(tlo, lo),
                                                           _mm512_shuffle_epi8(thi, hi)));
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_epi8(dst[r] + off, k, acc[r]);
  }
}

// ---- GFNI -------------------------------------------------------------------

ZQ_TARGET_GFNI_AVX2 void MulAddGfniAvx2(const GfMulTable& mul, uint8_t c, uint8_t* dst,
                                        const uint8_t* src, int len) {
  // The whole multiply by c is one affine instruction using c's matrix, broadcast to every 64-bit
  // lane. The constant 0 adds nothing after the matrix product.
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(kAffine.m[c]));
  int i = 0;
  for (; i + 32 <= len; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d),
                                            _mm256_gf2p8affine_epi64_epi8(s, m, 0)));
  }
  if (i + 16 <= len) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), _mm_gf2p8affine_epi64_epi8(
                                                              s, _mm256_castsi256_si128(m), 0)));
    i += 16;
  }
  // Fewer than 16 bytes remain here, and they use the table row because this AVX2 path has no
  // masked form.
  MulAddScalar(mul[c], dst + i, src + i, len - i);
}

template <int R>
ZQ_TARGET_GFNI_AVX2 inline void BlockGfniAvx2(const uint64_t* mats, const uint8_t* const* src,
                                              int off, int count, uint8_t* const* dst, int doff) {
  __m256i acc[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
  for (int i = 0; i < count; ++i) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[i] + off));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      // Matrix of row r for source i, as AffineMatrices laid them out.
      const __m256i m = _mm256_set1_epi64x(static_cast<long long>(mats[r * count + i]));
      acc[r] = _mm256_xor_si256(acc[r], _mm256_gf2p8affine_epi64_epi8(s, m, 0));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[r] + doff), acc[r]);
}

// Looks up the precomputed matrix of each coefficient, in the same row-major order as the nibble
// tables but with one entry per row and source.
void AffineMatrices(const RowsArgs& a, int r0, int R, uint64_t* mats) {
  for (int r = 0; r < R; ++r) {
    const uint8_t* coef = a.coef + (r0 + r) * a.coefStride;
    for (int i = 0; i < a.count; ++i) mats[r * a.count + i] = kAffine.m[coef[i]];
  }
}

template <int R>
ZQ_TARGET_GFNI_AVX2 void RowsGfniAvx2(const RowsArgs& a, int r0) {
  uint64_t mats[R * kGfMaxTerms];
  AffineMatrices(a, r0, R, mats);
  uint8_t* const* dst = a.dst + r0;
  const int full = a.len & ~31;
  for (int off = 0; off < full; off += 32) BlockGfniAvx2<R>(mats, a.src, off, a.count, dst, off);
  if (full < a.len) {
    alignas(32) uint8_t scratch[kGfMaxTerms * 32];
    const uint8_t* padded[kGfMaxTerms];
    alignas(32) uint8_t out[R][32];
    uint8_t* outp[R];
    for (int r = 0; r < R; ++r) outp[r] = out[r];
    PadTail(a, full, 32, scratch, padded);
    BlockGfniAvx2<R>(mats, padded, 0, a.count, outp, 0);
    for (int r = 0; r < R; ++r) memcpy(dst[r] + full, out[r], static_cast<size_t>(a.len - full));
  }
}

// The table argument goes unused because GFNI needs only the affine matrices. It keeps the
// signature shared with the other single-row kernels.
ZQ_TARGET_GFNI_AVX512 void MulAddGfniAvx512(const GfMulTable&, uint8_t c, uint8_t* dst,
                                            const uint8_t* src, int len) {
  const __m512i m = _mm512_set1_epi64(static_cast<long long>(kAffine.m[c]));
  int i = 0;
  // Handles two 64-byte blocks per step. The loop after it covers the rest in masked blocks of up
  // to 64 bytes.
  for (; i + 128 <= len; i += 128) {
    const __m512i s0 = _mm512_loadu_si512(src + i);
    const __m512i s1 = _mm512_loadu_si512(src + i + 64);
    const __m512i d0 = _mm512_loadu_si512(dst + i);
    const __m512i d1 = _mm512_loadu_si512(dst + i + 64);
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(d0, _mm512_gf2p8affine_epi64_epi8(s0, m, 0)));
    _mm512_storeu_si512(dst + i + 64,
                        _mm512_xor_si512(d1, _mm512_gf2p8affine_epi64_epi8(s1, m, 0)));
  }
  for (; i < len; i += 64) {
    const int rem = len - i;
    const __mmask64 k = rem >= 64 ? ~static_cast<__mmask64>(0)
                                  : ((static_cast<__mmask64>(1) << rem) - 1);
    const __m512i s = _mm512_maskz_loadu_epi8(k, src + i);
    const __m512i d = _mm512_maskz_loadu_epi8(k, dst + i);
    _mm512_mask_storeu_epi8(dst + i, k,
                            _mm512_xor_si512(d, _mm512_gf2p8affine_epi64_epi8(s, m, 0)));
  }
}

template <int R>
ZQ_TARGET_GFNI_AVX512 void RowsGfniAvx512(const RowsArgs& a, int r0) {
  uint64_t mats[R * kGfMaxTerms];
  AffineMatrices(a, r0, R, mats);
  uint8_t* const* dst = a.dst + r0;
  // Same masking as RowsAvx512: the last pass touches only the remaining bytes of each row.
  for (int off = 0; off < a.len; off += 64) {
    const int rem = a.len - off;
    const __mmask64 k = rem >= 64 ? ~static_cast<__mmask64>(0)
                                  : ((static_cast<__mmask64>(1) << rem) - 1);
    __m512i acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
    for (int i = 0; i < a.count; ++i) {
      const __m512i s = _mm512_maskz_loadu_epi8(k, a.src[i] + off);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const __m512i m = _mm512_set1_epi64(static_cast<long long>(mats[r * a.count + i]));
        acc[r] = _mm512_xor_si512(acc[r], _mm512_gf2p8affine_epi64_epi8(s, m, 0));
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm512_mask_storeu_epi8(dst[r] + off, k, acc[r]);
  }
}

// ---- dispatch ---------------------------------------------------------------

// Runs kernel FN over groups of MAXR rows, then one group for the rest.
#define ZQ_RUN_ROWS(FN, MAXR, a, rows)                    \
  do {                                                    \
    int r0 = 0;                                           \
    for (; (rows) - r0 >= (MAXR); r0 += (MAXR)) FN<(MAXR)>(a, r0); \
    switch ((rows) - r0) {                                \
      case 1: FN<1>(a, r0); break;                        \
      case 2: FN<2>(a, r0); break;                        \
      case 3: FN<3>(a, r0); break;                        \
      case 4: FN<4>(a, r0); break;                        \
      case 5: FN<5>(a, r0); break;                        \
      case 6: FN<6>(a, r0); break;                        \
      case 7: FN<7>(a, r0); break;                        \
      default: break;                                     \
    }                                                     \
  } while (0)

// Returns the first kernel in this order that the CPU supports, GFNI with AVX-512 first. Scalar is
// the fallback and is always available.
GfKernel DetectBest() {
  const GfKernel order[] = {kGfKernelGfniAvx512, kGfKernelAvx512, kGfKernelGfniAvx2,
                            kGfKernelAvx2, kGfKernelSsse3};
  for (GfKernel k : order)
    if (GfKernelSupported(k)) return k;
  return kGfKernelScalar;
}

}  // namespace

bool GfKernelSupported(GfKernel kernel) {
  // GCC needs this before __builtin_cpu_supports when the caller can run before constructors, such
  // as from a static initialiser.
  __builtin_cpu_init();
  switch (kernel) {
    case kGfKernelScalar:
      return true;
    case kGfKernelSsse3:
      return __builtin_cpu_supports("ssse3");
    case kGfKernelAvx2:
      return __builtin_cpu_supports("avx2");
    case kGfKernelAvx512:
      // The AVX-512 kernels use byte masks and byte shuffles, which come with AVX-512BW, so both F
      // and BW are required.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    case kGfKernelGfniAvx2:
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
    case kGfKernelGfniAvx512:
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
    default:
      return false;
  }
}

GfKernel GfKernelBest() {
  // Detection runs once, on the first call. C++ makes this static initialisation thread-safe, and
  // later calls return the cached choice.
  static const GfKernel best = DetectBest();
  return best;
}

// Text for logs. Any value outside the enumeration gives "unknown".
const char* GfKernelName(GfKernel kernel) {
  switch (kernel) {
    case kGfKernelScalar: return "scalar";
    case kGfKernelSsse3: return "ssse3";
    case kGfKernelAvx2: return "avx2";
    case kGfKernelAvx512: return "avx512";
    case kGfKernelGfniAvx2: return "gfni-avx2";
    case kGfKernelGfniAvx512: return "gfni-avx512";
    default: return "unknown";
  }
}

void GfMulAdd(GfKernel kernel, const GfMulTable& mul, uint8_t c, uint8_t* dst,
              const uint8_t* src, int len) {
  // A zero coefficient adds nothing, and a length of 0 or less has no bytes, so dst is left
  // untouched. Any kernel value not listed falls to the scalar loop.
  if (c == 0 || len <= 0) return;
  switch (kernel) {
    case kGfKernelSsse3: MulAddSsse3(mul, c, dst, src, len); break;
    case kGfKernelAvx2: MulAddAvx2(mul, c, dst, src, len); break;
    case kGfKernelAvx512: MulAddAvx512(mul, c, dst, src, len); break;
    case kGfKernelGfniAvx2: MulAddGfniAvx2(mul, c, dst, src, len); break;
    case kGfKernelGfniAvx512: MulAddGfniAvx512(mul, c, dst, src, len); break;
    default: MulAddScalar(mul[c], dst, src, len); break;
  }
}

void GfMulRows(GfKernel kernel, const GfMulTable& mul, const uint8_t* coef, int coefStride,
               const uint8_t* const* src, int count, uint8_t* const* dst, int rows, int len) {
  // The row kernels size their stack arrays of tables, matrices and scratch by kGfMaxTerms, so
  // count must stay within it.
  assert(count >= 0 && count <= kGfMaxTerms);
  if (rows <= 0 || len <= 0) return;
  // With no sources, each row is the empty sum, so the rows are zeroed rather than left as they
  // were.
  if (count == 0) {
    for (int r = 0; r < rows; ++r) memset(dst[r], 0, static_cast<size_t>(len));
    return;
  }
  const RowsArgs a{&mul, coef, coefStride, src, count, dst, len};
  switch (kernel) {
    // ZQ_RUN_ROWS example: 11 rows with MAXR 4 run RowsSsse3<4> at rows 0 and 4, then RowsSsse3<3>
    // at row 8. With MAXR 8, the rest is at most 7 rows, so the switch covers every case.
    case kGfKernelSsse3: ZQ_RUN_ROWS(RowsSsse3, 4, a, rows); break;
    case kGfKernelAvx2: ZQ_RUN_ROWS(RowsAvx2, 4, a, rows); break;
    case kGfKernelAvx512: ZQ_RUN_ROWS(RowsAvx512, 8, a, rows); break;
    case kGfKernelGfniAvx2: ZQ_RUN_ROWS(RowsGfniAvx2, 4, a, rows); break;
    case kGfKernelGfniAvx512: ZQ_RUN_ROWS(RowsGfniAvx512, 8, a, rows); break;
    default: MulRowsScalar(mul, coef, coefStride, src, count, dst, rows, len); break;
  }
}
