// Whether the whole program's sound keeps pace with the clock while it
// shares: the real main dialog in process (windows, controller, engine,
// camera reader, sound capture and the silent SDL output on the same sink)
// with its own ini file in a temporary folder, connected to our own
// receiving side on loopback and sharing, while a tone plays into the
// server's default sink.
//
// BM_ProgramSoundPace: after the first sound frame has arrived and five
// seconds of warm-up, ZQ_BENCH_SECONDS seconds (default 120) are measured.
// Reports:
// - sound_per_wall: the AAC frames that arrived at the receiver in the span,
//   1024 samples at 44100 Hz each, per wall-clock second (1.0 when the
//   capture takes in all the sink plays; the target is within 1 %);
// - server_latency_max_ms, server_latency_last_ms: the capture stream's
//   buffer latency at the sound server ("pactl list source-outputs", read
//   every two seconds of the span, latency_samples times): sound the server
//   holds for the program and has not handed over yet (the target is under
//   100 ms throughout);
// - pictures: pictures that arrived in the span.
// Without an X display or a sound server the benchmark skips.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/OrvellDlgWindow.h"
#include "app/ProgramPeer_test_helper.h"
#include "app/panel/MainDui.h"
#include "app/ui/UiApp.h"
#include "app/ui/UiControl.h"
#include "base/ZQPath.h"
#include "platform/NullSink_test_helper.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRunSeconds = 120;
constexpr int kWarmUpMs = 5000;
constexpr int kStepLimitMs = 20000;
constexpr int kLatencyPollMs = 2000;
constexpr double kAacFrameSeconds = 1024.0 / 44100.0;
constexpr double kPaceTolerance = 0.01;
constexpr double kLatencyTargetMs = 100.0;

QApplication* App() {
  static int argc = 1;
  static char arg0[] = "ProgramSoundPace_bench";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = nullptr;
  if (app == nullptr) {
    app = new QApplication(argc, argv);
    ui::InitApplication(app);
  }
  return app;
}

void RunEventLoopMs(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `cond` holds or `limitMs` passed.
template <class Cond>
bool RunUntil(Cond cond, int limitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (Clock::now() >= end) return false;
    RunEventLoopMs(20);
  }
  return true;
}

// Samples the capture stream's latency at the server on a thread of its
// own (pactl takes a while; the dialog's event loop must not wait for it).
class LatencyWatch {
 public:
  LatencyWatch() : m_thread([this] { Run(); }) {}
  ~LatencyWatch() {
    m_stop.store(true);
    m_thread.join();
  }
  double MaxMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_max;
  }
  double LastMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }
  int Samples() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
  }

 private:
  void Run() {
    auto next = Clock::now();
    while (!m_stop.load()) {
      if (Clock::now() >= next) {
        next += std::chrono::milliseconds(kLatencyPollMs);
        const double ms = OwnRecordStreamLatencyMs();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ms >= 0) {
          m_max = std::max(m_max, ms);
          m_last = ms;
          ++m_samples;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  double m_max = 0;   // guarded by m_mutex
  double m_last = 0;  // guarded by m_mutex
  int m_samples = 0;  // guarded by m_mutex
  std::thread m_thread;
};

// A tone played into the server's default sink (paplay), stopped by its
// process id.
class DefaultSinkTone {
 public:
  DefaultSinkTone(const std::string& dir, double seconds) {
    const std::string wav = WriteToneWav(dir, 440, 48000, 2, seconds, 0.3);
    if (wav.empty()) return;
    std::vector<std::string> args = {"paplay", wav};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, "paplay", nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~DefaultSinkTone() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  bool Playing() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

QAbstractButton* Button(COrvellDlgWindow* dlg, const char* name) {
  ui::CUiControl* c = dlg->Frame().Panel().PaintManager().FindControl(QString::fromUtf8(name));
  return c != nullptr ? qobject_cast<QAbstractButton*>(c->Widget()) : nullptr;
}

void BM_ProgramSoundPace(benchmark::State& state) {
  if (!ui::DisplayReachable()) {
    state.SkipWithError("no X display");
    return;
  }
  if (!SoundServerReachable()) {
    state.SkipWithError("no sound server");
    return;
  }
  App();
  const int seconds = [] {
    const char* s = std::getenv("ZQ_BENCH_SECONDS");
    return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : kDefaultRunSeconds;
  }();

  char pattern[] = "/tmp/zqsoundpaceXXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = made;
  {
    std::ofstream ini(dir + "/orvell.ini");
    ini << "[Config]\nCaptureUpStream=1\n";
  }
  const std::string exePath = dir + "/orvell";
  ZQ_SetModulePath(exePath.c_str());

  double soundPerWall = 0;
  double pictures = 0;
  double measured = 0;
  std::string failure;
  int latencySamples = 0;
  double latencyMax = 0;
  double latencyLast = 0;
  {
    DefaultSinkTone tone(dir, seconds + 60.0);
    ProgramPeer peer;
    auto dlg = std::make_unique<COrvellDlgWindow>();
    dlg->OnInitDialog();
    QComboBox* combo = dlg->View().AddressCombo();
    QAbstractButton* connect = Button(dlg.get(), "btnConnect");
    QAbstractButton* start = Button(dlg.get(), "btnStart");
    if (!tone.Playing() || !peer.Ok() || combo == nullptr || connect == nullptr || start == nullptr) {
      failure = "set-up failed";
    } else {
      combo->lineEdit()->setText(QString::fromStdString("127.0.0.1:" + std::to_string(peer.Port())));
      connect->click();
      if (!RunUntil([&] { return dlg->Controller().CallState() == kCallConnected; }, kStepLimitMs)) {
        failure = "no connection";
      } else if (!RunUntil([&] { return dlg->Media().CameraGotPacket(); }, kStepLimitMs)) {
        failure = "the camera gave no picture";
      } else {
        start->click();
        if (!RunUntil([&] { return peer.rx.AudioCount() > 0; }, kStepLimitMs)) {
          failure = "no sound arrived";
        } else {
          RunEventLoopMs(kWarmUpMs);
          LatencyWatch watch;
          const size_t audioBefore = peer.rx.AudioCount();
          const size_t videoBefore = peer.rx.VideoCount();
          const auto begin = Clock::now();
          for (auto _ : state) RunEventLoopMs(seconds * 1000);
          const size_t audioAfter = peer.rx.AudioCount();
          measured = std::chrono::duration<double>(Clock::now() - begin).count();
          pictures = static_cast<double>(peer.rx.VideoCount() - videoBefore);
          soundPerWall = static_cast<double>(audioAfter - audioBefore) * kAacFrameSeconds / measured;
          latencySamples = watch.Samples();
          latencyMax = watch.MaxMs();
          latencyLast = watch.LastMs();
        }
      }
    }
    dlg.reset();
  }
  ZQ_SetModulePath(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }

  state.counters["seconds"] = measured;
  state.counters["sound_per_wall"] = soundPerWall;
  state.counters["server_latency_max_ms"] = latencyMax;
  state.counters["server_latency_last_ms"] = latencyLast;
  state.counters["latency_samples"] = latencySamples;
  state.counters["pictures"] = pictures;
  std::string label = std::abs(soundPerWall - 1.0) <= kPaceTolerance ? "pace-within-1%:yes" : "pace-within-1%:NO";
  label += latencySamples > 0 && latencyMax < kLatencyTargetMs ? " latency<100ms:yes" : " latency<100ms:NO";
  state.SetLabel(label);
}
BENCHMARK(BM_ProgramSoundPace)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
