/*
 * Checks each vector GF(256) kernel byte for byte against the scalar kernel. Every test runs once
 * per kernel listed in the instantiation and skips kernels the CPU lacks. SetUp builds the field
 * tables the kernels read. Each destination is seeded with random bytes, and both kernels get
 * identical copies, so the comparisons also catch wrong accumulation and stray writes outside the
 * requested length.
 */
#include "transport/fec/ZQGfKernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "transport/fec/ZQVander_test_helper.h"

namespace {

// The lengths sit on and beside 16, 32 and 64, so vector bodies and leftover tails of different
// sizes meet. Zero and packet-sized lengths are included too.
const int kLengths[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 129, 951, 972, 1432, 2013};

class GfKernelTest : public ::testing::TestWithParam<GfKernel> {
 protected:
  void SetUp() override {
    if (!GfKernelSupported(GetParam())) GTEST_SKIP() << "CPU lacks " << GfKernelName(GetParam());
    gf_ = MakeFieldTables();
  }
  std::unique_ptr<GfTables> gf_;
};

TEST_P(GfKernelTest, MultiplyAddGivesTheBytesOfTheTableLoop) {
  std::mt19937 rng(7);
  for (int len : kLengths) {
    // The coefficients 0 and 1 are edge cases, and a random one is drawn for each length.
    for (int c : {0, 1, 2, 0x1D, 0x80, 0x8E, 0xFF, static_cast<int>(rng() & 0xFF)}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " c " << c);
      // Offsets by one byte so the vector loads are unaligned.
      std::vector<uint8_t> src = RandomBytes(rng, len + 1);
      // want and got start one byte in and end one byte past len. The same guard bytes sit on both
      // sides, so a write outside the len bytes fails the comparison.
      std::vector<uint8_t> want = RandomBytes(rng, len + 2);
      std::vector<uint8_t> got = want;
      GfMulAdd(kGfKernelScalar, gf_->gf_mul_table, static_cast<uint8_t>(c), want.data() + 1,
               src.data() + 1, len);
      GfMulAdd(GetParam(), gf_->gf_mul_table, static_cast<uint8_t>(c), got.data() + 1,
               src.data() + 1, len);
      ASSERT_EQ(want, got);
    }
  }
}

TEST_P(GfKernelTest, MultiRowProductGivesTheBytesOfTheTableLoop) {
  std::mt19937 rng(11);
  for (int len : kLengths) {
    for (int rows : {1, 2, 3, 4, 5, 7, 8, 9, 13, 23}) {
      // The source count runs from 1 to 76.
      const int count = 1 + static_cast<int>(rng() % 76);
      SCOPED_TRACE(testing::Message() << "len " << len << " rows " << rows << " count " << count);
      std::vector<std::vector<uint8_t>> src;
      std::vector<const uint8_t*> srcp;
      for (int i = 0; i < count; ++i) src.push_back(RandomBytes(rng, len + 3));
      for (int i = 0; i < count; ++i) srcp.push_back(src[i].data() + 3);
      std::vector<uint8_t> coef = RandomBytes(rng, rows * count);
      coef[0] = 0;  // a zero coefficient takes no part
      std::vector<std::vector<uint8_t>> want, got;
      std::vector<uint8_t*> wantp, gotp;
      for (int r = 0; r < rows; ++r) {
        want.push_back(RandomBytes(rng, len + 1));
        got.push_back(RandomBytes(rng, len + 1));
      }
      for (int r = 0; r < rows; ++r) {
        wantp.push_back(want[r].data() + 1);
        gotp.push_back(got[r].data() + 1);
        // Only the guard byte in front of each row is made equal. The len bytes after it start
        // with different random content in want and got, so the assertion holds only if GfMulRows
        // overwrites its destinations rather than adding into them.
        got[r][0] = want[r][0];
      }
      GfMulRows(kGfKernelScalar, gf_->gf_mul_table, coef.data(), count, srcp.data(), count,
                wantp.data(), rows, len);
      GfMulRows(GetParam(), gf_->gf_mul_table, coef.data(), count, srcp.data(), count,
                gotp.data(), rows, len);
      ASSERT_EQ(want, got);
    }
  }
}

// Every length across a few vector widths, with source and destination at
// every offset from a 64-byte boundary; bytes past the destination stay put.
TEST_P(GfKernelTest, EveryLengthAndAlignmentGivesTheBytesOfTheTableLoop) {
  std::mt19937 rng(13);
  constexpr int kMaxLen = 200;
  constexpr int kRows = 3;
  for (int len = 0; len <= kMaxLen; ++len) {
    for (int align = 0; align < 64; ++align) {
      const int srcOff = align;
      // 37 is odd and therefore coprime with 64, so dstOff also visits all 64 offsets, paired
      // differently with srcOff. For example, align 1 gives 37 and align 2 gives 10.
      const int dstOff = (align * 37) % 64;
      SCOPED_TRACE(testing::Message() << "len " << len << " src " << srcOff << " dst " << dstOff);
      // The 128 spare bytes fit any offset below 64 plus the 200-byte maximum. The untouched bytes
      // past the destination are compared too.
      alignas(64) uint8_t src[2][kMaxLen + 128];
      alignas(64) uint8_t want[kRows][kMaxLen + 128];
      alignas(64) uint8_t got[kRows][kMaxLen + 128];
      for (auto& s : src)
        for (auto& b : s) b = static_cast<uint8_t>(rng());
      for (int r = 0; r < kRows; ++r) {
        for (auto& b : want[r]) b = static_cast<uint8_t>(rng());
        memcpy(got[r], want[r], sizeof want[r]);
      }
      // Setting the low bit makes c nonzero, so the multiply-add always changes something for a
      // nonzero source.
      const uint8_t c = static_cast<uint8_t>(rng() | 1);
      GfMulAdd(kGfKernelScalar, gf_->gf_mul_table, c, want[0] + dstOff, src[0] + srcOff, len);
      GfMulAdd(GetParam(), gf_->gf_mul_table, c, got[0] + dstOff, src[0] + srcOff, len);
      ASSERT_EQ(0, memcmp(want[0], got[0], sizeof want[0])) << "multiply-add";

      // The second source sits five bytes further along, so the two sources are misaligned with
      // each other.
      const uint8_t* srcp[2] = {src[0] + srcOff, src[1] + (srcOff + 5) % 64};
      // Three rows of two coefficients each, including one zero.
      const uint8_t coef[kRows * 2] = {c, 0x8E, 0, 0x1D, 0xFF, c};
      uint8_t* wantp[kRows];
      uint8_t* gotp[kRows];
      for (int r = 0; r < kRows; ++r) {
        wantp[r] = want[r] + dstOff;
        gotp[r] = got[r] + dstOff;
      }
      GfMulRows(kGfKernelScalar, gf_->gf_mul_table, coef, 2, srcp, 2, wantp, kRows, len);
      GfMulRows(GetParam(), gf_->gf_mul_table, coef, 2, srcp, 2, gotp, kRows, len);
      // Compares all three rows in full. Row 0 already holds the multiply-add result in both
      // arrays.
      ASSERT_EQ(0, memcmp(want, got, sizeof want)) << "rows";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GfKernelTest,
                         ::testing::Values(kGfKernelSsse3, kGfKernelAvx2, kGfKernelAvx512,
                                           kGfKernelGfniAvx2, kGfKernelGfniAvx512),
                         [](const ::testing::TestParamInfo<GfKernel>& info) {
                           // Kernel names may contain hyphens, which are not allowed in test
                           // names, so they become underscores.
                           std::string name = GfKernelName(info.param);
                           for (auto& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(GfKernelChoice, BestKernelIsSupported) {
  // Whatever kernel is chosen as best must run on this CPU, and the scalar kernel must always be
  // reported as supported.
  EXPECT_TRUE(GfKernelSupported(GfKernelBest()));
  EXPECT_TRUE(GfKernelSupported(kGfKernelScalar));
}

}  // namespace
