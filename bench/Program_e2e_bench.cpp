// The whole program's send path at its real pace, in one process: the
// desktop capture (CNoteVideoTape's timer on the Qt event loop, the X root
// window copied with the cursor and packed to the 8-aligned BGR24 picture),
// the sound the machine plays (CAudioCollect over the PulseAudio monitor of
// the default sink, 4096-byte chunks to SendAudioData) and CTerminal with
// everything behind SendVideoData (canvas, Lanczos scaler, x264 at quality 1
// on "VideoEncodeThr", FEC at 30 % in groups of 28, pacing) to datagrams on
// loopback, where plain UDP sockets drain them.
//
// BM_ProgramToLoopback: the picture size is the screen's (the encoder's
// too), 1024 kbit/s up to 1280x720 and 2048 kbit/s above; two seconds of
// warm-up, then ZQ_BENCH_SECONDS seconds (default 10) measured. Reports:
// - cpu_ms_per_frame: the process's CPU time (every thread: the capture on
//   the event loop, the sound capture and its AAC encoding, the scaler,
//   x264, the transport) over the measured span, less the drain thread
//   ("BenchDrain"), per picture captured; cpu_ms/<thread> splits it;
// - p50_ms, p99_ms, max_ms: from the capture timer's tick (before the screen
//   is copied) to the first datagram of that picture's access unit leaving
//   the socket (the socket layer's sendto seam). The engine keeps the order,
//   so the n-th access unit is the n-th picture it did not drop;
// - frames_dropped: measured pictures the engine took in but that never
//   reached the wire; ticks_missed: timer ticks of the measured span that
//   did not come (the event loop was late), i.e. pictures never captured;
// - peak_rss_mb: the process's peak resident memory (VmHWM) over the whole
//   run, libraries included, as ffmpeg's maxrss is;
// - audio_chunks: the sound chunks handed to the engine in the span (0: no
//   sound server answered, the label says so); kernel_drops at the drain.
// The pictures reach the engine through the capture's sink seam, which
// notes each one and calls SendVideoData as the capture itself would (same
// thread, under the capture lock). Without an X display the benchmark skips.
// bench/program_vs_ffmpeg.sh runs it beside the ffmpeg command line doing
// the same work from x11grab and the pulse monitor.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/AudioCollect.h"
#include "app/capture/NoteVideoTape.h"
#include "engine/MediaEngine.h"
#include "platform/PlatDisplay.h"
#include "platform/PlatProc.h"
#include "platform/PlatScreenGrab.h"
#include "platform/PlatSocket.h"
#include "platform/PlatThread.h"
#include "SendPathBench_helper.h"
#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/av/ZQStreamPack.h"
#include "transport/rtp/ZQRtp.h"

// Qt last: its keyword macros ("slots") would rewrite a transport member.
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

namespace {

using namespace sendbench;  // the shared clocks, measures and drain

using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kQuality = 1;  // "superfast", the application's default
constexpr int kFecMethod = 1;
constexpr int kRedundancyPercent = 30;
constexpr int kFecGroupSize = 28;
constexpr int kWarmUpMs = 2000;
constexpr int kDefaultRunSeconds = 10;
constexpr int kSettleWaitMs = 1000;  // after the capture stopped, for the last datagrams
constexpr size_t kMaxPictures = 64 * 1024;
constexpr double kTargetP50Ms = 25.0;
constexpr double kThreadShownMs = 0.05;

// When the first piece of each access unit (the transport's frame number)
// left for the drain's video port.
struct Wire {
  std::atomic<uint16_t> videoPort{0};
  std::unique_ptr<std::atomic<int64_t>[]> firstOut{new std::atomic<int64_t>[kMaxPictures]};
  std::atomic<uint32_t> highestUnit{0};
};
Wire g_wire;

// runs on the transport's send threads
int WatchingSendTo(plat::SockHandle s, const void* buf, int len, const plat::Ipv4Addr& to) {
  const uint8_t* d = static_cast<const uint8_t*>(buf);
  constexpr int kFront = kRtpChannelHeaderBytes + kNetBlockHeadBytes;
  if (to.port == g_wire.videoPort.load(std::memory_order_relaxed) && len >= kFront + kStreamPackHeaderBytes &&
      (d[1] & 0x7F) == kRtpPtVideo) {
    StreamPackHeader h{};
    StreamPackHeader_Read(d + kFront, &h);
    if (h.frameNumber < kMaxPictures && h.pieceIndex == 0) {
      int64_t none = 0;
      g_wire.firstOut[h.frameNumber].compare_exchange_strong(none, NowNs(), std::memory_order_relaxed);
      uint32_t seen = g_wire.highestUnit.load(std::memory_order_relaxed);
      while (h.frameNumber > seen && !g_wire.highestUnit.compare_exchange_weak(seen, h.frameNumber)) {
      }
    }
  }
  return plat::SockSendToSystem(s, buf, len, to);
}

// The time of the latest timer event the event loop delivered. The capture
// runs inside its timer's event, so when a picture reaches the sink the
// latest one is its own tick.
class TickStamp : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Timer) lastTickNs = NowNs();
    return QObject::eventFilter(watched, event);
  }
  int64_t lastTickNs = 0;
};

QApplication* App() {
  static int argc = 1;
  static char arg0[] = "Program_e2e_bench";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

void RunEventLoopMs(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

bool NoHardware() { return false; }

void BM_ProgramToLoopback(benchmark::State& state) {
  if (!plat::X11DisplayAnswers(std::getenv("DISPLAY"))) {
    state.SkipWithError("no X display");
    return;
  }
  QApplication* app = App();
  int w = 0, h = 0;
  {
    plat::CScreenGrab probe;
    if (!probe.Open()) {
      state.SkipWithError("the screen grab did not open");
      return;
    }
    w = static_cast<int>(Capture_Align8(probe.Width()));
    h = static_cast<int>(Capture_Align8(probe.Height()));
  }
  const int kbps = w * h > 1280 * 720 ? 2048 : 1024;
  const int seconds = RunSeconds(kDefaultRunSeconds);

  for (size_t i = 0; i < kMaxPictures; ++i) g_wire.firstOut[i].store(0);
  g_wire.highestUnit.store(0);

  auto drain = std::make_unique<Drain>();
  auto engine = std::make_unique<CTerminal>(w, h, kFps, kbps, kQuality, 0);
  engine->SetHardwareProbes(&NoHardware, &NoHardware);
  if (!drain->ok() ||
      engine->Create("127.0.0.1", "127.0.0.1", drain->peer.base, kFecMethod, kRedundancyPercent, kFecGroupSize, 0) != 1) {
    state.SkipWithError("the drain sockets or the engine could not be opened");
    return;
  }
  g_pEngine = engine.get();
  g_wire.videoPort.store(static_cast<uint16_t>(drain->peer.base + 2));
  plat::SockReplaceSendTo(&WatchingSendTo);

  auto audio = std::make_unique<CAudioCollect>(engine.get());
  const bool sound = audio->OpenAudioCollect() == 1;
  audio->SetSending(true);

  // Per picture handed to the engine: its tick, and the access unit it
  // becomes (-1: the engine drops it on the way in).
  std::vector<int64_t> tickOf;
  std::vector<int64_t> unitOf;
  tickOf.reserve(kMaxPictures);
  unitOf.reserve(kMaxPictures);
  int64_t units = 0;
  TickStamp stamp;
  app->installEventFilter(&stamp);
  auto tape = std::make_unique<CNoteVideoTape>();
  SetCaptureSink([&](const GdiFrameDesc& desc, uint32_t w8, uint32_t h8, const uint8_t* buf, uint32_t len) {
    if (tickOf.size() >= kMaxPictures) return;
    const uint32_t n = engine->GetFrameDropInterval();
    const bool ruleDrops = n != 0 && engine->GetFrameCounter() % n == 0;
    const bool noElement = CurrentSize(engine->VideoQueue()->ptFreeQueId) < 1;
    tickOf.push_back(stamp.lastTickNs);
    unitOf.push_back(!ruleDrops && !noElement ? units++ : -1);
    engine->SendVideoData(&desc, w8, h8, len, buf);
  });
  StartScreenCapture(kCaptureDesktop, nullptr, kFps);
  RunEventLoopMs(kWarmUpMs);

  const size_t firstMeasured = tickOf.size();
  const int64_t audioBefore = audio->ChunksSent();
  const std::map<std::string, double> threadsBefore = plat::ProcThreadCpuMsByName();
  const double cpuBefore = ProcessCpuMs();
  const double drainBefore = drain->CpuMs();
  for (auto _ : state) RunEventLoopMs(seconds * 1000);
  StopScreenCapture();
  const size_t lastMeasured = tickOf.size();
  // The span ends when the last picture's access unit has left.
  const auto settleEnd = Clock::now() + std::chrono::milliseconds(kSettleWaitMs);
  while (Clock::now() < settleEnd && units > 0 && g_wire.highestUnit.load() + 1 < static_cast<uint64_t>(units)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpuMs = ProcessCpuMs() - cpuBefore - (drain->CpuMs() - drainBefore);
  const std::map<std::string, double> threadsAfter = plat::ProcThreadCpuMsByName();
  const int64_t audioChunks = audio->ChunksSent() - audioBefore;

  audio->SetSending(false);
  audio.reset();
  SetCaptureSink(nullptr);
  tape.reset();
  app->removeEventFilter(&stamp);
  plat::SockReplaceSendTo(nullptr);
  g_wire.videoPort.store(0);
  g_pEngine = nullptr;
  engine->Close();
  engine.reset();
  const int64_t kernelDrops = drain->KernelDrops();
  drain.reset();
  const double peakRss = PeakRssMb();

  const size_t captured = lastMeasured - firstMeasured;
  const double frames = static_cast<double>(std::max<size_t>(captured, 1));
  std::vector<double> latency;
  size_t dropped = 0;
  for (size_t i = firstMeasured; i < lastMeasured; ++i) {
    const int64_t out = unitOf[i] >= 0 ? g_wire.firstOut[static_cast<size_t>(unitOf[i])].load() : 0;
    if (out == 0) {
      ++dropped;
      continue;
    }
    latency.push_back(static_cast<double>(out - tickOf[i]) / 1e6);
  }
  const int expected = seconds * kFps;
  const int missed = std::max(0, expected - static_cast<int>(captured));
  const double p50 = Percentile(latency, 0.50);
  state.counters["cpu_ms_per_frame"] = cpuMs / frames;
  for (const auto& t : threadsAfter) {
    const auto before = threadsBefore.find(t.first);
    const double ms = (t.second - (before != threadsBefore.end() ? before->second : 0.0)) / frames;
    if (t.first != "BenchDrain" && ms >= kThreadShownMs) state.counters["cpu_ms/" + t.first] = ms;
  }
  state.counters["frames"] = static_cast<double>(captured);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = Percentile(latency, 0.99);
  state.counters["max_ms"] = latency.empty() ? 0.0 : *std::max_element(latency.begin(), latency.end());
  state.counters["frames_dropped"] = static_cast<double>(dropped);
  state.counters["ticks_missed"] = static_cast<double>(missed);
  state.counters["peak_rss_mb"] = peakRss;
  state.counters["audio_chunks"] = static_cast<double>(audioChunks);
  state.counters["kernel_drops"] = static_cast<double>(kernelDrops);
  std::string label = std::to_string(w) + "x" + std::to_string(h);
  label += !latency.empty() && p50 < kTargetP50Ms ? " p50<25ms:yes" : " p50<25ms:NO";
  label += dropped == 0 && missed == 0 ? " no-drops:yes" : " no-drops:NO";
  if (!sound) label += " (no sound server)";
  state.SetLabel(label);
  state.SetItemsProcessed(static_cast<int64_t>(captured));
}
BENCHMARK(BM_ProgramToLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
