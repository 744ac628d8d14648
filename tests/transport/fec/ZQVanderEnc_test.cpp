/*
 * Checks the erasure-code encoder from the outside, in three groups of tests. The first group
 * covers the redundancy setting: how each value is stored, when a warning is logged and which
 * calls are refused. The second calls the low-level vander_monde_encode on caller-owned parity
 * slots, checking known parity bytes and how it stops. The third drives vandermonde_encode, which
 * takes its own parity buffers at a data offset, and checks parity counts, the generator-row
 * products and its refusals. TestEncoder gives every test a fresh created instance, and Group lays
 * sources and parities out as FecSymbolSlot arrays of kVanderMaxRows entries.
 */
#include "transport/fec/ZQVanderEnc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/fec/ZQVander_test_helper.h"

namespace {

// Every byte value is written and read back; want encodes the stored mapping, e.g. 5 reads back
// 30, 50 stays 50 and 200 is clamped to 100.
TEST(VanderEncRedundancy, SettingsMapIntoTenToHundredPercent) {
  TestEncoder t;
  ASSERT_NE(nullptr, t.enc->pContext);
  for (int v = 0; v <= 255; ++v) {
    const uint8_t value = static_cast<uint8_t>(v);
    ASSERT_EQ(0, vandermondeenc_setparam(t.enc, &value));
    uint8_t got = 0;
    ASSERT_EQ(0, vandermondeenc_getparam(t.enc, 0, &got));
    const int want = v < 10 ? 30 : (v > 100 ? 100 : v);
    ASSERT_EQ(want, got) << v;
  }
}

// Counts the queued log records per call, so 100 writes none and 101 exactly one.
TEST(VanderEncRedundancy, OnlySettingsAboveHundredWriteAWarning) {
  TestEncoder t;
  for (int v = 0; v <= 255; ++v) {
    const uint8_t value = static_cast<uint8_t>(v);
    EXPECT_EQ(v > 100 ? 1 : 0, LogLinesWrittenBy([&] {
      EXPECT_EQ(0, vandermondeenc_setparam(t.enc, &value));
    })) << v;
  }
}

// getparam with a type other than 0 still returns 0 but leaves the output byte at its prior value
// 7.
TEST(VanderEncRedundancy, OnlyTypeZeroIsRead) {
  TestEncoder t;
  const uint8_t value = 40;
  ASSERT_EQ(0, vandermondeenc_setparam(t.enc, &value));
  uint8_t got = 7;
  EXPECT_EQ(0, vandermondeenc_getparam(t.enc, 1, &got));
  EXPECT_EQ(7, got);
}

// A zero-initialized VanderEnc has no context; setparam reports -4002 for it while getparam
// reports -4005, the same code as a null output pointer.
TEST(VanderEncRedundancy, MissingArgumentsAndContextAreRefused) {
  TestEncoder t;
  uint8_t v = 50;
  EXPECT_EQ(-4005, vandermondeenc_setparam(t.enc, nullptr));
  EXPECT_EQ(-4005, vandermondeenc_getparam(t.enc, 0, nullptr));
  VanderEnc bare{};
  EXPECT_EQ(-4002, vandermondeenc_setparam(&bare, &v));
  EXPECT_EQ(-4005, vandermondeenc_getparam(&bare, 0, &v));
}

// Sources and parity symbols in plain byte buffers.
struct Group {
  // Parity buffers are L + 16 bytes of 0xEE, so any byte written past L shows up; parity slots
  // start with length 2048 to check that encoding overwrites it with L.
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
  // Arguments are k = 4, n = k + m = 5 and L = 2, so exactly one parity slot is filled and its
  // length becomes 2.
  ASSERT_EQ(0, vander_monde_encode(4, t.enc, code, g.media.data(), g.parity.data(), 5, 2));
  EXPECT_EQ(0x45, g.par[0][0]);
  EXPECT_EQ(0x13, g.par[0][1]);
  EXPECT_EQ(0xEE, g.par[0][2]);  // nothing past L
  EXPECT_EQ(2, g.parity[0].length);
  EXPECT_EQ(2, code->symbolLen);
}

// With slot 1 lacking data, slot 0 is encoded and slot 2 is left as built, still 2048 long and
// 0xEE.
TEST(VanderEncEncode, StopsAtTheFirstParitySlotWithoutData) {
  TestEncoder t;
  Group g(8, 3, 10);
  g.parity[1].data = nullptr;
  VanderMondeCode* code = t.enc->pContext->pEncHdl;
  ASSERT_EQ(0, vander_monde_encode(8, t.enc, code, g.media.data(), g.parity.data(), 11, 10));
  EXPECT_EQ(10, g.parity[0].length);
  EXPECT_EQ(2048, g.parity[2].length);
  EXPECT_EQ(0xEE, g.par[2][0]);
}

TEST(VanderEncEncode, ReportsSetUpFailureAndMissingFirstParity) {
  TestEncoder t;
  Group g(4, 2, 10);
  VanderMondeCode* code = t.enc->pContext->pEncHdl;
  // n equal to k (no parity) and k = 77 both give 2; a null first parity slot with n = 6 gives 3.
  EXPECT_EQ(2, vander_monde_encode(4, t.enc, code, g.media.data(), g.parity.data(), 4, 10));
  EXPECT_EQ(2, vander_monde_encode(77, t.enc, code, g.media.data(), g.parity.data(), 80, 10));
  g.parity[0].data = nullptr;
  EXPECT_EQ(3, vander_monde_encode(4, t.enc, code, g.media.data(), g.parity.data(), 6, 10));
}

// Runs vandermonde_encode on k sources of L bytes at redundancy r and frees
// the parity buffers it took.
class VanderEncodeTest : public ::testing::Test {
 protected:
  // Source i is filled with byte i + 1; the last params field, 7, becomes the offset of parity
  // data inside each allocated buffer, as the checks against buffer->data + 7 show.
  int Encode(int k, int r, int L, VanderEncParams* p) {
    const uint8_t value = static_cast<uint8_t>(r);
    EXPECT_EQ(0, vandermondeenc_setparam(t_.enc, &value));
    Group g(k, 0, L);
    for (int i = 0; i < k; ++i) memset(g.src[i].data(), i + 1, L);
    *p = VanderEncParams{static_cast<uint16_t>(k), static_cast<uint16_t>(L), 0, 0, 0, 7};
    const int rc = vandermonde_encode(p, t_.enc, g.media.data(), parity_);
    return rc;
  }
  // vandermonde_encode allocates the parity buffers into parity_, so the fixture frees them;
  // zeroed slots free a null pointer.
  void TearDown() override {
    for (auto& slot : parity_) free(slot.buffer);
  }
  TestEncoder t_;
  FecSymbolSlot parity_[kVanderMaxRows] = {};
};

// The rows expect m = k*r/100 rounded half up and at least 1: 10 at 25 is 2.5 and gives 3, 22 at
// 30 is 6.6 and gives 7, while 4 at 10 is 0.4 and still gives 1.
TEST_F(VanderEncodeTest, ParityCountFollowsTheRedundancyRoundingHalfUp) {
  const struct {
    const char* name;
    int k, r, m;
  } rows[] = {
      {"8 at 30", 8, 30, 2},    {"10 at 25 rounds 2.5 up", 10, 25, 3}, {"22 at 30", 22, 30, 7},
      {"8 at 50", 8, 50, 4},    {"76 at 100", 76, 100, 76},           {"k*r below 50", 4, 10, 1},
      {"one source", 1, 10, 1}, {"4 at 30", 4, 30, 1},                {"3 at 17", 3, 17, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VanderEncParams p;
    ASSERT_EQ(0, Encode(row.k, row.r, 100, &p));
    EXPECT_EQ(row.m, p.m);
    EXPECT_EQ(100, p.L1);
    EXPECT_EQ(100, p.L2);
    for (int j = 0; j < row.m; ++j) {
      ASSERT_NE(nullptr, parity_[j].buffer);
      EXPECT_EQ(parity_[j].buffer->data + 7, parity_[j].data);
      EXPECT_EQ(100, parity_[j].length);
    }
    // The slot after the last parity must stay untouched, which only holds because the loop below
    // clears every slot between rows.
    if (row.m < kVanderMaxRows) {
      EXPECT_EQ(nullptr, parity_[row.m].buffer);
    }
    for (auto& slot : parity_) {
      free(slot.buffer);
      slot = FecSymbolSlot{};
    }
  }
}

// Since every source byte is constant, both parity bytes equal the XOR over i of the field product
// of the row coefficient and i + 1.
TEST_F(VanderEncodeTest, ParityMatchesTheGeneratorRows) {
  VanderEncParams p;
  ASSERT_EQ(0, Encode(4, 50, 2, &p));
  ASSERT_EQ(2, p.m);
  // Sources are all-ones, all-twos, ...: parity j byte = XOR of row j times i + 1.
  const uint8_t* row0 = t_.enc->pContext->pEncHdl->matrix + 16;
  uint8_t want = 0;
  for (int i = 0; i < 4; ++i) want ^= t_.enc->gf.gf_mul_table[row0[i]][i + 1];
  EXPECT_EQ(want, parity_[0].data[0]);
  EXPECT_EQ(want, parity_[0].data[1]);
}

// Each refused call must leave parity_ without buffers, checked at the end; redundancy is set only
// after the -4008 case so the later checks reach the handle and size validation.
TEST_F(VanderEncodeTest, RefusesWhatItCannotEncode) {
  VanderEncParams p{4, 10, 0, 0, 0, 7};
  FecSymbolSlot media[kVanderMaxRows] = {};
  EXPECT_EQ(-4005, vandermonde_encode(nullptr, t_.enc, media, parity_));
  EXPECT_EQ(-4005, vandermonde_encode(&p, t_.enc, nullptr, parity_));
  EXPECT_EQ(-4005, vandermonde_encode(&p, t_.enc, media, nullptr));
  EXPECT_EQ(-4008, vandermonde_encode(&p, t_.enc, media, parity_));  // redundancy never set
  VanderEnc bare{};
  EXPECT_EQ(-4005, vandermonde_encode(&p, &bare, media, parity_));
  const uint8_t r = 30;
  ASSERT_EQ(0, vandermondeenc_setparam(t_.enc, &r));
  VanderMondeCode* handle = t_.enc->pContext->pEncHdl;
  t_.enc->pContext->pEncHdl = nullptr;
  EXPECT_EQ(-4003, vandermonde_encode(&p, t_.enc, media, parity_));
  t_.enc->pContext->pEncHdl = handle;
  const struct {
    const char* name;
    uint16_t k, L;
  } hostile[] = {{"no sources", 0, 10}, {"77 sources", 77, 10}, {"symbol past the buffer", 4, 2042}};
  for (const auto& h : hostile) {
    p = VanderEncParams{h.k, h.L, 0, 0, 0, 7};
    EXPECT_EQ(-4005, vandermonde_encode(&p, t_.enc, media, parity_)) << h.name;
  }
  for (const auto& slot : parity_) EXPECT_EQ(nullptr, slot.buffer);
}

// GetFecPacketBuf gives a 2048-byte zeroed buffer with no pool and no Release function, so the
// caller frees it with free().
TEST(VanderEncBuffer, ParityBufferIsAZeroedLooseBuffer) {
  T_PacketBuffer* buf = GetFecPacketBuf();
  ASSERT_NE(nullptr, buf);
  EXPECT_EQ(2048, buf->nCapacity);
  EXPECT_EQ(nullptr, buf->pPool);
  EXPECT_EQ(nullptr, buf->Release);
  EXPECT_EQ(0, buf->nRefCount);
  EXPECT_EQ(0, buf->nDataLen);
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(0, buf->data[i]);
  free(buf);
}

}  // namespace
