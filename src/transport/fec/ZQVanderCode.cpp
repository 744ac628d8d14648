// Field tables and generator matrices of the Vandermonde erasure code.
//
// Departures from the plain construction: sizes are limited to what the
// handle's 76 x 152 matrix holds (k <= 76, n - k <= 76, k >= 1), and parity
// counts above k for a listed size are computed like unlisted sizes, since the
// precomputed block holds rows only for m <= k. Matrix products run on the
// vector kernels of ZQGfKernels, which give the bytes of the table loop.
// Parity rows of sizes without precomputed rows come from the instance's row
// cache (ZQVanderTables), computed once per group size.
#include "transport/fec/ZQVanderCode.h"

#include <cstdlib>
#include <cstring>

#include "base/zqlog/ZQLog.h"

int vander_monde_modnn(int x) {
  while (x >= GF_SIZE) {
    x -= GF_SIZE;
    x = (x >> GF_BITS) + (x & GF_SIZE);
  }
  return x;
}

int vander_monde_build_gf_tables(GfTables* gf) {
  const char* poly = gf->prim_polys[GF_BITS] != nullptr ? gf->prim_polys[GF_BITS] : "101110001";
  uint8_t mask = 1;
  gf->gf_exp[GF_BITS] = 0;
  for (int i = 0; i < GF_BITS; ++i, mask = static_cast<uint8_t>(mask << 1)) {
    gf->gf_exp[i] = mask;
    gf->gf_log[mask] = i;
    if (poly[i] == '1') gf->gf_exp[GF_BITS] ^= mask;
  }
  gf->gf_log[gf->gf_exp[GF_BITS]] = GF_BITS;
  for (int i = GF_BITS + 1; i < GF_SIZE; ++i) {
    const uint8_t prev = gf->gf_exp[i - 1];
    gf->gf_exp[i] = (prev >= 0x80) ? static_cast<uint8_t>(gf->gf_exp[GF_BITS] ^ (prev << 1))
                                   : static_cast<uint8_t>(prev << 1);
    gf->gf_log[gf->gf_exp[i]] = i;
  }
  gf->gf_log[0] = GF_SIZE;
  for (int i = 0; i < GF_SIZE; ++i) gf->gf_exp[i + GF_SIZE] = gf->gf_exp[i];
  gf->inverse[0] = 0;
  gf->inverse[1] = 1;
  for (int i = 2; i <= GF_SIZE; ++i) gf->inverse[i] = gf->gf_exp[GF_SIZE - gf->gf_log[i]];
  return 0;
}

void vander_monde_build_product_table(GfTables* gf) {
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      gf->gf_mul_table[a][b] = gf->gf_exp[vander_monde_modnn(gf->gf_log[a] + gf->gf_log[b])];
  for (int i = 0; i < 256; ++i) {
    gf->gf_mul_table[0][i] = 0;
    gf->gf_mul_table[i][0] = 0;
  }
}

VanderMondeCode* vander_monde_new(GfTables* gf) {
  vander_monde_build_gf_tables(gf);
  vander_monde_build_product_table(gf);
  if (init_vandermonde(gf) == 0) return nullptr;
  VanderMondeCode* code = static_cast<VanderMondeCode*>(calloc(1, sizeof(VanderMondeCode)));
  if (code == nullptr) {
    LOGF_ERROR("calloc failed in vander_monde_new!");
    free(gf->precomputed);
    gf->precomputed = nullptr;
    return nullptr;
  }
  return code;
}

int vander_monde_invert_vandermonde(GfTables* gf, uint8_t* matrix, int k) {
  const GfMulTable& mul = gf->gf_mul_table;
  uint8_t b[kVanderMaxRows];
  uint8_t c[kVanderMaxRows];
  uint8_t p[kVanderMaxRows];
  if (k <= 0 || k > kVanderMaxRows) return 0;
  // Row i is (1, x_i, x_i^2, ...); with one column x_i is not stored, and
  // the inverse of (1) is (1) whatever it would be.
  for (int i = 0; i < k; ++i) {
    c[i] = 0;
    p[i] = k > 1 ? matrix[i * k + 1] : 0;
  }
  // c holds the coefficients of the product of (x - p_i), leading 1 left out.
  c[k - 1] = p[0];
  for (int i = 1; i < k; ++i) {
    const uint8_t pi = p[i];
    for (int j = k - i; j < k - 1; ++j) c[j] ^= mul[pi][c[j + 1]];
    c[k - 1] ^= pi;
  }
  for (int r = 0; r < k; ++r) {
    // Synthetic division by (x - p_r), evaluating the quotient at p_r.
    const uint8_t x = p[r];
    uint8_t t = 1;
    b[k - 1] = 1;
    for (int i = k - 2; i >= 0; --i) {
      b[i] = static_cast<uint8_t>(c[i + 1] ^ mul[x][b[i + 1]]);
      t = static_cast<uint8_t>(mul[x][t] ^ b[i]);
    }
    const uint8_t* scale = mul[gf->inverse[t]];
    for (int col = 0; col < k; ++col) matrix[col * k + r] = scale[b[col]];
  }
  return 0;
}

void vander_monde_mat_product(GfTables* gf, const uint8_t* a, const uint8_t* b, uint8_t* c,
                              int rows, int inner, int cols) {
  // Row i of c is the XOR of the rows of b scaled by row i of a.
  const uint8_t* src[kGfMaxTerms];
  uint8_t* dst[kVanderMaxTotal];
  if (inner > kGfMaxTerms) return;
  for (int l = 0; l < inner; ++l) src[l] = b + l * cols;
  for (int r0 = 0; r0 < rows; r0 += kVanderMaxTotal) {
    const int n = rows - r0 < kVanderMaxTotal ? rows - r0 : kVanderMaxTotal;
    for (int i = 0; i < n; ++i) dst[i] = c + (r0 + i) * cols;
    GfMulRows(GfKernelBest(), gf->gf_mul_table, a + r0 * inner, inner, src, inner, dst, n, cols);
  }
}

void vander_monde_scaled_xor(GfTables* gf, uint8_t* dst, const uint8_t* src, uint8_t c, int len) {
  GfMulAdd(GfKernelBest(), gf->gf_mul_table, c, dst, src, len);
}

namespace {

bool SizesFit(int k, int n) {
  return k >= 1 && k <= kVanderMaxRows && n > k && n - k <= kVanderMaxRows;
}

}  // namespace

int vander_monde_compute_parity_rows(GfTables* gf, int k, int n, uint8_t* out) {
  if (!SizesFit(k, n)) return -2;
  uint8_t* work = static_cast<uint8_t*>(calloc(static_cast<size_t>(n) * k, 1));
  if (work == nullptr) return -3;
  // Row 0 is x = 0; row r >= 1 is x = alpha^(r - 1), entry c = x^c.
  work[0] = 1;
  for (int r = 1; r < n; ++r) {
    uint8_t* row = work + r * k;
    int e = 0;
    for (int c = 0; c < k; ++c) {
      row[c] = gf->gf_exp[e];
      e += r - 1;
      if (e >= GF_SIZE) e -= GF_SIZE;
    }
  }
  vander_monde_invert_vandermonde(gf, work, k);
  vander_monde_mat_product(gf, work + k * k, work, out, n - k, k, k);
  free(work);
  return 0;
}

int vander_monde_set_param(GfTables* gf, VanderMondeCode* code, int k, int n) {
  if (code == nullptr || gf->precomputed == nullptr) return -1;
  if (k == code->k && n == code->n) return 0;
  if (k > 256 || n > 256 || k >= n || !SizesFit(k, n)) {
    LOGF_ERROR("vander_monde_set_param:Invalid parameters k %d n %d GF_SIZE %d\n", k, n, GF_SIZE);
    return -2;
  }
  const int m = n - k;
  const int offset = vander_monde_precomputed_offset(gf, k, m);
  const uint8_t* rows =
      offset >= 0 ? gf->precomputed + offset : vander_monde_cached_rows(gf, k);
  if (rows != nullptr) {
    memcpy(code->matrix + k * k, rows, static_cast<size_t>(m * k));
  } else if (vander_monde_compute_parity_rows(gf, k, n, code->matrix + k * k) != 0) {
    // Without memory for a cache entry the rows are still computed in place,
    // unless the work matrix cannot be had either.
    return -3;
  }
  code->k = k;
  code->n = n;
  memset(code->matrix, 0, static_cast<size_t>(k * k));
  for (int i = 0; i < k; ++i) code->matrix[i * k + i] = 1;
  return 0;
}

void vander_monde_free() {
  LOGF_ERROR("vander_monde_free:bad parameters to fec_free\n");
}
