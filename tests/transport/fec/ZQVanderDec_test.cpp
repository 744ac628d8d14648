/*
 * Checks vandermonde_decode on groups encoded by vander_monde_encode. Group makes k random media
 * symbols, some shorter than L, and encodes m parity symbols with the encoder's handle. A test
 * then marks symbols lost, which fills their buffers with junk, and decodes. MediaRebuilt compares
 * the first L bytes of each symbol with the zero-padded original. Other tests cover every loss
 * pattern of a small group, group sizes that change from group to group, and the error codes for
 * too many losses, bad sizes and missing arguments.
 */
#include "transport/fec/ZQVanderDec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "transport/fec/ZQVander_test_helper.h"

namespace {

constexpr uint8_t kJunk = 0xAB;
constexpr int kBufBytes = 2048;

// One group as the FEC decoder holds it: every symbol in its own 2048-byte
// buffer; the originals are kept zero-padded to L for comparison.
class Group {
 public:
  Group(std::mt19937& rng, int k, int m, int L, TestEncoder& t)
      : k_(k), m_(m), L_(L), media_(kVanderMaxRows), parity_(kVanderMaxRows) {
    for (int i = 0; i < k; ++i) {
      // Short symbols: the source counts as zero-padded to L.
      const int len = (rng() % 4 == 0) ? static_cast<int>(rng() % (L + 1)) : L;
      std::vector<uint8_t> b(kBufBytes, 0);
      for (int x = 0; x < len; ++x) b[x] = static_cast<uint8_t>(rng());
      original_.push_back(b);
      lengths_.push_back(len);
    }
    // mediaBufs_ is the copy the decoder works on, while original_ is never touched again.
    mediaBufs_ = original_;
    parityBufs_.assign(m, std::vector<uint8_t>(kBufBytes, 0));
    // Media slots carry their own length, while parity slots carry the full buffer size. Both
    // start present.
    for (int i = 0; i < k; ++i) media_[i] = {mediaBufs_[i].data(), lengths_[i], 1, nullptr};
    for (int j = 0; j < m; ++j) parity_[j] = {parityBufs_[j].data(), kBufBytes, 1, nullptr};
    VanderMondeCode* code = t.enc->pContext->pEncHdl;
    EXPECT_EQ(0, vander_monde_encode(k, t.enc, code, media_.data(), parity_.data(), k + m, L));
  }

  // Loses media symbol i: its buffer is junk, as a fresh buffer would be.
  void LoseMedia(int i) {
    media_[i].present = 0;
    // A lost slot has length 0, and its buffer is junk rather than zeros.
    media_[i].length = 0;
    std::fill(mediaBufs_[i].begin(), mediaBufs_[i].end(), kJunk);
  }
  void LoseParity(int j) {
    parity_[j].present = 0;
    std::fill(parityBufs_[j].begin(), parityBufs_[j].end(), kJunk);
  }
  // Fills the bytes of a present short symbol past its length with junk, as a
  // reused buffer would hold.
  void DirtyTails() {
    for (int i = 0; i < k_; ++i)
      if (media_[i].present)
        std::fill(mediaBufs_[i].begin() + lengths_[i], mediaBufs_[i].end(), kJunk);
  }

  int Decode(VanderDec* dec) {
    const VanderDecParams p{k_, m_, L_};
    return vandermonde_decode(dec, media_.data(), parity_.data(), &p);
  }

  bool MediaRebuilt(int i) const {
    return memcmp(mediaBufs_[i].data(), original_[i].data(), static_cast<size_t>(L_)) == 0;
  }
  bool MediaUntouched(int i) const {
    // The whole buffer still being junk shows the decoder wrote nothing into the slot.
    return std::all_of(mediaBufs_[i].begin(), mediaBufs_[i].end(),
                       [](uint8_t b) { return b == kJunk; });
  }
  FecSymbolSlot* media() { return media_.data(); }
  FecSymbolSlot* parity() { return parity_.data(); }

 private:
  int k_, m_, L_;
  std::vector<std::vector<uint8_t>> original_, mediaBufs_, parityBufs_;
  std::vector<int> lengths_;
  std::vector<FecSymbolSlot> media_, parity_;
};

class VanderDecTest : public ::testing::Test {
 protected:
  TestEncoder enc_;
  TestDecoder dec_;
  std::mt19937 rng_{2024};
};

TEST_F(VanderDecTest, RebuildsEveryLostSourceForAnyLossTheParityCovers) {
  for (int round = 0; round < 300; ++round) {
    // k runs from 1 to 76, m from 1 to k, and L from 0 to 1499.
    const int k = 1 + static_cast<int>(rng_() % kVanderMaxRows);
    const int m = 1 + static_cast<int>(rng_() % k);
    const int L = static_cast<int>(rng_() % 1500);
    Group g(rng_, k, m, L, enc_);
    // Lose e of the k + m symbols, sources and parity mixed.
    const int e = static_cast<int>(rng_() % (m + 1));
    std::vector<int> order(k + m);
    for (int i = 0; i < k + m; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng_);
    std::vector<int> lost;
    for (int x = 0; x < e; ++x) {
      if (order[x] < k) {
        g.LoseMedia(order[x]);
        lost.push_back(order[x]);
      } else {
        g.LoseParity(order[x] - k);
      }
    }
    g.DirtyTails();
    SCOPED_TRACE(testing::Message() << "k " << k << " m " << m << " L " << L << " lost " << e);
    ASSERT_EQ(0, g.Decode(dec_.dec));
    for (int i = 0; i < k; ++i) ASSERT_TRUE(g.MediaRebuilt(i)) << "source " << i;
  }
}

TEST_F(VanderDecTest, RebuildsEveryLossPatternOfASmallGroup) {
  const int k = 4, m = 3, L = 33;
  // Of the 128 subsets of 7 symbols, those with at most 3 losses are tried: 1 + 7 + 21 + 35 = 64
  // patterns.
  for (int mask = 0; mask < (1 << (k + m)); ++mask) {
    if (__builtin_popcount(mask) > m) continue;
    Group g(rng_, k, m, L, enc_);
    for (int x = 0; x < k + m; ++x)
      if (mask & (1 << x)) x < k ? g.LoseMedia(x) : g.LoseParity(x - k);
    ASSERT_EQ(0, g.Decode(dec_.dec)) << mask;
    for (int i = 0; i < k; ++i) ASSERT_TRUE(g.MediaRebuilt(i)) << mask << " source " << i;
  }
}

// A video stream's group size changes with every frame: encoder and decoder
// switch between sizes without precomputed rows and come back to each one,
// the second time from their row caches. Every group loses as many sources
// as it has parity symbols.
TEST_F(VanderDecTest, RebuildsGroupsWhoseSizeChangesFromGroupToGroup) {
  const struct {
    int k, m;
  } sizes[] = {{29, 9}, {37, 11}, {45, 14}, {53, 16}, {61, 18}, {9, 3}, {76, 23},
               {50, 15}, {33, 10}, {4, 7},  {64, 64}, {29, 29}, {76, 76}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << " k " << size.k << " m " << size.m);
      const int L = 1 + static_cast<int>(rng_() % 1400);
      Group g(rng_, size.k, size.m, L, enc_);
      std::vector<int> order(size.k);
      for (int i = 0; i < size.k; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng_);
      // Loses min(k, m) sources. For {4, 7} that is all 4 sources.
      const int lost = std::min(size.k, size.m);
      for (int x = 0; x < lost; ++x) g.LoseMedia(order[x]);
      ASSERT_EQ(0, g.Decode(dec_.dec));
      for (int i = 0; i < size.k; ++i) ASSERT_TRUE(g.MediaRebuilt(i)) << "source " << i;
    }
  }
}

TEST_F(VanderDecTest, ParityCountAboveTheGroupSizeDecodes) {
  // A listed size with m > k has no precomputed rows.
  const int k = 4, m = 6, L = 100;
  Group g(rng_, k, m, L, enc_);
  // All four sources plus one parity symbol make five losses, which the six parity symbols cover.
  for (int i = 0; i < k; ++i) g.LoseMedia(i);
  g.LoseParity(0);
  ASSERT_EQ(0, g.Decode(dec_.dec));
  for (int i = 0; i < k; ++i) EXPECT_TRUE(g.MediaRebuilt(i));
}

TEST_F(VanderDecTest, TooManyLossesFailAndLeaveTheMissingSlotsAlone) {
  const struct {
    const char* name;
    std::vector<int> media, parity;
  } rows[] = {
      {"more sources lost than parity", {0, 1, 2}, {}},
      {"parity lost too", {3, 5}, {0}},
      {"every parity lost", {7}, {0, 1}},
      {"last source past the parity", {0, 9}, {1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row loses three symbols from a group with only two parity symbols, so decoding must
    // return -3000 and write nothing into the lost slots.
    Group g(rng_, 10, 2, 64, enc_);
    for (int i : r.media) g.LoseMedia(i);
    for (int j : r.parity) g.LoseParity(j);
    EXPECT_EQ(-3000, g.Decode(dec_.dec));
    for (int i : r.media) EXPECT_TRUE(g.MediaUntouched(i)) << i;
  }
}

TEST_F(VanderDecTest, ParitySlotsBeyondTheGroupAreNeverRead) {
  Group g(rng_, 6, 2, 20, enc_);
  g.LoseMedia(0);
  g.LoseMedia(1);
  g.LoseMedia(2);
  // A stale parity symbol in slot 2 does not belong to a group with m = 2.
  std::vector<uint8_t> stale(kBufBytes, 1);
  // Three sources are lost but m is 2, so decoding fails only if slot 2 is ignored.
  g.parity()[2] = {stale.data(), 20, 1, nullptr};
  EXPECT_EQ(-3000, g.Decode(dec_.dec));
  EXPECT_TRUE(g.MediaUntouched(2));
}

TEST_F(VanderDecTest, HostileGroupSizesAreRefused) {
  Group g(rng_, 8, 2, 16, enc_);
  const struct {
    const char* name;
    int k, m, L;
  } rows[] = {
      {"k zero", 0, 2, 16},       {"k negative", -5, 2, 16},   {"k above 76", 77, 2, 16},
      {"m zero", 8, 0, 16},       {"m above 76", 8, 77, 16},   {"L negative", 8, 2, -1},
      {"L beyond a buffer", 8, 2, kBufBytes + 1},
  };
  for (const auto& r : rows) {
    const VanderDecParams p{r.k, r.m, r.L};
    EXPECT_EQ(-3000, vandermonde_decode(dec_.dec, g.media(), g.parity(), &p)) << r.name;
  }
}

TEST_F(VanderDecTest, MissingArgumentsContextAndHandleAreReported) {
  Group g(rng_, 4, 1, 8, enc_);
  const VanderDecParams p{4, 1, 8};
  // A null argument pointer gives -3005, a zeroed decoder gives -3002, and a missing decode handle
  // gives -3003.
  EXPECT_EQ(-3005, vandermonde_decode(dec_.dec, nullptr, g.parity(), &p));
  EXPECT_EQ(-3005, vandermonde_decode(dec_.dec, g.media(), nullptr, &p));
  EXPECT_EQ(-3005, vandermonde_decode(dec_.dec, g.media(), g.parity(), nullptr));
  VanderDec bare{};
  EXPECT_EQ(-3002, vandermonde_decode(&bare, g.media(), g.parity(), &p));
  VanderMondeCode* handle = dec_.dec->pContext->pDecHdl;
  dec_.dec->pContext->pDecHdl = nullptr;
  EXPECT_EQ(-3003, vandermonde_decode(dec_.dec, g.media(), g.parity(), &p));
  // The handle is put back so that the fixture's teardown finds it.
  dec_.dec->pContext->pDecHdl = handle;
  int v = 0;
  EXPECT_EQ(-3005, vandermondedec_setparam(dec_.dec, nullptr));
  // setparam and getparam accept any non-null pointer.
  EXPECT_EQ(0, vandermondedec_setparam(dec_.dec, &v));
  EXPECT_EQ(-3005, vandermondedec_getparam(dec_.dec, nullptr));
  EXPECT_EQ(0, vandermondedec_getparam(dec_.dec, &v));
}

TEST_F(VanderDecTest, DecodingMatrixRefusesRowsOutsideTheGenerator) {
  VanderMondeCode* code = dec_.dec->pContext->pDecHdl;
  ASSERT_EQ(0, vander_monde_set_param(&dec_.dec->gf, code, 4, 6));
  // With (4, 6), valid generator rows are 0 to 5, so 6 and -1 are refused.
  const int32_t bad[4] = {0, 1, 2, 6};
  EXPECT_EQ(nullptr, build_decode_matrix(dec_.dec, code, bad, dec_.dec->pWork));
  const int32_t negative[4] = {0, -1, 2, 3};
  EXPECT_EQ(nullptr, build_decode_matrix(dec_.dec, code, negative, dec_.dec->pWork));
  // Mixing source rows 0 and 2 with parity rows 4 and 5 builds the matrix into the work area that
  // was passed in.
  const int32_t good[4] = {0, 4, 2, 5};
  EXPECT_EQ(dec_.dec->pWork, build_decode_matrix(dec_.dec, code, good, dec_.dec->pWork));
}

TEST_F(VanderDecTest, GaussInversionFailsOnAZeroPivot) {
  // The first pivot is zero, and the call returns 1.
  uint8_t singular[4] = {0, 1, 1, 0};
  EXPECT_EQ(1, vander_monde_gauss_invert(dec_.dec, singular, 2));
  uint8_t m[4] = {2, 0, 0, 3};
  // A diagonal matrix inverts to the reciprocals of its diagonal entries, with zeros left off the
  // diagonal.
  ASSERT_EQ(0, vander_monde_gauss_invert(dec_.dec, m, 2));
  EXPECT_EQ(dec_.dec->gf.inverse[2], m[0]);
  EXPECT_EQ(dec_.dec->gf.inverse[3], m[3]);
  EXPECT_EQ(0, m[1]);
  EXPECT_EQ(0, m[2]);
}

}  // namespace
