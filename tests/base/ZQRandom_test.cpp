/*
 * Checks the library's random generator against Model, a separate reimplementation, for every
 * state size, for the default state, for switching between caller-owned state arrays, and for a
 * refused or damaged array. The generator's current state is global. Tests that install an array
 * of their own hand the previous one back through ZQ_SetRandomState when they end, so the next
 * test still finds the default state.
 */
#include "base/ZQRandom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An independent model of the generator: the whole output history as a
// sequence x[n] = x[n - degree] + x[n - separation], seeded by the linear
// congruential fill and started `separation` words into it.
class Model {
 public:
  Model(int type, uint32_t seed) {
    static const int kDegree[5] = {0, 7, 15, 31, 63};
    static const int kSeparation[5] = {0, 3, 1, 3, 1};
    m_degree = kDegree[type];
    m_separation = kSeparation[type];
    if (m_degree == 0) {
      m_word = seed;
      return;
    }
    std::vector<uint32_t> fill(static_cast<size_t>(m_degree));
    fill[0] = seed;
    // The fill uses the linear congruential step with 32-bit wraparound. This differs from next()
    // for type 0, which also masks the result to 31 bits.
    for (int i = 1; i < m_degree; ++i) fill[i] = 1103515245u * fill[i - 1] + 12345u;
    // The fill is rotated left by the separation: for degree 7 and separation 3, the history
    // begins with fill[3..6] and then fill[0..2].
    m_x.assign(fill.begin() + m_separation, fill.end());
    m_x.insert(m_x.end(), fill.begin(), fill.begin() + m_separation);
    // The first 10 × degree outputs are discarded, which is 310 for type 3.
    for (int i = 0; i < 10 * m_degree; ++i) next();
  }

  uint32_t next() {
    if (m_degree == 0) {
      m_word = (1103515245u * m_word + 12345u) & 0x7FFFFFFFu;
      return m_word;
    }
    const size_t n = m_x.size();
    m_x.push_back(m_x[n - static_cast<size_t>(m_degree)] + m_x[n - static_cast<size_t>(m_separation)]);
    // The sum wraps modulo 2^32 and the shift drops the low bit, so each draw lies between 0 and
    // 2^31 - 1.
    return m_x.back() >> 1;
  }

 private:
  int m_degree = 0;
  int m_separation = 0;
  uint32_t m_word = 0;
  std::vector<uint32_t> m_x;
};

struct TypeCase {
  const char* name;
  int type;
  size_t bytes;  // an array size that selects the type
};

class ZQRandomTypeTest : public ::testing::TestWithParam<TypeCase> {
 protected:
  void TearDown() override {
    if (m_previous != nullptr) ZQ_SetRandomState(m_previous);
  }
  uint32_t* m_previous = nullptr;
  std::vector<uint32_t> m_state;  // outlives the switch back in TearDown
};

TEST_P(ZQRandomTypeTest, SeededRunsMatchTheModel) {
  const TypeCase& c = GetParam();
  // The extra word covers the 31-byte case, where 31 / 4 gives only 7 words.
  m_state.assign(c.bytes / 4 + 1, 0xDEADBEEFu);
  // The array that was active before is saved for TearDown to restore.
  m_previous = ZQ_InitRandomState(12345u, m_state.data(), c.bytes);
  ASSERT_NE(m_previous, nullptr);
  EXPECT_EQ(m_state[0], c.type == 0 ? 0u : static_cast<uint32_t>(c.type));  // rear back at 0

  for (uint32_t seed : {12345u, 1u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    ZQ_SeedRandom(seed);
    Model model(c.type, seed);
    for (int i = 0; i < 500; ++i) {
      const int32_t got = ZQ_Random();
      ASSERT_EQ(static_cast<uint32_t>(got), model.next()) << "draw " << i;
      ASSERT_GE(got, 0);
    }
    const uint32_t r1 = model.next();
    const uint32_t r2 = model.next();
    // ZQ_Random32 takes bits 8 to 23 of two successive raw draws, with the first draw as the high
    // half: for r1 = 0x12345678 the high half is 0x3456.
    EXPECT_EQ(ZQ_Random32(), (((r1 >> 8) & 0xFFFFu) << 16) | ((r2 >> 8) & 0xFFFFu));
  }
}

// Per these cases, 8 and 31 bytes give type 0, 32 gives type 1, 64 gives type 2, 128 gives type 3,
// and both 256 and 1024 give type 4.
INSTANTIATE_TEST_SUITE_P(
    Types, ZQRandomTypeTest,
    ::testing::Values(TypeCase{"Type0", 0, 8}, TypeCase{"Type0Largest", 0, 31},
                      TypeCase{"Type1", 1, 32}, TypeCase{"Type2", 2, 64},
                      TypeCase{"Type3", 3, 128}, TypeCase{"Type4", 4, 256},
                      TypeCase{"Type4Large", 4, 1024}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

// This relies on the default state being in use, which the other tests restore after themselves.
TEST(ZQRandomTest, TheDefaultGeneratorIsTypeThreeAndRepeatsAfterReseeding) {
  ZQ_SeedRandom(777u);
  Model model(3, 777u);
  std::vector<int32_t> first;
  for (int i = 0; i < 100; ++i) {
    first.push_back(ZQ_Random());
    EXPECT_EQ(static_cast<uint32_t>(first.back()), model.next());
  }
  ZQ_SeedRandom(777u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ZQ_Random(), first[static_cast<size_t>(i)]);
}

TEST(ZQRandomTest, SwitchingArraysResumesEachSequenceWhereItStopped) {
  std::vector<uint32_t> a(32), b(64);
  uint32_t* original = ZQ_InitRandomState(1u, a.data(), a.size() * 4);
  Model modelA(3, 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<uint32_t>(ZQ_Random()), modelA.next());

  EXPECT_EQ(ZQ_InitRandomState(2u, b.data(), b.size() * 4), a.data());
  // Per these tests, the first word holds type + 5 × rear, and the rear moves one word per draw:
  // type 3 after five draws gives 3 + 25 = 28.
  EXPECT_EQ(a[0], 3u + 5u * 5u);  // type 3, rear moved five words
  Model modelB(4, 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(static_cast<uint32_t>(ZQ_Random()), modelB.next());

  // Each switch returns the array that was active, and each model's draws continue exactly where
  // they stopped.
  EXPECT_EQ(ZQ_SetRandomState(a.data()), b.data());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(static_cast<uint32_t>(ZQ_Random()), modelA.next());
  EXPECT_EQ(ZQ_SetRandomState(b.data()), a.data());
  for (int i = 0; i < 70; ++i) EXPECT_EQ(static_cast<uint32_t>(ZQ_Random()), modelB.next());

  ZQ_SetRandomState(original);
}

TEST(ZQRandomTest, ATooSmallArrayIsRefusedAndTheGeneratorCarriesOn) {
  std::vector<uint32_t> a(32);
  uint32_t* original = ZQ_InitRandomState(9u, a.data(), a.size() * 4);
  Model model(3, 9u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint32_t>(ZQ_Random()), model.next());
  uint32_t tiny[2] = {0xAAAAAAAAu, 0xBBBBBBBBu};
  EXPECT_EQ(ZQ_InitRandomState(5u, tiny, 7), nullptr);
  EXPECT_EQ(tiny[0], 0xAAAAAAAAu);
  // The refused call still saved the current array's position after four draws, giving 3 + 20 =
  // 23.
  EXPECT_EQ(a[0], 3u + 5u * 4u);  // only the array in use got its bookkeeping word
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<uint32_t>(ZQ_Random()), model.next());
  ZQ_SetRandomState(original);
}

TEST(ZQRandomTest, ADamagedBookkeepingWordKeepsDrawsInsideTheArray) {
  std::vector<uint32_t> a(32);
  uint32_t* original = ZQ_InitRandomState(3u, a.data(), a.size() * 4);
  // The words tried are every bit set, a rear of 1000 in a 31-word table, and only the top bit
  // set. Each run must still give 200 nonnegative draws.
  for (uint32_t word : {0xFFFFFFFFu, 3u + 5u * 1000u, 0x80000000u}) {
    SCOPED_TRACE(word);
    ZQ_InitRandomState(3u, a.data(), a.size() * 4);
    a[0] = word;
    ZQ_SetRandomState(a.data());
    for (int i = 0; i < 200; ++i) EXPECT_GE(ZQ_Random(), 0);
  }
  ZQ_SetRandomState(original);
}

}  // namespace
