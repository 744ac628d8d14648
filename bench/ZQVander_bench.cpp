// Throughput of the Vandermonde erasure code: the scaled XOR of each kernel,
// encoding (the chosen kernel through vander_monde_encode, and every kernel
// over the same generator rows), decoding with the inversion, the matrix
// set-up of a group size without precomputed rows, and a stream of groups
// whose size changes from group to group, as the video encoder's does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "transport/fec/ZQGfKernels.h"
#include "transport/fec/ZQVanderDec.h"
#include "transport/fec/ZQVanderEnc.h"

namespace {

std::vector<uint8_t> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Encoder {
  Encoder() : enc(static_cast<VanderEnc*>(calloc(1, sizeof(VanderEnc)))) { VanderEnc_CreateNew(enc); }
  ~Encoder() {
    VanderEnc_Free(enc);
    free(enc);
  }
  VanderEnc* enc;
};

struct Decoder {
  Decoder() : dec(static_cast<VanderDec*>(calloc(1, sizeof(VanderDec)))) {
    dec->pIndex = static_cast<int32_t*>(calloc(kVanderMaxRows, sizeof(int32_t)));
    dec->pWork = static_cast<uint8_t*>(calloc(kVanderMatrixBytes, 1));
    VanderDec_CreateNew(dec);
  }
  ~Decoder() {
    VanderDec_Free(dec);
    free(dec);
  }
  VanderDec* dec;
};

// A group of k sources and m parity buffers of 2048 bytes.
struct Group {
  Group(int k, int m, int L) : media(kVanderMaxRows), parity(kVanderMaxRows) {
    for (int i = 0; i < k; ++i) {
      src.push_back(Random(2048, 100 + i));
      media[i] = {src.back().data(), L, 1, nullptr};
    }
    for (int j = 0; j < m; ++j) {
      par.push_back(std::vector<uint8_t>(2048));
      parity[j] = {par.back().data(), 2048, 1, nullptr};
    }
  }
  std::vector<std::vector<uint8_t>> src, par;
  std::vector<FecSymbolSlot> media, parity;
};

void ScaledXor(benchmark::State& state) {
  const GfKernel kernel = static_cast<GfKernel>(state.range(0));
  const int len = static_cast<int>(state.range(1));
  if (!GfKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported");
    return;
  }
  Encoder e;
  std::vector<uint8_t> src = Random(len, 1), dst = Random(len, 2);
  uint8_t c = 0x53;
  for (auto _ : state) {
    GfMulAdd(kernel, e.enc->gf.gf_mul_table, c, dst.data(), src.data(), len);
    benchmark::DoNotOptimize(dst.data());
    c = static_cast<uint8_t>(c == 255 ? 2 : c + 1);
  }
  state.SetLabel(GfKernelName(kernel));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// Source bytes per second through vander_monde_encode with the chosen kernel.
void Encode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int L = static_cast<int>(state.range(2));
  Encoder e;
  Group g(k, m, L);
  VanderMondeCode* code = e.enc->pContext->pEncHdl;
  for (auto _ : state) {
    const int rc = vander_monde_encode(k, e.enc, code, g.media.data(), g.parity.data(), k + m, L);
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  state.SetLabel(GfKernelName(GfKernelBest()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * L);
}

// Source bytes per second of each kernel over the same generator rows.
void EncodeKernel(benchmark::State& state) {
  const GfKernel kernel = static_cast<GfKernel>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  const int m = static_cast<int>(state.range(2));
  const int L = static_cast<int>(state.range(3));
  if (!GfKernelSupported(kernel)) {
    state.SkipWithError("kernel not supported");
    return;
  }
  Encoder e;
  Group g(k, m, L);
  VanderMondeCode* code = e.enc->pContext->pEncHdl;
  vander_monde_set_param(&e.enc->gf, code, k, k + m);
  std::vector<const uint8_t*> src;
  std::vector<uint8_t*> dst;
  for (int i = 0; i < k; ++i) src.push_back(g.src[i].data());
  for (int j = 0; j < m; ++j) dst.push_back(g.par[j].data());
  for (auto _ : state) {
    GfMulRows(kernel, e.enc->gf.gf_mul_table, code->matrix + k * k, k, src.data(), k, dst.data(),
              m, L);
    benchmark::ClobberMemory();
  }
  state.SetLabel(GfKernelName(kernel));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * L);
}

// Source bytes per second rebuilt with m lost sources, the inversion of the
// decoding matrix included in every run.
void Decode(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const int L = static_cast<int>(state.range(2));
  Encoder e;
  Decoder d;
  Group g(k, m, L);
  vander_monde_encode(k, e.enc, e.enc->pContext->pEncHdl, g.media.data(), g.parity.data(), k + m,
                      L);
  for (int x = 0; x < m; ++x) g.media[x * k / m].present = 0;
  const VanderDecParams p{k, m, L};
  for (auto _ : state) {
    const int rc = vandermonde_decode(d.dec, g.media.data(), g.parity.data(), &p);
    if (rc != 0) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  state.SetLabel(GfKernelName(GfKernelBest()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * L);
}

// One matrix set-up of an unlisted k, alternating between two parity counts
// so that every call sets up the matrix (copying rows from the row cache).
void SetUpUnlisted(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Encoder e;
  VanderMondeCode* code = e.enc->pContext->pEncHdl;
  const int other = m > 1 ? m - 1 : m + 1;
  bool flip = false;
  for (auto _ : state) {
    const int rc = vander_monde_set_param(&e.enc->gf, code, k, k + (flip ? other : m));
    benchmark::DoNotOptimize(rc);
    flip = !flip;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same source bytes encoded as four streams of groups, measured in
// turn in every iteration so that all four see the same machine:
//   listed:   groups of 28 sources (precomputed rows; the size never changes);
//   dynamic:  sizes cycling over 29, 37, 45, 53, 61 without precomputed rows,
//             one encoder switching size every group (rows from its cache);
//   in_place: the same sizes, one encoder per size, so no group ever sets up
//             a matrix: the cost of the encoding alone;
//   rebuilt:  the dynamic stream with the parity rows computed afresh for
//             every group, as without a cache.
// m follows 30 % redundancy (9, 11, 14, 16, 18 and 8 for 28). Larger groups
// carry more parity per source byte, so dynamic / listed also holds the
// extra coding work; per_work divides each stream by its coefficient-bytes
// (sum of k * m * L) first, and dynamic / in_place is what switching costs.
void GroupStream(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kL = 1200;
  constexpr int kListedK = 28;
  const int dynamicK[] = {29, 37, 45, 53, 61};
  constexpr int kCycles = kListedK;  // 28 cycles of 225 sources: 225 groups of 28
  int sumK = 0;
  for (int k : dynamicK) sumK += k;
  auto parityCount = [](int k) {
    const int m = (k * 30 + 50) / 100;
    return m > 0 ? m : 1;
  };
  Encoder listed, dynamic, rebuilt;
  std::vector<std::unique_ptr<Encoder>> inPlace;
  for (size_t i = 0; i < std::size(dynamicK); ++i) inPlace.emplace_back(new Encoder);
  Group g(kVanderMaxRows, kVanderMaxRows, kL);
  std::vector<uint8_t> scratch(kVanderMaxRows * kVanderMaxRows);

  auto encode = [&](Encoder& e, int k) {
    const int rc = vander_monde_encode(k, e.enc, e.enc->pContext->pEncHdl, g.media.data(),
                                       g.parity.data(), k + parityCount(k), kL);
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  };
  double listedNs = 0, dynamicNs = 0, inPlaceNs = 0, rebuiltNs = 0;
  double listedWork = 0, dynamicWork = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int x = 0; x < sumK; ++x) encode(listed, kListedK);
    Clock::time_point t1 = Clock::now();
    for (int c = 0; c < kCycles; ++c)
      for (int k : dynamicK) encode(dynamic, k);
    Clock::time_point t2 = Clock::now();
    for (int c = 0; c < kCycles; ++c)
      for (size_t i = 0; i < std::size(dynamicK); ++i) encode(*inPlace[i], dynamicK[i]);
    Clock::time_point t3 = Clock::now();
    for (int c = 0; c < kCycles; ++c)
      for (int k : dynamicK) {
        vander_monde_compute_parity_rows(&rebuilt.enc->gf, k, k + parityCount(k), scratch.data());
        benchmark::DoNotOptimize(scratch.data());
        encode(rebuilt, k);
      }
    Clock::time_point t4 = Clock::now();
    listedNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    dynamicNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    inPlaceNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
    rebuiltNs += std::chrono::duration<double, std::nano>(t4 - t3).count();
  }
  for (int k : dynamicK) dynamicWork += static_cast<double>(kCycles) * k * parityCount(k) * kL;
  listedWork = static_cast<double>(sumK) * kListedK * parityCount(kListedK) * kL;
  const double rounds = static_cast<double>(state.iterations());
  state.counters["listed_us"] = listedNs / rounds / 1e3;
  state.counters["dynamic_us"] = dynamicNs / rounds / 1e3;
  state.counters["in_place_us"] = inPlaceNs / rounds / 1e3;
  state.counters["rebuilt_us"] = rebuiltNs / rounds / 1e3;
  state.counters["dyn/listed"] = dynamicNs / listedNs;
  state.counters["dyn/listed_per_work"] = (dynamicNs / dynamicWork) / (listedNs / listedWork);
  state.counters["dyn/in_place"] = dynamicNs / inPlaceNs;
  state.counters["rebuilt/in_place"] = rebuiltNs / inPlaceNs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * kCycles * sumK * kL);
}

// Computing the parity rows of (k, k + m) afresh: what a group of an
// unlisted size cost without the row cache, and (with m = 76) what the first
// group of each such size costs an instance now.
void ComputeRows(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  Encoder e;
  std::vector<uint8_t> rows(static_cast<size_t>(k) * m);
  for (auto _ : state) {
    const int rc = vander_monde_compute_parity_rows(&e.enc->gf, k, k + m, rows.data());
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void KernelArgs(benchmark::internal::Benchmark* b) {
  for (int kernel = 0; kernel < kGfKernelCount; ++kernel) b->Args({kernel, 1432});
}

void EncodeKernelArgs(benchmark::internal::Benchmark* b) {
  for (int kernel = 0; kernel < kGfKernelCount; ++kernel) {
    b->Args({kernel, 28, 8, 972});
    b->Args({kernel, 76, 23, 1432});
  }
}

}  // namespace

BENCHMARK(ScaledXor)->Apply(KernelArgs);
BENCHMARK(Encode)->Args({8, 4, 951})->Args({28, 8, 972})->Args({76, 23, 1432})->Args({76, 76, 1432});
BENCHMARK(EncodeKernel)->Apply(EncodeKernelArgs);
BENCHMARK(Decode)->Args({8, 4, 951})->Args({28, 8, 972})->Args({76, 23, 1432})->Args({76, 76, 1432});
BENCHMARK(SetUpUnlisted)->Args({9, 3})->Args({33, 10})->Args({75, 23})->Args({75, 75});
BENCHMARK(ComputeRows)->Args({33, 10})->Args({75, 23})->Args({33, 76})->Args({75, 76});
BENCHMARK(GroupStream)->Unit(benchmark::kMillisecond);
