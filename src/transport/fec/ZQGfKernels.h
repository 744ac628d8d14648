// Multiply-accumulate kernels over GF(2^8) for the Vandermonde erasure code.
//
// Every kernel computes the same bytes as the plain table loop (the scalar
// kernel, which is the reference); the others use split-nibble shuffle tables
// (SSSE3, AVX2, AVX-512) or the GFNI affine instruction, and are picked at run
// time from what the CPU offers. The field is the one of the erasure code:
// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1.
#pragma once

#include <cstdint>

enum GfKernel {
  kGfKernelScalar = 0,
  kGfKernelSsse3,
  kGfKernelAvx2,
  kGfKernelAvx512,
  kGfKernelGfniAvx2,
  kGfKernelGfniAvx512,
  kGfKernelCount,
};

// Most source rows one GfMulRows call accepts.
constexpr int kGfMaxTerms = 160;

// The multiplication table the kernels read: mul[a][b] = a * b.
typedef uint8_t GfMulTable[256][256];

// True when this CPU (and its operating system) can run the kernel.
bool GfKernelSupported(GfKernel kernel);

// The fastest supported kernel, chosen once per process.
GfKernel GfKernelBest();

// Short name for reports ("scalar", "ssse3", "avx2", "avx512", "gfni-avx2",
// "gfni-avx512").
const char* GfKernelName(GfKernel kernel);

// dst[i] ^= c * src[i] for i < len. A coefficient of 0 leaves dst alone.
// The kernel must be supported.
void GfMulAdd(GfKernel kernel, const GfMulTable& mul, uint8_t c, uint8_t* dst,
              const uint8_t* src, int len);

// For r < rows: dst[r][0..len) = XOR over i < count of
// coef[r * coefStride + i] * src[i][0..len). dst rows are overwritten; they
// must not overlap any source. count is at most kGfMaxTerms.
void GfMulRows(GfKernel kernel, const GfMulTable& mul, const uint8_t* coef,
               int coefStride, const uint8_t* const* src, int count,
               uint8_t* const* dst, int rows, int len);
