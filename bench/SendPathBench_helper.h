// What the send-path benchmarks measure with: the clocks, the CPU time of
// the process and of a thread, the peak resident set, percentiles, and a
// drain for the datagrams at the peer's three ports on a thread whose CPU
// time is kept apart.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatSocket.h"
#include "platform/PlatThread.h"
#include "transport/av/ZQAVProcess_test_helper.h"

namespace sendbench {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds to run: ZQ_BENCH_SECONDS when set to a positive number.
inline int RunSeconds(int defaultSeconds) {
  const char* s = std::getenv("ZQ_BENCH_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : defaultSeconds;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

inline double ProcessCpuMs() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e3;
}

inline double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The peak resident set starts again from what is resident now; false when
// the kernel does not allow it.
inline bool ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

// The peak resident set in MiB (VmHWM), or the process's maximum from
// getrusage when /proc cannot be read.
inline double PeakRssMb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_maxrss) / 1024.0;
}

// Plain UDP sockets at the peer's three ports that read and discard
// everything, on a thread ("BenchDrain") whose CPU time is kept apart.
class Drain {
 public:
  static constexpr int kPollMs = 10;

  Drain() {
    if (peer.base != 0) m_thread = std::thread([this] { Run(); });
  }
  ~Drain() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  bool ok() const { return peer.base != 0; }
  double CpuMs() const { return static_cast<double>(m_cpuUs.load()) / 1e3; }
  int64_t KernelDrops() const {
    int64_t n = 0;
    for (const LoopSocket* s : {peer.audio, peer.video, peer.nack}) {
      n += std::max<int64_t>(0, plat::SockKernelDrops(s->handle));
    }
    return n;
  }

  AvPeerPorts peer;

 private:
  // runs on the drain thread
  void Run() {
    plat::SetCurrentThreadName("BenchDrain");
    const double start = ThreadCpuMs();
    const plat::SockHandle socks[3] = {peer.audio->handle, peer.video->handle, peer.nack->handle};
    std::vector<uint8_t> buf(65536);
    while (!m_stop.load()) {
      bool readable[3] = {false, false, false};
      if (plat::SockPollReadable(socks, 3, kPollMs, readable) > 0) {
        for (int i = 0; i < 3; ++i) {
          plat::Ipv4Addr from;
          while (readable[i] && plat::SockRecvFrom(socks[i], buf.data(), static_cast<int>(buf.size()), &from) > 0) {
          }
        }
      }
      m_cpuUs.store(static_cast<int64_t>((ThreadCpuMs() - start) * 1e3));
    }
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_cpuUs{0};
  std::thread m_thread;
};

}  // namespace sendbench
