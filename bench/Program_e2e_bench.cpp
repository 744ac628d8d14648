// The whole program's send path as users run it, at its real pace, in one
// process: the camera path (CVirtualCameraCapture reading the X display
// through FFmpeg's x11grab on "VideoCaptureThr", bgr0 pictures handed to
// the engine as frames), the sound the machine plays (CAudioCollect over the
// PulseAudio monitor of the default sink, 4096-byte chunks to SendAudioData)
// and CTerminal with everything behind SendVideoData (the engine's BGRx
// conversion, the I420 plane scaler where the size changes, x264 at quality
// 1 on "VideoEncodeThr", FEC at 30 % in groups of 28, pacing) to datagrams
// on loopback, where plain UDP sockets drain them. The Qt event loop runs on
// the main thread as in the program.
//
// BM_ProgramToLoopback: the encoder size is ZQ_BENCH_OUT ("1280x720"; the
// screen's size when unset), 1024 kbit/s up to 1280x720 and 2048 kbit/s
// above; two seconds of warm-up, then ZQ_BENCH_SECONDS seconds (default 10)
// measured. Reports:
// - cpu_ms_per_frame: the process's CPU time (every thread: x11grab and the
//   conversion on "VideoCaptureThr", the sound capture and its AAC encoding,
//   x264, the transport, the event loop) over the measured span, less the
//   drain thread ("BenchDrain"), per picture the camera forwarded;
//   cpu_ms/<thread> splits it;
// - frames: pictures forwarded in the span; frames_sent: access units whose
//   first datagram left in the span; frames_dropped: the difference (a
//   picture or two at the span's edges aside); frames_missed: pictures
//   x11grab did not deliver at its
//   30000/1001 per second;
// - rss_mb: the resident set at the end of the measured span (VmRSS, while
//   sharing, libraries included); peak_rss_mb: its peak over the whole run
//   (VmHWM, as ffmpeg's maxrss); queue_resident_mb: how much of the
//   engine's picture queue is resident;
// - audio_chunks: the sound chunks handed to the engine in the span (0: no
//   sound server answered, the label says so); kernel_drops at the drain.
// Without an X display the benchmark skips. bench/program_vs_ffmpeg.sh runs
// it beside the ffmpeg command line doing the same work from x11grab and
// the pulse monitor.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/AudioCollect.h"
#include "app/capture/VirtualCameraCapture.h"
#include "engine/MediaEngine.h"
#include "platform/PlatDisplay.h"
#include "platform/PlatMemory.h"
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
#include <QEventLoop>
#include <QTimer>

namespace {

using namespace sendbench;  // the shared clocks, measures and drain

constexpr int kFps = 30;
constexpr int kQuality = 1;  // "superfast", the application's default
constexpr int kFecMethod = 1;
constexpr int kRedundancyPercent = 30;
constexpr int kFecGroupSize = 28;
constexpr int kWarmUpMs = 2000;
constexpr int kDefaultRunSeconds = 10;
constexpr size_t kMaxPictures = 64 * 1024;
constexpr double kThreadShownMs = 0.05;
constexpr double kMiB = 1024.0 * 1024.0;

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

// The resident set now (VmRSS) in MiB; 0 when /proc cannot be read.
double RssMb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

// The encoder size: ZQ_BENCH_OUT as WxH, else the screen's.
void OutSize(int screenW, int screenH, int* w, int* h) {
  *w = screenW;
  *h = screenH;
  if (const char* out = std::getenv("ZQ_BENCH_OUT")) {
    int ow = 0, oh = 0;
    if (std::sscanf(out, "%dx%d", &ow, &oh) == 2 && ow > 0 && oh > 0) {
      *w = ow;
      *h = oh;
    }
  }
}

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
  App();
  int screenW = 0, screenH = 0;
  {
    plat::CScreenGrab probe;
    if (!probe.Open()) {
      state.SkipWithError("the screen grab did not open");
      return;
    }
    screenW = static_cast<int>(probe.Width());
    screenH = static_cast<int>(probe.Height());
  }
  int w = 0, h = 0;
  OutSize(screenW, screenH, &w, &h);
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

  // The camera as the program opens it: the display through x11grab, every
  // picture at 30 per second forwarded to the engine.
  auto camera = std::make_unique<CVirtualCameraCapture>(engine.get());
  camera->SetFrameRate(kFps);
  camera->InitVirtualCameraCapture();
  if (!camera->IsOpen()) {
    state.SkipWithError("x11grab did not open the display");
    return;
  }
  camera->StartCameraForward();
  RunEventLoopMs(kWarmUpMs);

  const int64_t forwardedBefore = camera->ForwardedPictures();
  const int64_t audioBefore = audio->ChunksSent();
  const std::map<std::string, double> threadsBefore = plat::ProcThreadCpuMsByName();
  const double cpuBefore = ProcessCpuMs();
  const double drainBefore = drain->CpuMs();
  const int64_t spanStart = NowNs();
  for (auto _ : state) RunEventLoopMs(seconds * 1000);
  const int64_t spanEnd = NowNs();
  const double cpuMs = ProcessCpuMs() - cpuBefore - (drain->CpuMs() - drainBefore);
  const std::map<std::string, double> threadsAfter = plat::ProcThreadCpuMsByName();
  const int64_t forwarded = camera->ForwardedPictures() - forwardedBefore;
  const int64_t audioChunks = audio->ChunksSent() - audioBefore;
  const double rss = RssMb();
  const DualQueId queue = engine->VideoQueue();
  const long long queueResident =
      queue != nullptr ? plat::ResidentBytes(queue->pPool, static_cast<size_t>(queue->nCount) * queue->nStride) : 0;

  camera->StopCameraForward();
  camera->CloseVirtualCameraCapture();
  camera.reset();
  audio->SetSending(false);
  audio.reset();
  plat::SockReplaceSendTo(nullptr);
  g_wire.videoPort.store(0);
  g_pEngine = nullptr;
  engine->Close();
  engine.reset();
  const int64_t kernelDrops = drain->KernelDrops();
  drain.reset();
  const double peakRss = PeakRssMb();

  int64_t sent = 0;
  const uint32_t highest = std::min<uint32_t>(g_wire.highestUnit.load(), kMaxPictures - 1);
  for (uint32_t i = 0; i <= highest; ++i) {
    const int64_t out = g_wire.firstOut[i].load();
    if (out >= spanStart && out < spanEnd) ++sent;
  }
  const double frames = static_cast<double>(std::max<int64_t>(forwarded, 1));
  // x11grab's own rate: the camera opens it without one (NTSC's 30000/1001).
  const int expected = static_cast<int>(seconds * 30000.0 / 1001.0);
  const int missed = std::max(0, expected - static_cast<int>(forwarded));
  const int64_t dropped = std::max<int64_t>(0, forwarded - sent);
  state.counters["cpu_ms_per_frame"] = cpuMs / frames;
  for (const auto& t : threadsAfter) {
    const auto before = threadsBefore.find(t.first);
    const double ms = (t.second - (before != threadsBefore.end() ? before->second : 0.0)) / frames;
    if (t.first != "BenchDrain" && ms >= kThreadShownMs) state.counters["cpu_ms/" + t.first] = ms;
  }
  state.counters["frames"] = static_cast<double>(forwarded);
  state.counters["frames_sent"] = static_cast<double>(sent);
  state.counters["frames_dropped"] = static_cast<double>(dropped);
  state.counters["frames_missed"] = static_cast<double>(missed);
  state.counters["rss_mb"] = rss;
  state.counters["peak_rss_mb"] = peakRss;
  state.counters["queue_resident_mb"] = static_cast<double>(queueResident) / kMiB;
  state.counters["audio_chunks"] = static_cast<double>(audioChunks);
  state.counters["kernel_drops"] = static_cast<double>(kernelDrops);
  std::string label = std::to_string(screenW) + "x" + std::to_string(screenH) + " screen -> " + std::to_string(w) +
                      "x" + std::to_string(h);
  if (!sound) label += " (no sound server)";
  state.SetLabel(label);
  state.SetItemsProcessed(forwarded);
}
BENCHMARK(BM_ProgramToLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
