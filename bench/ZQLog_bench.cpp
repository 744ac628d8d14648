// The logging facility's hot paths: an accepted call on one and on eight
// threads, the latency of single calls in bursts, a call refused by its level,
// and the writer's rate to a file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/zqlog/LogManager.h"
#include "platform/PlatTime.h"

// Heap allocations through operator new, to show that a warm log call costs
// none (records themselves come from the manager's pool).
// Replacing the global operators with malloc and free is what the standard
// allows; GCC cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_newCalls{0};
void* operator new(size_t n) {
  g_newCalls.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

class BenchLogManager : public LogManager {
 public:
  void pretendRunning() { m_bRunning.store(true); }
  void stopPretending() { m_bRunning.store(false); }
  void pass() { processPass(); }
  void releaseFiles() { m_loggers[0].file.close(); }
};

std::string makeDir() {
  char pattern[] = "/tmp/zqlog_bench_XXXXXX";
  const char* made = mkdtemp(pattern);
  return made ? made : "/tmp";
}

void removeDir(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

// About 80 bytes of message with the header and suffix around it.
inline void logOne(LogManager& m, int i) {
  if (m.willAccept(0, LOG_INFO)) {
    LogRecord* r = m.allocRecord(0, LOG_INFO);
    zqlog_formatRecord(r, "send video frame %d size=%d to 192.168.1.20:5002 ssrc=%u", i, 31415, 0xCAFEBABEu);
    m.submitRecord(r, __FILE__, __LINE__);
  }
}

// What the machine charges for any call after a pause: a line of about the
// same size formatted by the C library into a local buffer.
inline void formatOne(int i) {
  char line[128];
  std::snprintf(line, sizeof line, "[%02d.%03d] send video frame %d size=%d to 192.168.1.20:5002 ssrc=%u", i % 60,
                i % 1000, i, 31415, 0xCAFEBABEu);
  benchmark::DoNotOptimize(line);
  benchmark::ClobberMemory();
}

void waitWritten(LogManager& m, uint64_t count) {
  while (m.totalWrittenRecords() < count) plat::SleepMs(1);
}

void BM_AcceptedCallOneThread(benchmark::State& state) {
  const std::string dir = makeDir();
  LogManager m;
  m.setOutputDir(0, dir.c_str());
  m.setConsoleEcho(0, false);
  m.startLogging();
  for (int i = 0; i < 10000; ++i) logOne(m, i);  // warm the pool and queues
  waitWritten(m, 10000);
  const uint64_t newBefore = g_newCalls.load();
  int i = 0;
  for (auto _ : state) logOne(m, i++);
  state.counters["new_per_call"] =
      benchmark::Counter(static_cast<double>(g_newCalls.load() - newBefore) / static_cast<double>(i));
  state.SetItemsProcessed(state.iterations());
  m.stopLogging();
  removeDir(dir);
}
BENCHMARK(BM_AcceptedCallOneThread);

// The median of single calls, each timed on its own (less the median cost of
// reading the clock twice), while the writer drains the queue in parallel.
void BM_AcceptedCallMedian(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kSamples = 1 << 20;
  const std::string dir = makeDir();
  LogManager m;
  m.setOutputDir(0, dir.c_str());
  m.setConsoleEcho(0, false);
  m.startLogging();
  for (int i = 0; i < 10000; ++i) logOne(m, i);
  waitWritten(m, 10000);

  std::vector<int64_t> clockCost(kSamples / 16);
  for (int64_t& c : clockCost) {
    const auto t0 = Clock::now();
    c = (Clock::now() - t0).count();
  }
  std::vector<int64_t> samples;
  samples.reserve(kSamples);
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    logOne(m, i++);
    const auto t1 = Clock::now();
    if (samples.size() < kSamples) samples.push_back((t1 - t0).count());
  }
  auto median = [](std::vector<int64_t>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return static_cast<double>(v[v.size() / 2]);
  };
  state.counters["median_ns"] = benchmark::Counter(median(samples) - median(clockCost));
  state.SetItemsProcessed(state.iterations());
  m.stopLogging();
  removeDir(dir);
}
BENCHMARK(BM_AcceptedCallMedian);

// Single accepted calls in bursts that stay far below the back-pressure
// threshold, each call timed on its own: `threads` producers start a burst of
// `burst` calls together, then all pause long enough for the writer to drain
// the queue and fall asleep again. Reports the median, the 99th and 99.9th
// percentiles (less the median cost of reading the clock twice) and the share
// of calls above 2 microseconds, over every call of every producer; then the
// median of each burst's first call, which meets caches the pause has
// emptied, and the 99th percentile of the other calls. Each burst of log
// calls is followed by one of as many 80-byte snprintf calls into a local
// buffer, timed the same way after the same pause and spin: their first-call
// median and rest 99th percentile (base_first_p50_ns, base_rest_p99_ns) show
// what this machine charges any code after the pause. The first call of a
// burst meets cold caches whatever it runs, so the overall 99th percentile
// is read beside the baseline's in the same run (base_p50_ns, base_p99_ns,
// and their ratio p99_over_base).
void BM_BurstCallLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int burst = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  constexpr auto kPause = std::chrono::milliseconds(60);      // longer than the writer's pass
  constexpr auto kSpinBeforeStart = std::chrono::microseconds(300);
  const std::string dir = makeDir();
  LogManager m;
  m.setOutputDir(0, dir.c_str());
  m.setConsoleEcho(0, false);
  m.startLogging();
  for (int i = 0; i < 10000; ++i) logOne(m, i);  // warm the pool, queues and file
  waitWritten(m, 10000);

  std::vector<int64_t> clockCost(1 << 16);
  for (int64_t& c : clockCost) {
    const auto t0 = Clock::now();
    c = (Clock::now() - t0).count();
  }
  std::nth_element(clockCost.begin(), clockCost.begin() + static_cast<std::ptrdiff_t>(clockCost.size() / 2),
                   clockCost.end());
  const int64_t overhead = clockCost[clockCost.size() / 2];

  // The main thread publishes the start time of each burst; producers sleep
  // until shortly before it and spin the rest, so their bursts overlap.
  std::atomic<int64_t> startAt{0};  // steady-clock nanoseconds; -1 ends
  std::atomic<bool> baselineRound{false};
  std::atomic<int> round{0};
  std::atomic<int> done{0};
  std::vector<std::vector<int64_t>> samples(static_cast<size_t>(threads));
  std::vector<std::vector<int64_t>> baseline(static_cast<size_t>(threads));
  const size_t perThreadCapacity = static_cast<size_t>(burst) * 256;
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    samples[static_cast<size_t>(t)].reserve(perThreadCapacity);
    baseline[static_cast<size_t>(t)].reserve(perThreadCapacity);
    producers.emplace_back([&, t] {
      int seen = 0;
      int i = 0;
      for (;;) {
        while (round.load(std::memory_order_acquire) == seen) std::this_thread::sleep_for(kSpinBeforeStart / 3);
        seen = round.load(std::memory_order_acquire);
        const int64_t at = startAt.load(std::memory_order_acquire);
        if (at < 0) return;
        const bool base = baselineRound.load(std::memory_order_acquire);
        std::vector<int64_t>& mine = (base ? baseline : samples)[static_cast<size_t>(t)];
        const Clock::time_point start{Clock::duration(at)};
        std::this_thread::sleep_until(start - kSpinBeforeStart);
        while (Clock::now() < start) {
        }
        for (int k = 0; k < burst; ++k) {
          const auto t0 = Clock::now();
          if (base) {
            formatOne(i++);
          } else {
            logOne(m, i++);
          }
          const auto t1 = Clock::now();
          if (mine.size() < perThreadCapacity) mine.push_back((t1 - t0).count() - overhead);
        }
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }

  auto runRound = [&](bool base) {
    const auto start = Clock::now() + std::chrono::milliseconds(1);
    startAt.store(start.time_since_epoch().count(), std::memory_order_release);
    baselineRound.store(base, std::memory_order_release);
    done.store(0, std::memory_order_relaxed);
    round.fetch_add(1, std::memory_order_acq_rel);
    while (done.load(std::memory_order_acquire) < threads) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(kPause);
  };
  uint64_t expected = 10000;
  for (auto _ : state) {
    runRound(false);
    expected += static_cast<uint64_t>(burst) * static_cast<uint64_t>(threads);
    runRound(true);
  }
  startAt.store(-1, std::memory_order_release);
  round.fetch_add(1, std::memory_order_acq_rel);
  for (std::thread& th : producers) th.join();
  waitWritten(m, expected);

  std::vector<int64_t> all;
  std::vector<int64_t> first;
  std::vector<int64_t> rest;
  std::vector<int64_t> baseAll;
  std::vector<int64_t> baseFirst;
  std::vector<int64_t> baseRest;
  for (const auto& v : samples) {
    all.insert(all.end(), v.begin(), v.end());
    for (size_t k = 0; k < v.size(); ++k) (k % static_cast<size_t>(burst) == 0 ? first : rest).push_back(v[k]);
  }
  for (const auto& v : baseline) {
    baseAll.insert(baseAll.end(), v.begin(), v.end());
    for (size_t k = 0; k < v.size(); ++k) (k % static_cast<size_t>(burst) == 0 ? baseFirst : baseRest).push_back(v[k]);
  }
  auto at = [](std::vector<int64_t>& v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]);
  };
  state.counters["p50_ns"] = benchmark::Counter(at(all, 0.5));
  state.counters["p99_ns"] = benchmark::Counter(at(all, 0.99));
  state.counters["p999_ns"] = benchmark::Counter(at(all, 0.999));
  const auto over = static_cast<double>(all.end() - std::upper_bound(all.begin(), all.end(), int64_t{2000}));
  state.counters["over2us_pct"] = benchmark::Counter(100.0 * over / static_cast<double>(all.size()));
  state.counters["first_p50_ns"] = benchmark::Counter(at(first, 0.5));
  state.counters["rest_p99_ns"] = benchmark::Counter(at(rest, 0.99));
  const double baseP99 = at(baseAll, 0.99);
  state.counters["base_p50_ns"] = benchmark::Counter(at(baseAll, 0.5));
  state.counters["base_p99_ns"] = benchmark::Counter(baseP99);
  state.counters["p99_over_base"] = benchmark::Counter(baseP99 > 0 ? at(all, 0.99) / baseP99 : 0.0);
  state.counters["base_first_p50_ns"] = benchmark::Counter(at(baseFirst, 0.5));
  state.counters["base_rest_p99_ns"] = benchmark::Counter(at(baseRest, 0.99));
  state.counters["calls"] = benchmark::Counter(static_cast<double>(all.size()));
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  m.stopLogging();
  removeDir(dir);
}
BENCHMARK(BM_BurstCallLatency)
    ->ArgNames({"burst", "threads"})
    ->Args({128, 1})
    ->Args({1000, 1})
    ->Args({32, 4})
    ->Args({250, 4})
    ->Iterations(150)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RefusedLevelCall(benchmark::State& state) {
  LogManager m;
  m.setMinLevel(0, LOG_ERROR);
  m.setConsoleEcho(0, false);
  m.setWriteFile(0, false);
  m.startLogging();
  int i = 0;
  for (auto _ : state) logOne(m, i++);
  state.SetItemsProcessed(state.iterations());
  m.stopLogging();
}
BENCHMARK(BM_RefusedLevelCall);

// Eight threads log as fast as they can; the time runs until every line is
// in the file, so the rate is lines that reached the file per second.
void BM_EightThreadsToFile(benchmark::State& state) {
  constexpr int kThreads = 8;
  const int perThread = static_cast<int>(state.range(0));
  const std::string dir = makeDir();
  LogManager m;
  m.setOutputDir(0, dir.c_str());
  m.setConsoleEcho(0, false);
  m.startLogging();
  uint64_t expected = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, perThread] {
        for (int i = 0; i < perThread; ++i) logOne(m, i);
      });
    }
    for (std::thread& th : threads) th.join();
    expected += static_cast<uint64_t>(kThreads) * static_cast<uint64_t>(perThread);
    waitWritten(m, expected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
  m.stopLogging();
  removeDir(dir);
}
BENCHMARK(BM_EightThreadsToFile)->Arg(50000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The writer alone: a batch of queued lines written to the file in one pass.
void BM_WriterToFile(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const std::string dir = makeDir();
  BenchLogManager m;
  m.setOutputDir(0, dir.c_str());
  m.setConsoleEcho(0, false);
  m.setFileSizeLimit(0, 0);
  m.pretendRunning();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) logOne(m, i);
    state.ResumeTiming();
    m.pass();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  m.stopPretending();
  m.releaseFiles();
  removeDir(dir);
}
BENCHMARK(BM_WriterToFile)->Arg(128)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
