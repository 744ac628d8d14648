// zqlog_vformat against the C library's vsnprintf on typical log lines,
// formatted into a record-sized buffer.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include "base/zqlog/LogFormat.h"

namespace {

using VFormat = int (*)(char*, size_t, const char*, va_list);

// Adapts the C library's vsnprintf to the VFormat signature, so that it can be a template argument
// beside zqlog_vformat.
int libcVFormat(char* buf, size_t size, const char* format, va_list args) {
  return std::vsnprintf(buf, size, format, args);
}

// Packs the variadic arguments into one va_list, so both formatters receive identical arguments
// through the same call path.
int callVFormat(VFormat f, char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = f(buf, size, format, args);
  va_end(args);
  return n;
}

// Far longer than either test line, so neither formatter truncates.
constexpr size_t kBufferBytes = 8192;

template <VFormat F>
void BM_VideoFrameLine(benchmark::State& state) {
  char buf[kBufferBytes];
  int frame = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        callVFormat(F, buf, sizeof buf, "send video frame %d size=%d to 192.168.1.20:5002 ssrc=%u",
                    frame, 48213, 3735928559u));
    // Makes the buffer's contents count as observed, so the formatting writes cannot be dropped.
    benchmark::ClobberMemory();
    // Changes the %d value each iteration.
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
}

template <VFormat F>
void BM_StringAndPointerLine(benchmark::State& state) {
  char buf[kBufferBytes];
  const char* peer = "conference-terminal-02";
  // Any valid address serves for %p; the state object's is at hand.
  void* session = &state;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        callVFormat(F, buf, sizeof buf, "session %p connected to %s, channel %d", session, peer, 7));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// Each pair shares a line name, so results sit side by side.
BENCHMARK_TEMPLATE(BM_VideoFrameLine, zqlog_vformat)->Name("VideoFrameLine/zqlog_vformat");
BENCHMARK_TEMPLATE(BM_VideoFrameLine, libcVFormat)->Name("VideoFrameLine/vsnprintf");
BENCHMARK_TEMPLATE(BM_StringAndPointerLine, zqlog_vformat)
    ->Name("StringAndPointerLine/zqlog_vformat");
BENCHMARK_TEMPLATE(BM_StringAndPointerLine, libcVFormat)->Name("StringAndPointerLine/vsnprintf");

}  // namespace
