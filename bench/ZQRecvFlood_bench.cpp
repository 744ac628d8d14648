// A flood of malformed datagrams against a sending AV process on loopback.
//
// BM_RecvFlood: an AV process with its real threads and the process tick
// shares 30 access units and 43 audio frames a second with a peer whose
// three sockets sit on 127.0.0.1. After a calm spell, the peer's own
// sockets (its address and ports) send malformed datagrams at 50,000 a
// second for the given number of seconds, cycling through the kinds the
// receive path refuses: another payload type, a header longer than the
// datagram, a datagram of nothing but the fixed header, a FEC extension with
// a group size of 0, a block head too short to be one, a sequence number far
// behind the stream, and a request record too short, at the audio, video and
// request ports. The log is written at debug level into a temporary folder.
//
// Counters: log_bytes_per_min and log_lines_per_min (what the log wrote
// during the flood, scaled to a minute), flood_datagrams (sent), media_per_s_calm and
// media_per_s_flood (datagrams the peer received from the process per
// second before and during the flood: sending must go on). With
// ZQ_FLOOD_KEEP_LOG set, the log folder is kept and named on stderr.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/zqlog/ZQLog.h"
#include "platform/PlatSocket.h"
#include "transport/av/ZQAVProcess.h"
#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/rtp/ZQRtp.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFloodPerSecond = 50000;
constexpr uint32_t kFloodBatch = 50;  // datagrams per millisecond
constexpr int kCalmSeconds = 2;

// A 12-byte RTP header, then `extra` and `payload`.
AvBytes Rtp(uint8_t first, uint8_t pt, uint16_t seq, const AvBytes& extra, const AvBytes& payload) {
  AvBytes d = {first, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0x12, 0x34};
  d.insert(d.end(), extra.begin(), extra.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// The channel's header: extension 18 of one word {group, k, position, 0}.
AvBytes Channel(uint8_t pt, uint16_t seq, uint8_t k, const AvBytes& payload) {
  return Rtp(0x90, pt, seq, AvBytes{0, 18, 0, 1, 1, k, 0, 0}, payload);
}

// The malformed datagrams, each with the port it goes to (0 audio, 2 video,
// 3 requests, counted from the peer's base).
struct Bad {
  int port;
  AvBytes datagram;
};

std::vector<Bad> FloodKinds() {
  return {
      {2, Rtp(0x80, 99, 7, {}, AvBytes(40, 1))},                                   // another payload type
      {0, Rtp(0x90, kRtpPtAudio, 7, AvBytes{0, 18, 0xFF, 0xFF}, AvBytes(40, 1))},  // header past the end
      {2, Rtp(0x80, kRtpPtVideo, 7, {}, {})},                                      // the fixed header alone
      {2, Channel(kRtpPtVideo, 30000, 0, AvBytes(40, 1))},                         // FEC group size 0
      {0, Channel(kRtpPtAudio, 30001, 10, AvBytes(5, 1))},                         // block head too short
      {2, Channel(kRtpPtVideo, 100, 10, AvBytes(5, 1))},                           // far behind the stream
      {3, Channel(kRtpPtNack, 200, 10, AvBytes(6, 1))},                            // request too short
  };
}

// Counts the datagrams arriving at one of the peer's sockets.
class Drain {
 public:
  explicit Drain(const LoopSocket* s) : m_sock(s), m_thread([this] { Run(); }) {}
  ~Drain() {
    m_stop.store(true);
    m_thread.join();
  }
  uint64_t Count() const { return m_count.load(); }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!m_stop.load()) {
      if (plat::SockPollOne(m_sock->handle, true, false, false, 20, nullptr, nullptr, nullptr) != 1) continue;
      while (plat::SockRecvFrom(m_sock->handle, buf.data(), static_cast<int>(buf.size()), nullptr) >= 0) {
        m_count.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  const LoopSocket* m_sock;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_count{0};
  std::thread m_thread;
};

void BM_RecvFlood(benchmark::State& state) {
  const int floodSeconds = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/zqfloodlogXXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ILogManager* log = logManagerInstance();
  log->setLoggerEnabled(0, true);
  log->setOutputDir(0, (std::string(dir) + "/").c_str());
  log->setConsoleEcho(0, false);
  log->setWriteFile(0, true);
  log->setMinLevel(0, LOG_DEBUG);
  log->startLogging();

  AvPeerPorts peer;
  CAVProcess av;
  if (peer.base == 0 || av.Create("127.0.0.1", 0, "127.0.0.1", peer.base, 1, 0, 22) != 1) {
    state.SkipWithError("no loopback peer or process");
    return;
  }
  const uint16_t to[4] = {av.GetAudioLocalPort(), 0, av.GetVideoLocalPort(), av.GetVideoNackLocalPort()};
  const LoopSocket* from[4] = {peer.audio, nullptr, peer.video, peer.nack};

  for (auto _ : state) {
    Drain audio(peer.audio), video(peer.video);
    std::atomic<bool> sharing{true};
    std::thread producer([&] {
      const AvBytes unit = AvPattern(6000), frame = AvPattern(400);
      auto next = Clock::now();
      for (int tick = 0; sharing.load(); ++tick) {
        if (tick % 3 == 0) av.SendVideoStreamData(unit.data(), static_cast<uint32_t>(unit.size()));
        if (tick % 2 == 0) av.SendAudioStreamData(static_cast<uint32_t>(frame.size()), frame.data());
        next += std::chrono::milliseconds(11);
        std::this_thread::sleep_until(next);
      }
    });

    std::this_thread::sleep_for(std::chrono::seconds(kCalmSeconds));
    const uint64_t calm = audio.Count() + video.Count();

    const std::vector<Bad> kinds = FloodKinds();
    const uint64_t bytesBefore = log->totalWrittenBytes();
    const uint64_t linesBefore = log->totalWrittenRecords();
    const uint64_t mediaBefore = audio.Count() + video.Count();
    uint64_t sent = 0;
    const auto start = Clock::now();
    auto next = start;
    const uint64_t total = static_cast<uint64_t>(kFloodPerSecond) * static_cast<uint64_t>(floodSeconds);
    while (sent < total) {
      for (uint32_t i = 0; i < kFloodBatch; ++i, ++sent) {
        const Bad& b = kinds[sent % kinds.size()];
        from[b.port]->SendTo(to[b.port], b.datagram);
      }
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    const double floodSecs = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t media = audio.Count() + video.Count() - mediaBefore;
    // Let the writer catch up with what the flood queued.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t bytes = log->totalWrittenBytes() - bytesBefore;
    const uint64_t lines = log->totalWrittenRecords() - linesBefore;
    sharing.store(false);
    producer.join();

    state.counters["log_bytes_per_min"] = static_cast<double>(bytes) * 60.0 / floodSecs;
    state.counters["log_lines_per_min"] = static_cast<double>(lines) * 60.0 / floodSecs;
    state.counters["flood_datagrams"] = static_cast<double>(sent);
    state.counters["flood_seconds"] = floodSecs;
    state.counters["media_per_s_calm"] = static_cast<double>(calm) / kCalmSeconds;
    state.counters["media_per_s_flood"] = static_cast<double>(media) / floodSecs;
  }
  av.Close();
  log->stopLogging();
  std::error_code ec;
  if (std::getenv("ZQ_FLOOD_KEEP_LOG") == nullptr) {
    std::filesystem::remove_all(dir, ec);
  } else {
    std::fprintf(stderr, "log kept in %s\n", dir);
  }
}

BENCHMARK(BM_RecvFlood)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
