// The whole transport on loopback: a terminal sending to a receiver in the
// receive-only role, both with every thread they run in the program.
//
// The terminal uses FEC method 1 (fixed redundancy) at 30 % with groups of
// 22 and no pacing (no frame rate is set, so the frame interval is 0). Each
// access unit carries its sequence number in its first 8 bytes; the
// benchmark keeps, per number, when the unit was handed to
// IFace_SendVideoData, when its first and last media datagrams left (seen
// through the socket layer's sendto seam) and when the receiver's
// OnVideoPacketRecv delivered it.
//
// BM_EndToEndThroughput/pieces/nack: access units of `pieces` x 900 bytes
// sent as fast as they come back, with at most 480 pieces on the way (24
// units of 20, 8 of 60), so the send queue and the socket buffers never just
// fill. Reports the units delivered complete per second, the video
// datagrams the terminal sent per second (media, parity and
// retransmissions), parity per unit, units not delivered or delivered
// incomplete, and the kernel's drops on the receiver's sockets, counted
// apart from transport loss. Its length follows --benchmark_min_time.
//
// BM_EndToEndLatency/pieces/fps: access units handed over at a steady `fps`,
// 3 s of them after half a second of warm-up, whatever --benchmark_min_time says.
// Reports p50_ms and p99_ms from hand-over to delivery, and the three
// stretches in between: queue (hand-over to the first datagram leaving: the
// send thread's idle poll), wire (first to last datagram of the unit
// leaving) and recv (last datagram leaving to delivery: receive thread,
// facade worker, output thread). The label says whether p50 < 5 ms and
// p99 < 10 ms hold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ZQByteOrder.h"
#include "platform/PlatSocket.h"
#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/av/ZQTerminal.h"
#include "transport/rtp/ZQRtp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFecMethod = 1;
constexpr int kRedundancyPercent = 30;
constexpr int kFecGroupSize = 22;
constexpr int kSeqBytes = 8;
// Pieces on the way at most: with their parity about 640 KB of datagrams,
// which the receiver's 1 MiB socket buffer holds even when its receive
// thread falls behind for a moment. Larger windows overflow it at 60 pieces
// per unit (kernel drops), smaller ones measure the idle polls of the
// threads rather than the throughput.
constexpr uint32_t kThroughputWindowPieces = 480;
constexpr int kStallWaitMs = 200;               // no delivery for this long: a unit is given up
constexpr int kStallLimit = 20;                 // given-up units before the run is abandoned
constexpr int kLatencyRunS = 3;
constexpr int kWarmUpMs = 500;                  // units handed over before the measured ones
constexpr int kDrainWaitMs = 500;               // after the run, for the last units
constexpr double kTargetP50Ms = 5.0;
constexpr double kTargetP99Ms = 10.0;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Per access unit: the moments it passed, in ns of the steady clock (0:
// not yet). Written by the benchmark's thread, the terminal's send thread
// and the receiver's output thread.
struct UnitTimes {
  explicit UnitTimes(size_t n)
      : count(n),
        handed(new std::atomic<int64_t>[n]),
        firstOut(new std::atomic<int64_t>[n]),
        lastOut(new std::atomic<int64_t>[n]),
        delivered(new std::atomic<int64_t>[n]) {
    for (size_t i = 0; i < n; ++i) {
      handed[i].store(0);
      firstOut[i].store(0);
      lastOut[i].store(0);
      delivered[i].store(0);
    }
  }
  size_t count;
  std::unique_ptr<std::atomic<int64_t>[]> handed;
  std::unique_ptr<std::atomic<int64_t>[]> firstOut;
  std::unique_ptr<std::atomic<int64_t>[]> lastOut;
  std::unique_ptr<std::atomic<int64_t>[]> delivered;
};

// What the sendto seam sees going to the receiver's video port.
struct WireCount {
  std::atomic<uint16_t> videoPort{0};
  std::atomic<uint64_t> media{0};
  std::atomic<uint64_t> parity{0};
  std::atomic<uint64_t> retrans{0};
  std::atomic<UnitTimes*> times{nullptr};
};
WireCount g_wire;

// Counts the terminal's video datagrams and notes when each unit's first and
// last piece leave, then sends as the system would.
int CountingSendTo(plat::SockHandle s, const void* buf, int len, const plat::Ipv4Addr& to) {
  const uint8_t* d = static_cast<const uint8_t*>(buf);
  if (to.port == g_wire.videoPort.load(std::memory_order_relaxed) && len >= 2) {
    const int pt = d[1] & 0x7F;
    if (pt == kRtpPtVideo) {
      g_wire.media.fetch_add(1, std::memory_order_relaxed);
      constexpr int kFront = kRtpChannelHeaderBytes + kNetBlockHeadBytes;
      UnitTimes* t = g_wire.times.load(std::memory_order_acquire);
      if (t != nullptr && len >= kFront + kStreamPackHeaderBytes) {
        StreamPackHeader h{};
        StreamPackHeader_Read(d + kFront, &h);
        if (h.frameNumber < t->count) {
          const int64_t now = NowNs();
          if (h.pieceIndex == 0) t->firstOut[h.frameNumber].store(now, std::memory_order_relaxed);
          if (h.pieceIndex + 1u == h.pieceCount) t->lastOut[h.frameNumber].store(now, std::memory_order_relaxed);
        }
      }
    } else if (pt == kRtpPtFecParity) {
      g_wire.parity.fetch_add(1, std::memory_order_relaxed);
    } else if (pt >= kRtpPtRetransOffset) {
      g_wire.retrans.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return plat::SockSendToSystem(s, buf, len, to);
}

// The kernel's drop counter of the UDP socket bound to 127.0.0.1:`port`
// (the last column of /proc/net/udp, the count SO_RXQ_OVFL reports); 0 when
// the table cannot be read.
uint64_t KernelDrops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // column names
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, field;
    fields >> slot >> local;
    if (local != want) continue;
    std::string last;
    while (fields >> field) last = field;
    return std::strtoull(last.c_str(), nullptr, 10);
  }
  return 0;
}

// The receiving side: notes when each unit is delivered and how many came
// complete, incomplete, and the highest complete sequence number.
class TimedReceiver : public CAVProcess {
 public:
  explicit TimedReceiver(UnitTimes* times) : m_times(times) {}

  // runs on the receiver's video output thread
  void OnVideoPacketRecv(int, const uint8_t* pData, int nLen, int, int noLoss, int) override {
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    // An incomplete unit may lack its first piece, and with it its number.
    if (noLoss == 0 || nLen < kSeqBytes) {
      ++m_incomplete;
    } else {
      const uint64_t seq = zqwire::GetLe32(pData) | (static_cast<uint64_t>(zqwire::GetLe32(pData + 4)) << 32);
      if (seq < m_times->count) {
        m_times->delivered[seq].store(now, std::memory_order_relaxed);
        ++m_complete;
        m_settled = std::max(m_settled, seq + 1);
      }
    }
    m_cv.notify_all();
  }

  // Waits until every unit below `seq` is delivered or known lost (a later
  // one came), at most `waitMs`. False on time-out.
  bool WaitSettled(uint64_t seq, int waitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return m_settled >= seq; });
  }
  uint64_t Complete() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_complete;
  }
  uint64_t Incomplete() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_incomplete;
  }

 private:
  UnitTimes* m_times;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_settled = 0;  // guarded by m_mutex
  uint64_t m_complete = 0;
  uint64_t m_incomplete = 0;
};

// A terminal online toward a receiver on a free base of 127.0.0.1, with the
// sendto seam counting its video datagrams.
class Link {
 public:
  Link(size_t units, int nack) : times(units), rx(&times) {
    rx.SetVideoNack(nack);
    base = OpenReceiver(&rx, kFecMethod, kRedundancyPercent);
    if (base == 0) return;
    g_wire.videoPort.store(static_cast<uint16_t>(base + 2));
    g_wire.media.store(0);
    g_wire.parity.store(0);
    g_wire.retrans.store(0);
    g_wire.times.store(&times, std::memory_order_release);
    plat::SockReplaceSendTo(&CountingSendTo);
    for (int i = 0; i < 3; ++i) dropsBefore[i] = KernelDrops(static_cast<uint16_t>(base + kPortOffset[i]));
    tx.IFace_SetTransParams(kFecMethod, kRedundancyPercent, kFecGroupSize, nack);
    online = tx.IFace_OnlineUser("127.0.0.1", "127.0.0.1", base) == 0;
  }
  ~Link() {
    {
      CZQMutex lock(tx.OnlineLock());
      tx.IFace_OfflineUser();
    }
    rx.Close();
    plat::SockReplaceSendTo(nullptr);
    g_wire.times.store(nullptr);
    g_wire.videoPort.store(0);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool ok() const { return base != 0 && online; }

  // Stamps `unit` with `seq`, notes the moment and hands it over.
  void Send(std::vector<uint8_t>* unit, uint64_t seq) {
    zqwire::PutLe32(unit->data(), static_cast<uint32_t>(seq));
    zqwire::PutLe32(unit->data() + 4, static_cast<uint32_t>(seq >> 32));
    times.handed[seq].store(NowNs(), std::memory_order_relaxed);
    tx.IFace_SendVideoData(unit->data(), static_cast<uint32_t>(unit->size()));
  }

  // Drops on the receiver's three sockets since the link opened.
  uint64_t KernelDropsSince() const {
    uint64_t n = 0;
    for (int i = 0; i < 3; ++i) n += KernelDrops(static_cast<uint16_t>(base + kPortOffset[i])) - dropsBefore[i];
    return n;
  }

  static constexpr int kPortOffset[3] = {0, 2, 3};
  UnitTimes times;
  TimedReceiver rx;
  CZQTerminal tx{nullptr};
  uint16_t base = 0;
  bool online = false;
  uint64_t dropsBefore[3] = {0, 0, 0};
};

std::vector<uint8_t> MakeUnit(int pieces) {
  std::vector<uint8_t> u(static_cast<size_t>(pieces) * kVideoPieceBytes);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i % 251);
  return u;
}

void BM_EndToEndThroughput(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  const int nack = static_cast<int>(state.range(1));
  Link link(static_cast<size_t>(state.max_iterations) + 1, nack);
  if (!link.ok()) {
    state.SkipWithError("the receiver or the terminal could not be opened");
    return;
  }
  std::vector<uint8_t> unit = MakeUnit(pieces);
  const uint64_t window = std::max<uint64_t>(1, kThroughputWindowPieces / static_cast<uint32_t>(pieces));
  uint64_t seq = 0;
  int stalls = 0;
  for (auto _ : state) {
    link.Send(&unit, seq);
    ++seq;
    if (seq >= window && !link.rx.WaitSettled(seq + 1 - window, kStallWaitMs)) {
      if (++stalls > kStallLimit) {
        state.SkipWithError("the receiver stopped delivering");
        break;
      }
    }
  }
  const uint64_t complete = link.rx.Complete();
  const uint64_t media = g_wire.media.load();
  const uint64_t parity = g_wire.parity.load();
  const uint64_t retrans = g_wire.retrans.load();
  // The last units still on the way count as delivered when they come, but
  // not into the rates above.
  link.rx.WaitSettled(seq, kDrainWaitMs);
  const uint64_t allComplete = link.rx.Complete();

  state.SetItemsProcessed(static_cast<int64_t>(complete));
  state.SetBytesProcessed(static_cast<int64_t>(complete * unit.size()));
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(complete), benchmark::Counter::kIsRate);
  state.counters["datagrams_per_s"] =
      benchmark::Counter(static_cast<double>(media + parity + retrans), benchmark::Counter::kIsRate);
  state.counters["parity_per_frame"] = seq != 0 ? static_cast<double>(parity) / static_cast<double>(seq) : 0.0;
  state.counters["retrans"] = static_cast<double>(retrans);
  const uint64_t incomplete = link.rx.Incomplete();
  state.counters["frames_not_delivered"] =
      static_cast<double>(seq > allComplete + incomplete ? seq - allComplete - incomplete : 0);
  state.counters["frames_incomplete"] = static_cast<double>(incomplete);
  state.counters["kernel_drops"] = static_cast<double>(link.KernelDropsSince());
  state.counters["send_errors"] = static_cast<double>(link.tx.GetSendErrorCount());
  state.counters["stalls"] = stalls;
}
BENCHMARK(BM_EndToEndThroughput)
    ->ArgNames({"pieces", "nack"})
    ->Args({20, 0})
    ->Args({60, 0})
    ->Args({60, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void AddLatencyCounters(benchmark::State& state, const UnitTimes& t, uint64_t from, uint64_t to) {
  std::vector<double> total, queue, wire, recv;
  uint64_t missing = 0;
  for (uint64_t i = from; i < to; ++i) {
    const int64_t handed = t.handed[i].load(), first = t.firstOut[i].load(), last = t.lastOut[i].load(),
                  delivered = t.delivered[i].load();
    if (delivered == 0) {
      ++missing;
      continue;
    }
    total.push_back(Ms(delivered - handed));
    if (first != 0 && last != 0) {
      queue.push_back(Ms(first - handed));
      wire.push_back(Ms(last - first));
      recv.push_back(Ms(delivered - last));
    }
  }
  const double p50 = Percentile(total, 0.50), p99 = Percentile(total, 0.99);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = total.empty() ? 0.0 : *std::max_element(total.begin(), total.end());
  state.counters["queue_p50_ms"] = Percentile(queue, 0.50);
  state.counters["queue_p99_ms"] = Percentile(queue, 0.99);
  state.counters["wire_p50_ms"] = Percentile(wire, 0.50);
  state.counters["recv_p50_ms"] = Percentile(recv, 0.50);
  state.counters["recv_p99_ms"] = Percentile(recv, 0.99);
  state.counters["frames_not_delivered"] = static_cast<double>(missing);
  std::string label = "p50<5ms:";
  label += p50 < kTargetP50Ms ? "yes" : "NO";
  label += " p99<10ms:";
  label += p99 < kTargetP99Ms ? "yes" : "NO";
  state.SetLabel(label);
}

void BM_EndToEndLatency(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  const int fps = static_cast<int>(state.range(1));
  const uint64_t warmUp = static_cast<uint64_t>(fps) * kWarmUpMs / 1000;
  const uint64_t units = static_cast<uint64_t>(state.max_iterations) + warmUp;
  Link link(static_cast<size_t>(units), 0);
  if (!link.ok()) {
    state.SkipWithError("the receiver or the terminal could not be opened");
    return;
  }
  std::vector<uint8_t> unit = MakeUnit(pieces);
  const auto period = std::chrono::nanoseconds(1000000000 / fps);
  // The first half second meets threads just started, a receiver that has
  // not learnt the sender yet and the first quality reports; its units are
  // not measured.
  uint64_t seq = 0;
  auto next = Clock::now();
  for (; seq < warmUp; ++seq, next += period) {
    std::this_thread::sleep_until(next);
    link.Send(&unit, seq);
  }
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    link.Send(&unit, seq);
    ++seq;
    next += period;
  }
  link.rx.WaitSettled(seq, kDrainWaitMs);
  AddLatencyCounters(state, link.times, warmUp, seq);
  state.counters["frames_incomplete"] = static_cast<double>(link.rx.Incomplete());
  state.counters["kernel_drops"] = static_cast<double>(link.KernelDropsSince());
}
// One registration per frame rate: the run is kLatencyRunS seconds of units
// whatever --benchmark_min_time says.
void LatencyCases(benchmark::internal::Benchmark* b, int fps) {
  b->ArgNames({"pieces", "fps"})
      ->Args({20, fps})
      ->Args({60, fps})
      ->Iterations(fps * kLatencyRunS)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_EndToEndLatency)->Apply([](benchmark::internal::Benchmark* b) { LatencyCases(b, 30); });
BENCHMARK(BM_EndToEndLatency)->Apply([](benchmark::internal::Benchmark* b) { LatencyCases(b, 60); });

}  // namespace
