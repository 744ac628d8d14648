/*
 * Tests the Vandermonde FEC encoder through TestEncoder from the helper. It checks the redundancy
 * setting that setparam and getparam store, the error codes for null arguments and a missing
 * context, and vander_monde_encode. Group holds plain byte buffers for source and parity symbols
 * and FecSymbolSlot entries pointing into them. The encode tests check a known two-byte parity, a
 * stop at the first parity slot without data, and the codes returned for a bad set-up and a
 * missing first parity slot.
 */
#include "transport/ZQVanderEnc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZQVander_test_helper.h"

namespace {

TEST(VanderEncRedundancy, SettingsMapIntoTenToHundredPercent) {
  TestEncoder t;
  ASSERT_NE(nullptr, t.enc->pContext);
  for (int v = 0; v <= 255; ++v) {
    const uint8_t value = static_cast<uint8_t>(v);
    ASSERT_EQ(0, vandermondeenc_setparam(t.enc, &value));
    uint8_t got = 0;
    ASSERT_EQ(0, vandermondeenc_getparam(t.enc, 0, &got));
    // The expected mapping: below 10 reads back 30, above 100 reads back 100, anything else reads
    // back as set. For example, 5 gives 30, 50 gives 50 and 200 gives 100.
    const int want = v < 10 ? 30 : (v > 100 ? 100 : v);
    ASSERT_EQ(want, got) << v;
  }
}

TEST(VanderEncRedundancy, OnlyTypeZeroIsRead) {
  TestEncoder t;
  const uint8_t value = 40;
  ASSERT_EQ(0, vandermondeenc_setparam(t.enc, &value));
  uint8_t got = 7;
  // Type 1 still returns 0 but leaves the output byte at 7, untouched.
  EXPECT_EQ(0, vandermondeenc_getparam(t.enc, 1, &got));
  EXPECT_EQ(7, got);
}

TEST(VanderEncRedundancy, MissingArgumentsAndContextAreRefused) {
  TestEncoder t;
  uint8_t v = 50;
  EXPECT_EQ(-4005, vandermondeenc_setparam(t.enc, nullptr));
  EXPECT_EQ(-4005, vandermondeenc_getparam(t.enc, 0, nullptr));
  // A zero-initialised VanderEnc has no context. setparam refuses it with -4002, while getparam
  // returns -4005.
  VanderEnc bare{};
  EXPECT_EQ(-4002, vandermondeenc_setparam(&bare, &v));
  EXPECT_EQ(-4005, vandermondeenc_getparam(&bare, 0, &v));
}

// Sources and parity symbols in plain byte buffers.
struct Group {
  // Both slot arrays have kVanderMaxRows entries. Parity buffers are L + 16 bytes filled with
  // 0xEE, so any write past L shows. Parity slots start with length 2048, so a slot the encoder
  // never touched keeps that value.
  Group(int k, int m, int L) : media(kVanderMaxRows), parity(kVanderMaxRows) {
    src.assign(k, std::vector<uint8_t>(L));
    par.assign(m, std::vector<uint8_t>(L + 16, 0xEE));
    for (int i = 0; i < k; ++i) media[i] = FecSymbolSlot{src[i].data(), L, 1, nullptr};
    for (int j = 0; j < m; ++j) parity[j] = FecSymbolSlot{par[j].data(), 2048, 0, nullptr};
  }
  std::vector<std::vector<uint8_t>> src, par;
  std::vector<FecSymbolSlot> media, parity;
};

TEST(VanderEncEncode, FourSourcesGiveTheKnownParity) {
  TestEncoder t;
  Group g(4, 1, 2);
  const uint8_t bytes[4][2] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  for (int i = 0; i < 4; ++i) memcpy(g.src[i].data(), bytes[i], 2);
  VanderMondeCode* code = t.enc->pContext->pEncHdl;
  // k = 4 sources and a total of 5, so one parity symbol of L = 2 bytes.
  ASSERT_EQ(0, vander_monde_encode(4, t.enc, code, g.media.data(), g.parity.data(), 5, 2));
  EXPECT_EQ(0x45, g.par[0][0]);
  EXPECT_EQ(0x13, g.par[0][1]);
  EXPECT_EQ(0xEE, g.par[0][2]);  // nothing past L
  EXPECT_EQ(2, g.parity[0].length);
  EXPECT_EQ(2, code->symbolLen);
}

TEST(VanderEncEncode, StopsAtTheFirstParitySlotWithoutData) {
  TestEncoder t;
  Group g(8, 3, 10);
  // Slot 1 of three parity slots gets no buffer.
  g.parity[1].data = nullptr;
  VanderMondeCode* code = t.enc->pContext->pEncHdl;
  ASSERT_EQ(0, vander_monde_encode(8, t.enc, code, g.media.data(), g.parity.data(), 11, 10));
  EXPECT_EQ(10, g.parity[0].length);
  // Slot 2 after the empty slot keeps its 2048 length and its 0xEE fill, so encoding stopped at
  // slot 1 while slot 0 was written.
  EXPECT_EQ(2048, g.parity[2].length);
  EXPECT_EQ(0xEE, g.par[2][0]);
}

TEST(VanderEncEncode, ReportsSetUpFailureAndMissingFirstParity) {
  TestEncoder t;
  Group g(4, 2, 10);
  VanderMondeCode* code = t.enc->pContext->pEncHdl;
  // With these k and total pairs the encoder returns 2. A null first parity slot returns 3
  // instead.
  EXPECT_EQ(2, vander_monde_encode(4, t.enc, code, g.media.data(), g.parity.data(), 4, 10));
  EXPECT_EQ(2, vander_monde_encode(77, t.enc, code, g.media.data(), g.parity.data(), 80, 10));
  g.parity[0].data = nullptr;
  EXPECT_EQ(3, vander_monde_encode(4, t.enc, code, g.media.data(), g.parity.data(), 6, 10));
}

}  // namespace
