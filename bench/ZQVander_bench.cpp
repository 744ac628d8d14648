// Throughput of the Vandermonde erasure code: the scaled XOR of each kernel,
// encoding (the chosen kernel through vander_monde_encode, and every kernel
// over the same generator rows), decoding with the inversion, and the matrix
// set-up of a group size without precomputed rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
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
// so that every call rebuilds the matrix.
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
