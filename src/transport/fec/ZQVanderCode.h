// Field tables and matrix routines shared by the erasure code's encoder
// (ZQVanderEnc) and decoder (ZQVanderDec): the systematic Vandermonde code
// over GF(2^8). A generator matrix has k identity rows on top of n - k parity
// rows; parity row j of a group of k sources does not depend on n.
//
// Every instance owns its own copy of the field tables and of the parity rows
// of the listed group sizes; nothing is shared between instances. The parity
// rows of any other group size are computed the first time an instance needs
// them and kept in the instance's row cache, so a stream whose group size
// changes from group to group (the video encoder's) pays for each size once.
// The routines take the instance's GfTables first; an instance, its cache
// included, is used by one thread at a time, as its code handle is.
#pragma once

#include <cstdint>

#include "transport/fec/ZQGfKernels.h"

struct T_PacketBuffer;

constexpr int GF_BITS = 8;
constexpr int GF_SIZE = 255;                 // nonzero field elements
constexpr int kVanderMaxRows = 76;           // largest k, and largest n - k
constexpr int kVanderMaxTotal = 2 * kVanderMaxRows;  // largest n
constexpr int kVanderMatrixBytes = kVanderMaxRows * kVanderMaxTotal;
constexpr int kVanderListedCount = 11;       // group sizes with precomputed rows
constexpr int kVanderPrecomputedBytes = 43616;
// Parity rows in a row-cache entry: the most any group of the code has.
constexpr int kVanderCachedRows = kVanderMaxRows;

// The field tables of one instance, fields in this order.
struct GfTables {
  uint8_t gf_exp[2 * GF_SIZE];     // alpha^i, repeated once
  int32_t gf_log[GF_SIZE + 1];     // log of x; entry 0 holds 255
  uint8_t inverse[GF_SIZE + 1];    // 1 / x; entry 0 holds 0
  const char* prim_polys[17];      // primitive polynomials by field size
  GfMulTable gf_mul_table;         // a * b
  uint8_t* precomputed;            // kVanderPrecomputedBytes of parity rows, heap
  uint8_t listed[kVanderListedCount];  // group sizes with precomputed rows
  uint8_t listedCount;             // 11
  // Row cache: entry k (1..76) holds the first kVanderCachedRows parity rows
  // of a group of k sources, k bytes each, heap; null until first needed.
  uint8_t* cachedRows[kVanderMaxRows + 1];
};

// One code handle: the current generator matrix.
struct VanderMondeCode {
  int32_t EncID;       // always 0
  int32_t k;           // source rows, 0 until the first set-up
  int32_t n;           // total rows, 0 until the first set-up
  int32_t symbolLen;   // L of the last encoding
  uint8_t matrix[kVanderMatrixBytes];  // n x k, row-major
};

// A symbol handed between the FEC encoder/decoder and the code.
struct FecSymbolSlot {
  uint8_t* data;            // first byte of the symbol
  int32_t length;           // bytes of the symbol
  int32_t present;          // 1 while the slot holds a received or produced symbol
  T_PacketBuffer* buffer;   // the buffer that holds the symbol
};

// Fills the polynomial pointers and the listed group sizes and empties the
// row cache (of a fresh instance: it frees nothing).
void vander_monde_fill_constants(GfTables* gf);

// Reduces a non-negative x to 0..254.
int vander_monde_modnn(int x);

// Builds exponent, logarithm and inverse tables. Always 0.
int vander_monde_build_gf_tables(GfTables* gf);

// Builds the multiplication table from log and exponent tables.
void vander_monde_build_product_table(GfTables* gf);

// Builds the field tables and the precomputed rows, then allocates a zeroed
// code handle (free it with free()). Null on an allocation failure, with no
// precomputed block left behind.
VanderMondeCode* vander_monde_new(GfTables* gf);

// Allocates and fills gf->precomputed. 1 on success, 0 when the block cannot
// be allocated.
int init_vandermonde(GfTables* gf);

// Byte offset of the rows of (k, m) in the precomputed block, or -1 when the
// block holds none (k not listed, or m outside 1..k).
int vander_monde_precomputed_offset(const GfTables* gf, int k, int m);

// The kVanderCachedRows x k parity rows of a group of k sources from the row
// cache, computed and kept on the first call for this k. Parity row j is the
// same for every parity count, so the first m rows are those of (k, k + m),
// byte for byte. Null for k outside 1..76 or when memory runs out.
const uint8_t* vander_monde_cached_rows(GfTables* gf, int k);

// Frees every row-cache entry and empties the cache.
void vander_monde_free_cached_rows(GfTables* gf);

// Computes the (n - k) x k parity rows for (k, n) from the Vandermonde
// construction into out. 0, -2 for sizes beyond the capacity, -3 when the
// work matrix cannot be allocated.
int vander_monde_compute_parity_rows(GfTables* gf, int k, int n, uint8_t* out);

// Sets the handle's generator matrix for (k, n), taking the parity rows from
// the precomputed block or the row cache: 0 on success or when unchanged, -1
// for a missing handle or precomputed block, -2 for sizes outside
// 1 <= k < n with k <= 76 and n - k <= 76, -3 when the rows cannot be
// computed for want of memory. A failure leaves the handle as it was.
int vander_monde_set_param(GfTables* gf, VanderMondeCode* code, int k, int n);

// Inverts in place a k x k matrix whose row i is (x_i^0, x_i^1, ...,
// x_i^(k-1)), k <= 76. Always 0.
int vander_monde_invert_vandermonde(GfTables* gf, uint8_t* matrix, int k);

// c (rows x cols) = a (rows x inner) * b (inner x cols); inner <= kGfMaxTerms.
void vander_monde_mat_product(GfTables* gf, const uint8_t* a, const uint8_t* b, uint8_t* c,
                              int rows, int inner, int cols);

// dst[i] ^= c * src[i] for i < len, with the fastest kernel of this CPU.
void vander_monde_scaled_xor(GfTables* gf, uint8_t* dst, const uint8_t* src, uint8_t c, int len);

// Writes one error line and does nothing else; nothing calls it.
void vander_monde_free();
