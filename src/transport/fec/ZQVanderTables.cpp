// Constant tables of the erasure code and the precomputed parity rows.
//
// The precomputed block holds, for each listed group size k and each parity
// count m = 1 .. k, the m x k parity part of the generator matrix of
// (k, k + m). Parity row j does not depend on m, so each size is computed
// once with m = k and every (k, m) block is a prefix of those rows.
//
// The row cache extends the same idea to every other group size: the first
// time an instance needs the rows of k sources it computes all 76 of them
// (the most any parity count asks for), so every later group of k sources,
// whatever its parity count, copies a prefix. Computing 76 rows instead of m
// costs little more than one rebuild (the inversion is the same), and an
// instance holds at most 76 entries of at most 76 x 76 bytes.
#include <cstdlib>
#include <cstring>

#include "base/zqlog/ZQLog.h"
#include "transport/fec/ZQVanderCode.h"

namespace {

// Primitive polynomials for field sizes 0..16, coefficient of x^0 first.
const char* const kPrimPolys[17] = {
    "",
    "",
    "111",
    "1101",
    "11001",
    "101001",
    "1100001",
    "10010001",
    "101110001",
    "1000100001",
    "10010000001",
    "101000000001",
    "1100101000001",
    "11011000000001",
    "110000100010001",
    "1100000000000001",
    "11010000000010001",
};

const uint8_t kListedSizes[kVanderListedCount] = {4, 6, 8, 10, 12, 14, 16, 20, 22, 28, 32};

}  // namespace

void vander_monde_fill_constants(GfTables* gf) {
  for (int i = 0; i < 17; ++i) gf->prim_polys[i] = kPrimPolys[i];
  memcpy(gf->listed, kListedSizes, sizeof kListedSizes);
  gf->listedCount = kVanderListedCount;
  for (uint8_t*& rows : gf->cachedRows) rows = nullptr;
}

const uint8_t* vander_monde_cached_rows(GfTables* gf, int k) {
  if (k < 1 || k > kVanderMaxRows) return nullptr;
  if (gf->cachedRows[k] != nullptr) return gf->cachedRows[k];
  uint8_t* rows = static_cast<uint8_t*>(malloc(static_cast<size_t>(kVanderCachedRows) * k));
  if (rows == nullptr) return nullptr;
  if (vander_monde_compute_parity_rows(gf, k, k + kVanderCachedRows, rows) != 0) {
    free(rows);
    return nullptr;
  }
  gf->cachedRows[k] = rows;
  return rows;
}

void vander_monde_free_cached_rows(GfTables* gf) {
  for (uint8_t*& rows : gf->cachedRows) {
    free(rows);
    rows = nullptr;
  }
}

int vander_monde_precomputed_offset(const GfTables* gf, int k, int m) {
  if (m < 1 || m > k) return -1;
  int base = 0;
  for (int i = 0; i < gf->listedCount; ++i) {
    const int size = gf->listed[i];
    if (size == k) return base + k * m * (m - 1) / 2;
    base += size * size * (size + 1) / 2;
  }
  return -1;
}

int init_vandermonde(GfTables* gf) {
  gf->precomputed = static_cast<uint8_t*>(calloc(kVanderPrecomputedBytes, 1));
  if (gf->precomputed == nullptr) {
    LOGF_ERROR("calloc failed in init_vandermonde!");
    return 0;
  }
  uint8_t rows[kVanderMaxRows * kVanderMaxRows];
  for (int i = 0; i < gf->listedCount; ++i) {
    const int k = gf->listed[i];
    if (vander_monde_compute_parity_rows(gf, k, 2 * k, rows) != 0) {
      free(gf->precomputed);
      gf->precomputed = nullptr;
      LOGF_ERROR("calloc failed in init_vandermonde!");
      return 0;
    }
    for (int m = 1; m <= k; ++m)
      memcpy(gf->precomputed + vander_monde_precomputed_offset(gf, k, m), rows,
             static_cast<size_t>(m * k));
  }
  return 1;
}
