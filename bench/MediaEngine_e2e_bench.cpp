// The whole send path of the media engine at its real pace: desktop pictures
// (BGR24, the whole picture as region) handed to SendVideoData at 30 per
// second, through the canvas, the Lanczos scaler, x264 and the transport
// (900-byte pieces, fixed FEC at 30 % in groups of 28, pacing) to datagrams
// on loopback, where plain UDP sockets drain them. x264 encodes (hardware
// probes off) at quality 1 ("superfast", the application's default) with
// the picture's own size as the encoder size.
//
// BM_EngineToLoopback/width/height/kbps: two seconds of warm-up pictures (as
// many as the video queue has elements), then ZQ_BENCH_SECONDS seconds of
// measured ones (default 2; the
// registration fixes the count, whatever --benchmark_min_time says).
// Reports:
// - cpu_ms_per_frame: the process's CPU time (every thread: the picture
//   input's canvas and scaling on "PictureInput", "VideoEncodeThr", the
//   transport's threads) over the measured pictures, less the drain thread
//   ("BenchDrain") and less the copy that stands in for the capture, per
//   picture; cpu_ms/<thread> splits it by thread name. Each picture is
//   copied into the buffer handed to SendVideoData just before, as a capture
//   writes it, so that the engine reads it from the cache as it would in
//   the program;
// - p50_ms, p99_ms, max_ms: from SendVideoData to the first datagram of that
//   picture's access unit leaving the socket (the socket layer's sendto
//   seam). The engine keeps the order, so the n-th access unit is the n-th
//   picture that was not dropped; a picture is known to be dropped when the
//   frame-drop rule takes it or no free queue element is there for it;
// - frames_dropped: measured pictures without an access unit on the wire;
// - peak_rss_mb: the process's peak resident memory since just before the
//   engine was created (VmHWM, reset through /proc/self/clear_refs), and
//   input_mb, the pictures the benchmark holds, which that includes;
// - kbit_per_s of video datagrams (media and parity), kernel_drops at the
//   drain sockets.
// The label says whether p50 <= 20 ms and p99 <= 35 ms hold and whether no
// picture was dropped.
//
// ZQ_BENCH_BGR_DIR names a directory with raw BGR24 files <W>x<H>.bgr to
// take the pictures from (the first 30, cycled); without it they are moving
// colour bars with noise. With ZQ_BENCH_H264_DIR set, the first access unit
// as it went out (reassembled from its pieces) is written there as
// e2e_<W>x<H>.h264, so that the x264 options it carries can be compared.
// bench/engine_vs_ffmpeg.sh runs the ffmpeg command line on the same
// pictures with the same settings.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/MediaEngine.h"
#include "platform/PlatProc.h"
#include "platform/PlatSocket.h"
#include "platform/PlatThread.h"
#include "SendPathBench_helper.h"
#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/av/ZQStreamPack.h"
#include "transport/rtp/ZQRtp.h"

namespace {

using namespace sendbench;  // the shared clocks, measures and drain

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kQuality = 1;            // "superfast", the application's default
constexpr int kFecMethod = 1;          // fixed redundancy
constexpr int kRedundancyPercent = 30;
constexpr int kFecGroupSize = 28;
// Warm-up: every queue element has held a picture once, so that the first
// touch of the element pool (a cost of the connection's start) falls
// outside the measured pictures.
constexpr int kWarmUpFrames = kEngineVideoPacks;
constexpr int kDefaultRunSeconds = 2;
constexpr size_t kMaxPictures = 30;
constexpr size_t kSyntheticPictures = 10;
constexpr int kSettleWaitMs = 1000;    // after the last picture, for its datagrams
constexpr double kTargetP50Ms = 20.0;
constexpr double kTargetP99Ms = 35.0;
constexpr const char* kInputThreadName = "PictureInput";  // the benchmark's own thread
constexpr double kThreadShownMs = 0.05;  // threads below this per picture are not listed

// The pictures: the first kMaxPictures of ZQ_BENCH_BGR_DIR/<W>x<H>.bgr, or
// moving colour bars with a noisy band.
std::vector<std::vector<uint8_t>> LoadPictures(int w, int h) {
  const size_t bytes = static_cast<size_t>(w) * h * 3;
  std::vector<std::vector<uint8_t>> pics;
  if (const char* dir = std::getenv("ZQ_BENCH_BGR_DIR")) {
    const std::string path = std::string(dir) + "/" + std::to_string(w) + "x" + std::to_string(h) + ".bgr";
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::vector<uint8_t> pic(bytes);
      while (pics.size() < kMaxPictures && std::fread(pic.data(), 1, bytes, f) == bytes) pics.push_back(pic);
      std::fclose(f);
    }
  }
  if (!pics.empty()) return pics;
  static const uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                      {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  std::mt19937 rng(11);
  const int barWidth = std::max(1, w / 8);
  for (size_t n = 0; n < kSyntheticPictures; ++n) {
    std::vector<uint8_t> pic(bytes);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &pic[(static_cast<size_t>(y) * w + x) * 3];
        const uint8_t* c = kBars[((x + static_cast<int>(n) * 8) / barWidth) % 8];
        const uint8_t noise = y < h / 4 ? static_cast<uint8_t>(rng() & 15) : 0;
        for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(c[k] ^ noise);
      }
    }
    pics.push_back(std::move(pic));
  }
  return pics;
}

// What the sendto seam sees going to the drain's video port: per access
// unit (the transport's frame number) when its first piece left, and the
// pieces of access unit 0 for the stream dump.
struct Wire {
  std::atomic<uint16_t> videoPort{0};
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<size_t> unitCount{0};
  std::unique_ptr<std::atomic<int64_t>[]> firstOut;
  std::atomic<uint32_t> lastUnitPieces{0};  // pieces seen of the highest unit so far
  std::atomic<uint32_t> highestUnit{0};
  std::mutex firstUnitMutex;
  std::map<uint32_t, std::vector<uint8_t>> firstUnitPieces;  // guarded by firstUnitMutex
  uint32_t firstUnitPieceCount = 0;                           // guarded by firstUnitMutex
};
Wire g_wire;

// runs on the transport's send threads
int WatchingSendTo(plat::SockHandle s, const void* buf, int len, const plat::Ipv4Addr& to) {
  const uint8_t* d = static_cast<const uint8_t*>(buf);
  if (to.port == g_wire.videoPort.load(std::memory_order_relaxed) && len >= 2) {
    g_wire.datagrams.fetch_add(1, std::memory_order_relaxed);
    g_wire.bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
    constexpr int kFront = kRtpChannelHeaderBytes + kNetBlockHeadBytes;
    if ((d[1] & 0x7F) == kRtpPtVideo && len >= kFront + kStreamPackHeaderBytes) {
      StreamPackHeader h{};
      StreamPackHeader_Read(d + kFront, &h);
      if (h.frameNumber < g_wire.unitCount.load(std::memory_order_relaxed)) {
        int64_t none = 0;
        if (h.pieceIndex == 0) {
          g_wire.firstOut[h.frameNumber].compare_exchange_strong(none, NowNs(), std::memory_order_relaxed);
        }
        if (h.frameNumber >= g_wire.highestUnit.load(std::memory_order_relaxed)) {
          g_wire.highestUnit.store(h.frameNumber, std::memory_order_relaxed);
          g_wire.lastUnitPieces.store(h.pieceIndex + 1u == h.pieceCount ? 1u : 0u, std::memory_order_relaxed);
        }
      }
      const int payload = std::min<int>(static_cast<int>(h.payloadLen), len - kFront - kStreamPackHeaderBytes);
      if (h.frameNumber == 0 && payload > 0) {
        std::lock_guard<std::mutex> lock(g_wire.firstUnitMutex);
        const uint8_t* p = d + kFront + kStreamPackHeaderBytes;
        g_wire.firstUnitPieces[h.pieceIndex].assign(p, p + payload);
        g_wire.firstUnitPieceCount = h.pieceCount;
      }
    }
  }
  return plat::SockSendToSystem(s, buf, len, to);
}

bool NoHardware() { return false; }

// Writes access unit 0 as it went out to ZQ_BENCH_H264_DIR/e2e_<W>x<H>.h264.
void DumpFirstUnit(int w, int h) {
  const char* dir = std::getenv("ZQ_BENCH_H264_DIR");
  if (dir == nullptr) return;
  std::lock_guard<std::mutex> lock(g_wire.firstUnitMutex);
  if (g_wire.firstUnitPieces.size() != g_wire.firstUnitPieceCount) return;  // a piece is missing
  const std::string path = std::string(dir) + "/e2e_" + std::to_string(w) + "x" + std::to_string(h) + ".h264";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    for (const auto& piece : g_wire.firstUnitPieces) std::fwrite(piece.second.data(), 1, piece.second.size(), f);
    std::fclose(f);
  }
}

void BM_EngineToLoopback(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int kbps = static_cast<int>(state.range(2));
  const std::vector<std::vector<uint8_t>> pics = LoadPictures(w, h);
  const size_t total = static_cast<size_t>(state.max_iterations) + kWarmUpFrames;

  // Per picture: when it was handed in, and the access unit it became (-1:
  // dropped before the encoder).
  std::vector<int64_t> handed(total, 0);
  std::vector<int64_t> unitOf(total, -1);
  g_wire.firstOut.reset(new std::atomic<int64_t>[total]);
  for (size_t i = 0; i < total; ++i) g_wire.firstOut[i].store(0);
  g_wire.unitCount.store(total);
  g_wire.highestUnit.store(0);
  g_wire.lastUnitPieces.store(0);
  g_wire.datagrams.store(0);
  g_wire.bytes.store(0);
  {
    std::lock_guard<std::mutex> lock(g_wire.firstUnitMutex);
    g_wire.firstUnitPieces.clear();
    g_wire.firstUnitPieceCount = 0;
  }

  plat::SetCurrentThreadName(kInputThreadName);
  const bool rssReset = ResetPeakRss();
  auto drain = std::make_unique<Drain>();
  auto engine = std::make_unique<CTerminal>(w, h, kFps, kbps, kQuality, 0);
  engine->SetHardwareProbes(&NoHardware, &NoHardware);
  if (!drain->ok() ||
      engine->Create("127.0.0.1", "127.0.0.1", drain->peer.base, kFecMethod, kRedundancyPercent, kFecGroupSize, 0) != 1) {
    state.SkipWithError("the drain sockets or the engine could not be opened");
    return;
  }
  g_wire.videoPort.store(static_cast<uint16_t>(drain->peer.base + 2));
  plat::SockReplaceSendTo(&WatchingSendTo);

  const GdiFrameDesc region{0, 0, w, h, static_cast<uint8_t>(kFps), 1, 1};
  const uint32_t len = static_cast<uint32_t>(static_cast<size_t>(w) * h * 3);
  int64_t units = 0;
  size_t seq = 0;
  // The engine's picture input, with what it will do with the picture
  // decided beforehand: the frame-drop rule and a free element are read
  // first (only this thread takes free elements).
  std::vector<uint8_t> captured(len);
  double captureCpuMs = 0;  // the copies standing in for the capture
  auto handIn = [&] {
    const double copyStart = ThreadCpuMs();
    std::memcpy(captured.data(), pics[seq % pics.size()].data(), len);
    captureCpuMs += ThreadCpuMs() - copyStart;
    const uint32_t n = engine->GetFrameDropInterval();
    const bool ruleDrops = n != 0 && engine->GetFrameCounter() % n == 0;
    const bool noElement = CurrentSize(engine->VideoQueue()->ptFreeQueId) < 1;
    handed[seq] = NowNs();
    engine->SendVideoData(&region, static_cast<uint32_t>(w), static_cast<uint32_t>(h), len, captured.data());
    if (!ruleDrops && !noElement) unitOf[seq] = units++;
    ++seq;
  };
  const auto period = std::chrono::nanoseconds(1000000000 / kFps);
  auto next = Clock::now();
  for (int i = 0; i < kWarmUpFrames; ++i, next += period) {
    std::this_thread::sleep_until(next);
    handIn();
  }

  const std::map<std::string, double> threadsBefore = plat::ProcThreadCpuMsByName();
  const double cpuBefore = ProcessCpuMs();
  const double drainBefore = drain->CpuMs();
  captureCpuMs = 0;
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    handIn();
    next += period;
  }
  // The measured span ends when the last access unit has wholly left.
  const auto settleEnd = Clock::now() + std::chrono::milliseconds(kSettleWaitMs);
  while (Clock::now() < settleEnd && units > 0 &&
         !(g_wire.highestUnit.load() + 1 >= static_cast<uint64_t>(units) && g_wire.lastUnitPieces.load() != 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpuMs = ProcessCpuMs() - cpuBefore - (drain->CpuMs() - drainBefore) - captureCpuMs;
  const std::map<std::string, double> threadsAfter = plat::ProcThreadCpuMsByName();
  const double peakRss = PeakRssMb();

  plat::SockReplaceSendTo(nullptr);
  g_wire.videoPort.store(0);
  engine->Close();
  engine.reset();
  const int64_t kernelDrops = drain->KernelDrops();
  drain.reset();
  DumpFirstUnit(w, h);

  const double frames = static_cast<double>(state.iterations());
  std::vector<double> latency;
  size_t dropped = 0;
  for (size_t i = kWarmUpFrames; i < seq; ++i) {
    const int64_t out = unitOf[i] >= 0 ? g_wire.firstOut[static_cast<size_t>(unitOf[i])].load() : 0;
    if (out == 0) {
      ++dropped;
      continue;
    }
    latency.push_back(static_cast<double>(out - handed[i]) / 1e6);
  }
  const double p50 = Percentile(latency, 0.50);
  const double p99 = Percentile(latency, 0.99);
  state.counters["cpu_ms_per_frame"] = cpuMs / frames;
  for (const auto& t : threadsAfter) {
    const auto before = threadsBefore.find(t.first);
    double ms = t.second - (before != threadsBefore.end() ? before->second : 0.0);
    if (t.first == kInputThreadName) ms -= captureCpuMs;
    ms /= frames;
    if (ms >= kThreadShownMs) state.counters["cpu_ms/" + t.first] = ms;
  }
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = latency.empty() ? 0.0 : *std::max_element(latency.begin(), latency.end());
  state.counters["frames_dropped"] = static_cast<double>(dropped);
  state.counters["peak_rss_mb"] = peakRss;
  double inputBytes = 0;
  for (const auto& p : pics) inputBytes += static_cast<double>(p.size());
  state.counters["input_mb"] = inputBytes / (1024.0 * 1024.0);
  state.counters["kbit_per_s"] =
      static_cast<double>(g_wire.bytes.load()) * 8.0 / 1000.0 / (static_cast<double>(seq) / kFps);
  state.counters["kernel_drops"] = static_cast<double>(kernelDrops);
  std::string label = "p50<=20ms:";
  label += !latency.empty() && p50 <= kTargetP50Ms ? "yes" : "NO";
  label += " p99<=35ms:";
  label += !latency.empty() && p99 <= kTargetP99Ms ? "yes" : "NO";
  label += " no-drops:";
  label += dropped == 0 ? "yes" : "NO";
  if (!rssReset) label += " (peak RSS of the whole run)";
  state.SetLabel(label);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineToLoopback)
    ->ArgNames({"width", "height", "kbps"})
    ->Args({1280, 720, 1024})
    ->Args({1920, 1080, 2048})
    ->Iterations(kFps * RunSeconds(kDefaultRunSeconds))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
