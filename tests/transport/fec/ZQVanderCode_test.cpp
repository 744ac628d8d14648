/*
 * Tests the Vandermonde code's field tables, its generator-matrix set-up and the row caches behind
 * that set-up. The fixture zero-allocates a GfTables, fills it with vander_monde_fill_constants
 * and makes a code handle from it. TearDown frees the handle, the precomputed block and the cached
 * rows. The handle's matrix holds k identity rows followed by m parity rows of k bytes each. Most
 * tests compare the parity rows that vander_monde_set_param leaves there against
 * vander_monde_compute_parity_rows, against products with the Vandermonde matrix, or against fixed
 * bytes.
 */
#include "transport/fec/ZQVanderCode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "transport/fec/ZQVander_test_helper.h"

namespace {

TEST(VanderField, TablesHoldTheFieldOfTheCode) {
  std::unique_ptr<GfTables> gf = MakeFieldTables();
  // Spot values pin down the exact field the tables build. gf_log[0] and inverse[0] have no field
  // meaning, and the test checks the 255 and 0 the tables store there.
  EXPECT_EQ(0x1D, gf->gf_exp[8]);
  EXPECT_EQ(0x1D, gf->gf_mul_table[2][0x80]);
  EXPECT_EQ(0x8E, gf->inverse[2]);
  EXPECT_EQ(25, gf->gf_log[3]);
  EXPECT_EQ(255, gf->gf_log[0]);
  EXPECT_EQ(0, gf->inverse[0]);
  // The exponent table repeats itself after GF_SIZE entries, so a sum of two logs up to 254 + 254
  // = 508 still reads a valid entry without reduction.
  for (int i = 0; i < GF_SIZE; ++i) {
    ASSERT_EQ(gf->gf_exp[i], gf->gf_exp[i + GF_SIZE]);
    ASSERT_EQ(i, gf->gf_log[gf->gf_exp[i]]);
  }
  for (int x = 1; x < 256; ++x) {
    ASSERT_EQ(1, gf->gf_mul_table[x][gf->inverse[x]]) << x;
    ASSERT_EQ(0, gf->gf_mul_table[x][0]);
    ASSERT_EQ(0, gf->gf_mul_table[0][x]);
  }
  // The polynomial list is compared as text. listedCount is the length of gf_->listed, the group
  // sizes the next tests iterate over.
  EXPECT_STREQ("101110001", gf->prim_polys[8]);
  EXPECT_STREQ("11010000000010001", gf->prim_polys[16]);
  EXPECT_EQ(11, gf->listedCount);
}

TEST(VanderField, ModnnReducesIntoTheExponentRange) {
  const struct {
    int in, out;
  } rows[] = {{0, 0}, {254, 254}, {255, 0}, {256, 1}, {509, 254}, {510, 0}, {1000, 1000 % 255}};
  for (const auto& r : rows) EXPECT_EQ(r.out, vander_monde_modnn(r.in)) << r.in;
}

class VanderCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables start zeroed before fill_constants runs, and the deleter uses free to match
    // calloc.
    gf_.reset(static_cast<GfTables*>(calloc(1, sizeof(GfTables))));
    vander_monde_fill_constants(gf_.get());
    code_ = vander_monde_new(gf_.get());
    ASSERT_NE(nullptr, code_);
  }
  void TearDown() override {
    free(code_);
    free(gf_->precomputed);
    vander_monde_free_cached_rows(gf_.get());
  }
  struct FreeDeleter {
    void operator()(void* p) const { free(p); }
  };
  std::unique_ptr<GfTables, FreeDeleter> gf_;
  VanderMondeCode* code_ = nullptr;

  // Parity row j is matrix row k + j, k bytes wide. For example, k = 4 and j = 1 start at byte 20.
  const uint8_t* ParityRow(int j) const { return code_->matrix + (code_->k + j) * code_->k; }
  // Overwrites the whole matrix and clears the sizes, so the next set-up cannot take anything from
  // the handle's previous state.
  void Scribble(uint8_t b) {
    memset(code_->matrix, b, kVanderMatrixBytes);
    code_->k = 0;
    code_->n = 0;
  }
};

TEST_F(VanderCodeTest, PrecomputedBlockHoldsEveryListedSizeAndParityCount) {
  // The last block entry belongs to (32, 32), and the block ends exactly at that entry's 32*32
  // bytes. Sizes that are not listed (k = 5) and parity counts above k (4, 5) have no offset and
  // get -1.
  const int last = vander_monde_precomputed_offset(gf_.get(), 32, 32);
  EXPECT_EQ(kVanderPrecomputedBytes, last + 32 * 32);
  EXPECT_EQ(-1, vander_monde_precomputed_offset(gf_.get(), 5, 1));
  EXPECT_EQ(-1, vander_monde_precomputed_offset(gf_.get(), 4, 5));
  EXPECT_EQ(40, vander_monde_precomputed_offset(gf_.get(), 6, 1));
}

TEST_F(VanderCodeTest, PrecomputedRowsEqualRowsComputedOnDemand) {
  // For every listed k and every m from 1 to k, the block entry must equal freshly computed rows.
  for (int i = 0; i < gf_->listedCount; ++i) {
    const int k = gf_->listed[i];
    for (int m = 1; m <= k; ++m) {
      std::vector<uint8_t> rows(m * k);
      ASSERT_EQ(0, vander_monde_compute_parity_rows(gf_.get(), k, k + m, rows.data()));
      ASSERT_EQ(0, memcmp(rows.data(),
                          gf_->precomputed + vander_monde_precomputed_offset(gf_.get(), k, m),
                          rows.size()))
          << "k " << k << " m " << m;
    }
  }
}

TEST_F(VanderCodeTest, ParityRowsOfFourAndEightSourcesAreTheKnownOnes) {
  const uint8_t k4p0[] = {0x77, 0x40, 0x38, 0x0E};
  const uint8_t k4p1[] = {0xC7, 0xA7, 0x0D, 0x6C};
  const uint8_t k8p0[] = {0x89, 0x18, 0xD0, 0x7D, 0x92, 0xA4, 0xF5, 0xFE};
  // m = 5 and 7 exceed k and are computed on demand.
  for (int m : {1, 2, 3, 4, 5, 7}) {
    SCOPED_TRACE(m);
    ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, 4, 4 + m));
    // Parity row 0 for k = 4 is the same whatever m is, and row 1 once there are at least two
    // rows.
    EXPECT_EQ(0, memcmp(k4p0, ParityRow(0), 4));
    if (m >= 2) {
      EXPECT_EQ(0, memcmp(k4p1, ParityRow(1), 4));
    }
    // The top k rows are always the identity.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(r == c ? 1 : 0, code_->matrix[r * 4 + c]);
  }
  for (int m : {1, 8, 12}) {
    ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, 8, 8 + m));
    EXPECT_EQ(0, memcmp(k8p0, ParityRow(0), 8)) << m;
  }
}

TEST_F(VanderCodeTest, ParityRowsDoNotDependOnTheParityCount) {
  for (int k : {1, 5, 9, 32, 33, 75, 76}) {
    // m = k serves as the reference, and its parity rows lie at bytes k*k up to 2*k*k.
    ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, k, 2 * k));
    std::vector<uint8_t> all(code_->matrix + k * k, code_->matrix + 2 * k * k);
    for (int m : {1, k / 2 + 1}) {
      ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, k, k + m));
      // A smaller m must give exactly the first m of those reference rows.
      ASSERT_EQ(0, memcmp(all.data(), ParityRow(0), m * k)) << "k " << k << " m " << m;
    }
  }
}

// The parity part P of the generator for (k, n) is V_bottom * V_top^-1, where
// row r of V holds the powers of x_r (x_0 = 0, x_r = alpha^(r - 1)). So
// P * V_top must give V_bottom; checked here with plain table products for
// every group size, both from the precomputed block and computed on demand.
TEST_F(VanderCodeTest, ParityRowsTimesTheTopVandermondeGiveItsBottomRows) {
  const GfMulTable& mul = gf_->gf_mul_table;
  auto power = [&](int r, int c) -> uint8_t {
    // Row 0 stands for the point 0, which gives 1 in column 0 and 0 elsewhere. Row r > 0 gives
    // x_r^c, for example r = 2, c = 3 reads gf_exp[3].
    if (r == 0) return c == 0 ? 1 : 0;
    return gf_->gf_exp[((r - 1) * c) % GF_SIZE];
  };
  for (int k = 1; k <= kVanderMaxRows; ++k) {
    // m = k and m = 76 are both tried for each k. For k = 76 the two coincide.
    for (int m : {k, kVanderMaxRows}) {
      ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, k, k + m));
      for (int j = 0; j < m; ++j) {
        const uint8_t* row = ParityRow(j);
        for (int c = 0; c < k; ++c) {
          uint8_t got = 0;
          // got is the sum over l of P[j][l] times V[l][c], computed with the multiplication
          // table.
          for (int l = 0; l < k; ++l) got ^= mul[row[l]][power(l, c)];
          ASSERT_EQ(power(k + j, c), got)
              << "k " << k << " m " << m << " row " << j << " col " << c;
        }
      }
    }
  }
}

// Every (k, m) the encoder can use (the dynamic group size picks any k from
// 8 to 76, the redundancy any m from 1 to k, a peer may announce more), set
// up in turn on one handle: the first m of each k fills the cache entry and
// the others read it.
TEST_F(VanderCodeTest, SetUpGivesTheFreshlyComputedRowsForEverySize) {
  for (int k = 1; k <= kVanderMaxRows; ++k) {
    for (int m = 1; m <= kVanderMaxRows; ++m) {
      std::vector<uint8_t> fresh(m * k);
      ASSERT_EQ(0, vander_monde_compute_parity_rows(gf_.get(), k, k + m, fresh.data()));
      ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, k, k + m));
      ASSERT_EQ(0, memcmp(fresh.data(), ParityRow(0), fresh.size())) << "k " << k << " m " << m;
    }
  }
}

// Sizes at the edges of the cache and of the precomputed block, set up once,
// then again after all the others. In between the handle's matrix is
// scribbled over and its sizes cleared, so that each set-up rebuilds the
// whole matrix and nothing the handle held can pass for the cache's rows.
TEST_F(VanderCodeTest, CachedSizesGiveTheSameMatrixAfterOtherSizesWereUsed) {
  const struct {
    const char* name;
    int k, m;
  } rows[] = {
      {"one source, one parity", 1, 1},
      {"one source, most parity", 1, 76},
      {"below the listed sizes", 5, 2},
      {"odd size between listed ones", 9, 3},
      {"listed size, parity above k", 4, 7},
      {"largest listed size, parity above k", 32, 40},
      {"just above the listed sizes", 33, 10},
      {"dynamic size 29 at 30 percent", 29, 9},
      {"dynamic size 61 at 30 percent", 61, 18},
      {"largest dynamic split", 64, 19},
      {"largest group, few parity", 76, 1},
      {"largest group, full parity", 76, 76},
      {"same k again, other parity", 29, 29},
  };
  std::vector<std::vector<uint8_t>> first;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, r.k, r.k + r.m));
    // The whole matrix is stored, identity rows included.
    first.emplace_back(code_->matrix, code_->matrix + (r.k + r.m) * r.k);
    Scribble(0x5A);
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t x = 0; x < std::size(rows); ++x) {
      // Pass 0 runs the rows backwards and pass 1 forwards, so each size is set up again after
      // sizes from both sides of the list. For example, x = 0 in pass 0 picks row 12.
      const size_t i = pass == 0 ? std::size(rows) - 1 - x : x;
      const auto& r = rows[i];
      SCOPED_TRACE(r.name);
      ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, r.k, r.k + r.m));
      // The rebuilt matrix must match the first set-up byte for byte, and its parity rows must
      // also match a fresh computation.
      ASSERT_EQ(0, memcmp(first[i].data(), code_->matrix, first[i].size()));
      std::vector<uint8_t> fresh(r.m * r.k);
      ASSERT_EQ(0, vander_monde_compute_parity_rows(gf_.get(), r.k, r.k + r.m, fresh.data()));
      ASSERT_EQ(0, memcmp(fresh.data(), ParityRow(0), fresh.size()));
      Scribble(0xA5);
    }
  }
}

TEST_F(VanderCodeTest, RowCacheKeepsOneEntryPerSourceCountAndRefusesOthers) {
  // The cache takes k from 1 to kVanderMaxRows, so 0 and kVanderMaxRows + 1 get null.
  EXPECT_EQ(nullptr, vander_monde_cached_rows(gf_.get(), 0));
  EXPECT_EQ(nullptr, vander_monde_cached_rows(gf_.get(), kVanderMaxRows + 1));
  const uint8_t* rows = vander_monde_cached_rows(gf_.get(), 37);
  ASSERT_NE(nullptr, rows);
  // A second request for the same k returns the same pointer, so each k has a single entry.
  EXPECT_EQ(rows, vander_monde_cached_rows(gf_.get(), 37));
  // An entry holds kVanderCachedRows parity rows of k bytes each.
  std::vector<uint8_t> fresh(kVanderCachedRows * 37);
  ASSERT_EQ(0, vander_monde_compute_parity_rows(gf_.get(), 37, 37 + kVanderCachedRows,
                                                fresh.data()));
  EXPECT_EQ(0, memcmp(fresh.data(), rows, fresh.size()));
  vander_monde_free_cached_rows(gf_.get());
  // Freeing sets every entry to null rather than leaving it pointing at freed memory.
  for (const uint8_t* entry : gf_->cachedRows) EXPECT_EQ(nullptr, entry);
}

TEST_F(VanderCodeTest, HostileSizesAreRefusedAndLeaveTheMatrixAsItWas) {
  // A valid (6, 9) set-up is the reference that every refused size must leave intact.
  ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, 6, 9));
  std::vector<uint8_t> before(code_->matrix, code_->matrix + kVanderMatrixBytes);
  const struct {
    const char* name;
    int k, n;
  } rows[] = {
      {"n equals k", 4, 4},       {"n below k", 5, 3},           {"k zero", 0, 1},
      {"k negative", -1, 5},      {"k above 76", 77, 78},        {"m above 76", 10, 87},
      {"k above 256", 300, 400},  {"n above 256", 76, 300},
  };
  for (const auto& r : rows) {
    // A bad k or n returns -2 and keeps k, n and every matrix byte. Only the null handle further
    // down gives -1.
    EXPECT_EQ(-2, vander_monde_set_param(gf_.get(), code_, r.k, r.n)) << r.name;
    EXPECT_EQ(6, code_->k) << r.name;
    EXPECT_EQ(9, code_->n) << r.name;
    EXPECT_EQ(0, memcmp(before.data(), code_->matrix, before.size())) << r.name;
  }
  EXPECT_EQ(-1, vander_monde_set_param(gf_.get(), nullptr, 4, 6));
  // The largest sizes fit.
  EXPECT_EQ(0, vander_monde_set_param(gf_.get(), code_, 76, 152));
}

TEST_F(VanderCodeTest, RefusedSizesLogOneLineAndRepeatedSizesLogNothing) {
  // A refused size writes exactly one log line, while setting sizes that are already in place
  // writes none.
  EXPECT_EQ(1, LogLinesWrittenBy([&] {
    EXPECT_EQ(-2, vander_monde_set_param(gf_.get(), code_, 8, 8));
  }));
  ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, 8, 10));
  EXPECT_EQ(0, LogLinesWrittenBy([&] {
    EXPECT_EQ(0, vander_monde_set_param(gf_.get(), code_, 8, 10));
  }));
}

TEST_F(VanderCodeTest, RepeatingTheSameSizesDoesNoWork) {
  ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, 13, 17));
  // Byte 13*13 is the first byte of parity row 0.
  code_->matrix[13 * 13] ^= 0x5A;  // a mark that a rebuild would overwrite
  const uint8_t marked = code_->matrix[13 * 13];
  ASSERT_EQ(0, vander_monde_set_param(gf_.get(), code_, 13, 17));
  EXPECT_EQ(marked, code_->matrix[13 * 13]);
}

TEST_F(VanderCodeTest, MissingPrecomputedBlockFailsTheSetUp) {
  uint8_t* block = gf_->precomputed;
  gf_->precomputed = nullptr;
  // (4, 6) is a listed size with m not above k, yet without the block the set-up returns -1.
  EXPECT_EQ(-1, vander_monde_set_param(gf_.get(), code_, 4, 6));
  // The block is put back so that TearDown frees it.
  gf_->precomputed = block;
}

TEST_F(VanderCodeTest, VandermondeInverseTimesTheMatrixIsTheIdentity) {
  std::mt19937 rng(3);
  for (int k : {1, 2, 3, 16, 47, 76}) {
    // Distinct points: 0 and successive powers of a random generator start.
    std::vector<uint8_t> v(k * k), inv;
    const int start = static_cast<int>(rng() % 100);
    for (int r = 0; r < k; ++r) {
      // x_0 = 0, and each x_r = gf_exp[(start + r) % 255]. Because k is at most 76, these
      // exponents never repeat, so all k points are distinct and the matrix is invertible.
      const uint8_t x = r == 0 ? 0 : gf_->gf_exp[(start + r) % GF_SIZE];
      uint8_t p = 1;
      for (int c = 0; c < k; ++c) {
        v[r * k + c] = p;
        p = gf_->gf_mul_table[p][x];
      }
    }
    inv = v;
    // Inverts in place, so inv turns from a copy of v into its inverse.
    ASSERT_EQ(0, vander_monde_invert_vandermonde(gf_.get(), inv.data(), k));
    std::vector<uint8_t> prod(k * k);
    // The arguments are: left, right, result, then rows, inner and columns.
    vander_monde_mat_product(gf_.get(), v.data(), inv.data(), prod.data(), k, k, k);
    for (int r = 0; r < k; ++r)
      for (int c = 0; c < k; ++c) ASSERT_EQ(r == c ? 1 : 0, prod[r * k + c]) << k;
  }
}

TEST_F(VanderCodeTest, MatrixProductMatchesTheDefinition) {
  std::mt19937 rng(5);
  // The three dimensions all differ, so mixing up any of them gives wrong indices.
  const int rows = 9, inner = 23, cols = 37;
  std::vector<uint8_t> a = RandomBytes(rng, rows * inner), b = RandomBytes(rng, inner * cols);
  std::vector<uint8_t> c(rows * cols);
  vander_monde_mat_product(gf_.get(), a.data(), b.data(), c.data(), rows, inner, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      uint8_t want = 0;
      for (int l = 0; l < inner; ++l) want ^= gf_->gf_mul_table[a[i * inner + l]][b[l * cols + j]];
      ASSERT_EQ(want, c[i * cols + j]);
    }
}

TEST_F(VanderCodeTest, ScaledXorAddsTheScaledSource) {
  uint8_t dst[3] = {1, 2, 3};
  const uint8_t src[3] = {0x80, 0x01, 0x00};
  // Coefficient 0 leaves dst as it was. With coefficient 2, 0x80 becomes 0x1D as the table test
  // pins, 1 becomes 2, and 0 stays 0, each XORed into dst.
  vander_monde_scaled_xor(gf_.get(), dst, src, 0, 3);
  EXPECT_EQ(1, dst[0]);
  vander_monde_scaled_xor(gf_.get(), dst, src, 2, 3);
  EXPECT_EQ(1 ^ 0x1D, dst[0]);
  EXPECT_EQ(2 ^ 2, dst[1]);
  EXPECT_EQ(3, dst[2]);
}

}  // namespace
