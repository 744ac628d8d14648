#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/fec/ZQVander_test_helper.h"

namespace {

constexpr int kThreads = 6;
constexpr int kPasses = 2;
constexpr int kBufBytes = 2048;

struct Size {
  int k, m;
};

// One group with its sources (zero-padded to L in 2048-byte buffers) and the
// parity that the plain table products of freshly computed rows give.
struct Expected {
  int k, m, L;
  std::vector<std::vector<uint8_t>> sources;
  std::vector<std::vector<uint8_t>> parity;
};

Expected MakeExpected(GfTables* gf, std::mt19937& rng, Size size) {
  Expected e{size.k, size.m, 1 + static_cast<int>(rng() % 1200), {}, {}};
  for (int i = 0; i < e.k; ++i) {
    std::vector<uint8_t> b(kBufBytes, 0);
    for (int x = 0; x < e.L; ++x) b[x] = static_cast<uint8_t>(rng());
    e.sources.push_back(b);
  }
  std::vector<uint8_t> rows(e.m * e.k);
  EXPECT_EQ(0, vander_monde_compute_parity_rows(gf, e.k, e.k + e.m, rows.data()));
  for (int j = 0; j < e.m; ++j) {
    std::vector<uint8_t> p(e.L, 0);
    for (int i = 0; i < e.k; ++i)
      for (int x = 0; x < e.L; ++x) p[x] ^= gf->gf_mul_table[rows[j * e.k + i]][e.sources[i][x]];
    e.parity.push_back(p);
  }
  return e;
}

// Encodes the group with the thread's own encoder, checks the parity, then
// loses min(k, m) sources and rebuilds them with the thread's own decoder.
// Returns what went wrong, or an empty string.
std::string EncodeAndRebuild(const Expected& e, TestEncoder& enc, TestDecoder& dec,
                             std::mt19937& rng) {
  std::vector<std::vector<uint8_t>> media = e.sources;
  std::vector<std::vector<uint8_t>> parity(e.m, std::vector<uint8_t>(kBufBytes, 0));
  std::vector<FecSymbolSlot> mediaSlots(kVanderMaxRows), paritySlots(kVanderMaxRows);
  for (int i = 0; i < e.k; ++i) mediaSlots[i] = {media[i].data(), e.L, 1, nullptr};
  for (int j = 0; j < e.m; ++j) paritySlots[j] = {parity[j].data(), kBufBytes, 1, nullptr};
  const std::string where = " k " + std::to_string(e.k) + " m " + std::to_string(e.m);
  if (vander_monde_encode(e.k, enc.enc, enc.enc->pContext->pEncHdl, mediaSlots.data(),
                          paritySlots.data(), e.k + e.m, e.L) != 0)
    return "encode failed" + where;
  for (int j = 0; j < e.m; ++j)
    if (memcmp(parity[j].data(), e.parity[j].data(), static_cast<size_t>(e.L)) != 0)
      return "parity " + std::to_string(j) + " differs" + where;

  std::vector<int> order(e.k);
  for (int i = 0; i < e.k; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int x = 0; x < std::min(e.k, e.m); ++x) {
    mediaSlots[order[x]].present = 0;
    std::fill(media[order[x]].begin(), media[order[x]].end(), 0xAB);
  }
  const VanderDecParams p{e.k, e.m, e.L};
  if (vandermonde_decode(dec.dec, mediaSlots.data(), paritySlots.data(), &p) != 0)
    return "decode failed" + where;
  for (int i = 0; i < e.k; ++i)
    if (memcmp(media[i].data(), e.sources[i].data(), static_cast<size_t>(e.L)) != 0)
      return "source " + std::to_string(i) + " not rebuilt" + where;
  return "";
}

// Channels on their own threads encode and decode groups whose sizes have no
// precomputed rows, each with its own instances and row caches, all at once;
// neighbouring threads share some sizes so that the same entry is computed
// concurrently in different instances.
TEST(VanderThreads, InstancesOnSeveralThreadsEncodeAndRebuildUnlistedSizesAlike) {
  std::unique_ptr<GfTables> gf = MakeFieldTables();
  std::vector<std::vector<Expected>> work(kThreads);
  std::mt19937 rng(77);
  for (int t = 0; t < kThreads; ++t) {
    const Size sizes[] = {{29 + t, 9},       {37 + t, 11 + t}, {45 + 2 * t, 14},
                          {61 - t, 18},      {9 + t, 3},       {76 - t, 23},
                          {4 + t % 2, 7 + t}, {53, 16}};
    for (const Size& s : sizes) work[t].push_back(MakeExpected(gf.get(), rng, s));
  }

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TestEncoder enc;
      TestDecoder dec;
      std::mt19937 local(static_cast<unsigned>(t));
      for (int pass = 0; pass < kPasses && failures[t].empty(); ++pass)
        for (const Expected& e : work[t]) {
          failures[t] = EncodeAndRebuild(e, enc, dec, local);
          if (!failures[t].empty()) break;
        }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
}

}  // namespace
