// The AV process's send path to a loopback socket.
//
// BM_AvSendPath: datagrams per second from SendVideoStreamData through the
// cutting, the send queue, the media frame head, the facade, FEC and RTP to
// sendto, with the send queue drained on the benchmark's thread (pacing off)
// and a receiver thread emptying the peer's socket. Argument: FEC redundancy
// in percent (0 = FEC off).
//
// BM_AvSendLatency: with the real send threads, the time from handing an
// access unit over to its first and its last datagram arriving at the
// peer's socket, pacing off, FEC at 30 %. Argument: pieces per access unit.
// Each unit is handed over at a random moment (0 to 3 ms after the last one
// arrived), as an encoder's output would be. Reported as p50 / p99 counters
// in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/PlatSocket.h"
#include "transport/av/ZQAVProcess.h"
#include "transport/rtp/ZQRtp.h"

namespace {

using Clock = std::chrono::steady_clock;

plat::SockHandle BindLoopback(uint16_t port) {
  plat::SockHandle s = plat::SockCreate(plat::SockType::kUdp);
  if (s < 0) return s;
  plat::SockSetRecvBuf(s, 8 << 20);
  plat::Ipv4Addr a;
  plat::ParseIpv4("127.0.0.1", &a.ip);
  a.port = port;
  if (plat::SockBind(s, a) != 0) {
    plat::SockClose(s);
    return plat::kInvalidSocket;
  }
  plat::SockSetNonBlocking(s, true);
  return s;
}

// The peer: its three sockets, and a thread that takes every video
// datagram, noting when the pieces of each frame arrive.
class Peer {
 public:
  Peer() {
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 200 && base == 0; ++i) {
      const uint16_t b = static_cast<uint16_t>(20000 + rng() % 30000);
      plat::SockHandle a = BindLoopback(b), v = BindLoopback(static_cast<uint16_t>(b + 2)),
                       n = BindLoopback(static_cast<uint16_t>(b + 3));
      if (a >= 0 && v >= 0 && n >= 0) {
        base = b;
        m_audio = a;
        m_video = v;
        m_nack = n;
      } else {
        for (plat::SockHandle s : {a, v, n}) {
          if (s >= 0) plat::SockClose(s);
        }
      }
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~Peer() {
    m_stop.store(true);
    m_thread.join();
    for (plat::SockHandle s : {m_audio, m_video, m_nack}) {
      if (s >= 0) plat::SockClose(s);
    }
  }

  // Arrival of the first and the last piece of `frame`, once both came.
  bool Arrivals(uint32_t frame, Clock::time_point* first, Clock::time_point* last) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (frame != m_frame || !m_haveLast) return false;
    *first = m_first;
    *last = m_last;
    return true;
  }
  uint64_t Datagrams() const { return m_datagrams.load(); }

  uint16_t base = 0;

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!m_stop.load()) {
      bool readable = false;
      if (plat::SockPollOne(m_video, true, false, false, 20, &readable, nullptr, nullptr) != 1) continue;
      for (;;) {
        const int n = plat::SockRecvFrom(m_video, buf.data(), static_cast<int>(buf.size()), nullptr);
        if (n < 0) break;
        const auto now = Clock::now();
        m_datagrams.fetch_add(1, std::memory_order_relaxed);
        constexpr int kFront = kRtpChannelHeaderBytes + kNetBlockHeadBytes;
        if (n < kFront + kStreamPackHeaderBytes || (buf[1] & 0x7F) != kRtpPtVideo) continue;
        StreamPackHeader h{};
        StreamPackHeader_Read(buf.data() + kFront, &h);
        std::lock_guard<std::mutex> lock(m_mu);
        if (h.frameNumber != m_frame || h.pieceIndex == 0) {
          m_frame = h.frameNumber;
          m_first = now;
          m_haveLast = false;
        }
        if (h.pieceIndex + 1u == h.pieceCount) {
          m_last = now;
          m_haveLast = true;
        }
      }
    }
  }

  plat::SockHandle m_audio = plat::kInvalidSocket;
  plat::SockHandle m_video = plat::kInvalidSocket;
  plat::SockHandle m_nack = plat::kInvalidSocket;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_datagrams{0};
  std::mutex m_mu;
  uint32_t m_frame = 0xFFFFFFFFu;
  bool m_haveLast = false;
  Clock::time_point m_first;
  Clock::time_point m_last;
  std::thread m_thread;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

constexpr uint32_t kPiecesPerUnit = 60;

void BM_AvSendPath(benchmark::State& state) {
  const int fec = static_cast<int>(state.range(0));
  Peer peer;
  CAVProcess av;
  av.SetManualSend(1);
  if (av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, fec, 28) != 1) {
    state.SkipWithError("Create failed");
    return;
  }
  const std::vector<uint8_t> unit(kVideoPieceBytes * kPiecesPerUnit, 0x5A);
  const uint64_t before = av.m_Avcom.m_objVideoPros.GetSendCount();
  const uint64_t received = peer.Datagrams();
  uint64_t pieces = 0;
  for (auto _ : state) {
    av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    uint32_t wait = 0;
    while (av.ProcessVideoSend(&wait) == kAvSendDone) ++pieces;
  }
  // Let the receiver catch up before counting what arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t datagrams = peer.Datagrams() - received;
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  state.counters["pieces_per_s"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
  state.counters["datagrams_per_piece"] = static_cast<double>(datagrams) / static_cast<double>(pieces);
  state.counters["blocks_sent"] = static_cast<double>(av.m_Avcom.m_objVideoPros.GetSendCount() - before);
  av.Close();
}
BENCHMARK(BM_AvSendPath)->Arg(0)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_AvSendLatency(benchmark::State& state) {
  const uint32_t pieces = static_cast<uint32_t>(state.range(0));
  Peer peer;
  CAVProcess av;  // no frame rate set: no pacing
  if (av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 30, 28) != 1) {
    state.SkipWithError("Create failed");
    return;
  }
  const std::vector<uint8_t> unit(kVideoPieceBytes * pieces, 0x5A);
  std::vector<double> firstMs;
  std::vector<double> lastMs;
  uint32_t frame = 0;
  // Access units come at any moment of the send thread's idle poll, not
  // right after the last one arrived.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> phaseUs(0, 3000);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(rng)));
    const auto handed = Clock::now();
    av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
    Clock::time_point first, last;
    const auto giveUp = handed + std::chrono::seconds(2);
    while (!peer.Arrivals(frame, &first, &last) && Clock::now() < giveUp) std::this_thread::yield();
    if (Clock::now() >= giveUp) {
      state.SkipWithError("a frame did not arrive whole");
      break;
    }
    firstMs.push_back(std::chrono::duration<double, std::milli>(first - handed).count());
    lastMs.push_back(std::chrono::duration<double, std::milli>(last - handed).count());
    ++frame;
  }
  state.counters["first_p50_ms"] = Percentile(firstMs, 0.50);
  state.counters["first_p99_ms"] = Percentile(firstMs, 0.99);
  state.counters["last_p50_ms"] = Percentile(lastMs, 0.50);
  state.counters["last_p99_ms"] = Percentile(lastMs, 0.99);
  av.Close();
}
BENCHMARK(BM_AvSendLatency)->Arg(1)->Arg(20)->Arg(60)->Arg(300)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
