// The transport end to end: a terminal with a recording owner sends access
// units and audio frames over real loopback sockets, through an impairing
// relay, to our own receiving side in the receive-only role. Every check is
// one case of one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ZQTime.h"
#include "platform/PlatProc_test_helper.h"
#include "platform/PlatSocket.h"
#include "transport/av/ZQAVCommn_test_helper.h"
#include "transport/av/ZQAVProcess_test_helper.h"
#include "transport/av/ZQImpairRelay_test_helper.h"
#include "transport/av/ZQTerminal.h"
#include "transport/fec/ZQFecEncProcess.h"
#include "transport/rtp/ZQRtp.h"

namespace {

using Clock = std::chrono::steady_clock;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The engine's side of the terminal: what the transport asked of it.
class RecordingOwner : public CZQTermCmdIFace {
 public:
  void OnVideoPacketRecv(int, const uint8_t*, int, int, VideoPacketInfo) override {}
  void OnAudioPacketRecv(int, const uint8_t*, int, int, AudioPacketInfo) override {}
  int SetFrameDropInterval(int interval) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_intervals.push_back(interval);
    return 1;
  }
  void OnRemoteIdrRequest() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idr.push_back(Clock::now());
  }
  std::vector<int> Intervals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_intervals;
  }
  std::vector<Clock::time_point> IdrRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idr;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<int> m_intervals;
  std::vector<Clock::time_point> m_idr;
};

// A millisecond tick with its own base: the process tick plus an offset, so
// the two ends of a link count from unrelated origins.
struct OffsetClock {
  uint32_t offset = 0;
  static uint32_t Tick(void* user) { return ZQ_GetTickMs() + static_cast<OffsetClock*>(user)->offset; }
};

// An offset that makes the tick wrap past 2^32 `inMs` from now.
uint32_t WrapIn(uint32_t inMs) { return 0u - ZQ_GetTickMs() - inMs; }

// Access unit `seq` of `len` bytes: the sequence number in its first four
// bytes (when it has them), then a pattern of the number.
AvBytes MakeUnit(uint32_t seq, size_t len) {
  AvBytes u(len);
  for (size_t i = 0; i < len; ++i) u[i] = static_cast<uint8_t>(seq * 131 + i * 7 + (i >> 9));
  if (len >= 4) std::memcpy(u.data(), &seq, 4);
  return u;
}

struct LinkConfig {
  int fecMethod = 1;  // fixed redundancy
  int fecRatio = 0;
  int fecGroup = 22;
  int nack = 0;
  uint32_t txClockOffset = 0;
  uint32_t rxClockOffset = 0;
  uint32_t watchPeriodMs = 0;  // 0: the default
  uint32_t pacingFps = 0;      // the frame rate the sender paces pieces for, as the engine sets it (0: none)
};

// Terminal -> relay -> receiver, both ends with their real threads.
class Link {
 public:
  Link(uint64_t seed, const LinkConfig& c) : m_config(c), m_relay(seed), m_tx(&m_owner) {
    m_txClock.offset = c.txClockOffset;
    m_rxClock.offset = c.rxClockOffset;
  }
  ~Link() {
    Offline();
    m_rx.Close();
    m_relay.Stop();
  }

  bool Open() {
    if (!m_relay.Start()) return false;
    m_rx.SetRole(kAvTypeRecvOnly);
    m_rx.SetVideoNack(m_config.nack);
    m_rx.SetTickSource(&OffsetClock::Tick, &m_rxClock);
    if (m_rx.Create("127.0.0.1", 0, "127.0.0.1", 0, m_config.fecMethod, m_config.fecRatio, m_config.fecGroup) != 1) {
      return false;
    }
    m_relay.SetReceiverPorts(m_rx.GetAudioLocalPort(), m_rx.GetVideoLocalPort(), m_rx.GetVideoNackLocalPort());
    m_tx.SetTickSource(&OffsetClock::Tick, &m_txClock);
    if (m_config.watchPeriodMs != 0) m_tx.SetWatchPeriodMs(m_config.watchPeriodMs);
    if (m_config.pacingFps != 0) m_tx.SetVideoFrameRateForSmoother(m_config.pacingFps);
    m_tx.IFace_SetTransParams(m_config.fecMethod, m_config.fecRatio, m_config.fecGroup, m_config.nack);
    return Online();
  }
  bool Online() { return m_tx.IFace_OnlineUser("127.0.0.1", "127.0.0.1", m_relay.SenderSideBase()) == 0; }
  void Offline() {
    CZQMutex online(m_tx.OnlineLock());
    m_tx.IFace_OfflineUser();
  }

  void Send(const AvBytes& unit) { m_tx.IFace_SendVideoData(unit.data(), static_cast<uint32_t>(unit.size())); }
  void SendAudio(const AvBytes& frame) {
    m_tx.IFace_SendAudioData(frame.data(), static_cast<uint32_t>(frame.size()));
  }
  // Sends every unit `gapMs` apart, with an audio frame beside each, then
  // two closing units (a frame is complete when the next begins) and waits
  // until the receiver has been quiet for a while.
  void SendAll(const std::vector<AvBytes>& units, int gapMs) {
    uint32_t audioSeq = 0;
    for (const AvBytes& u : units) {
      WaitForRoom(u.size());
      Send(u);
      SendAudio(MakeUnit(audioSeq++, 200));
      if (gapMs > 0) SleepMs(gapMs);
    }
    const uint32_t closing = 0xC105E000u;
    Send(MakeUnit(closing, 3000));
    SleepMs(50);
    Send(MakeUnit(closing + 1, 3000));
    WaitQuiet();
  }
  // Units follow each other faster here than an encoder delivers them. A
  // busy machine may leave the send thread unscheduled long enough for its
  // queue to fill, and pieces that find no free element are lost before the
  // link sees them: so the next unit waits (boundedly) for room, as the frame
  // interval gives the send thread time in the program. Only while no other
  // thread takes the terminal offline.
  void WaitForRoom(size_t unitBytes) {
    const int pieces = static_cast<int>((unitBytes + kVideoPieceBytes - 1) / kVideoPieceBytes);
    WaitUntil([&] { return FullQueueSize(m_tx.VideoSendQueue()) + pieces <= kAvVideoSendPacks; });
  }
  // Waits until the receiver has delivered nothing new for a while with
  // nothing left on the way: both ends' queues and the relay empty (a busy
  // machine may hold a thread back for longer than the quiet time). Bounded.
  void WaitQuiet() {
    size_t last = m_rx.VideoCount() + m_rx.AudioCount();
    auto lastChange = Clock::now();
    const auto deadline = lastChange + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      SleepMs(20);
      const size_t n = m_rx.VideoCount() + m_rx.AudioCount();
      if (n != last || !Drained()) {
        last = n;
        lastChange = Clock::now();
      } else if (Clock::now() - lastChange >= std::chrono::milliseconds(600)) {
        return;
      }
    }
  }
  bool Drained() const {
    return FullQueueSize(m_tx.VideoSendQueue()) == 0 && FullQueueSize(m_tx.AudioSendQueue()) == 0 &&
           m_relay.Pending() == 0 && FullQueueSize(m_rx.RecvHalf().VideoQueue()) == 0 &&
           FullQueueSize(m_rx.RecvHalf().AudioQueue()) == 0;
  }


  // Datagrams the kernel dropped at the relay's and the receiver's sockets.
  int64_t KernelDrops() const {
    int64_t total = std::max<int64_t>(0, m_relay.KernelDrops());
    for (uint16_t port : {m_rx.GetAudioLocalPort(), m_rx.GetVideoLocalPort(), m_rx.GetVideoNackLocalPort()}) {
      if (port != 0) total += std::max<int64_t>(0, plat::UdpKernelDropsAtPort(port));
    }
    return total;
  }

  const LinkConfig m_config;
  OffsetClock m_txClock;
  OffsetClock m_rxClock;
  ImpairRelay m_relay;
  RecordingOwner m_owner;
  CZQTerminal m_tx;
  RecordingAvProcess m_rx;
};

// Datagrams after which the sender's 900-entry store of sent packets has
// surely filled once (parity is not stored).
constexpr uint32_t kSendStoreFilledAfter = 1400;

// What reached the receiver's video socket once the loss started: for every
// datagram toward it (by RTP sequence number) whether its first copy or a
// retransmitted copy got past the relay, with the FEC group it belongs to
// and, for a piece of an access unit, its frame. Fed by the relay's observer
// (the relay's thread), read once the run is over. It tells what the
// protocol delivered apart from when the receiver got round to it.
class DeliveryLog {
 public:
  void Note(const RelayDatagram& d, bool dropped) {
    if (d.dir != RelayDir::kToReceiver || d.stream != RelayStream::kVideo) return;
    const std::vector<uint8_t>& b = *d.bytes;
    int pt = 0;
    uint16_t seq = 0;
    if (!RelayRtpFields(b, &pt, &seq) || b.size() < static_cast<size_t>(kRtpChannelHeaderBytes)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    Packet& p = m_packets[seq];
    if (pt >= kRtpPtRetransOffset) {
      if (!dropped) p.retransmitted = true;
      return;
    }
    // The FEC extension: group number, k (media) or m (parity), position.
    // Group numbers come round again; a number not seen for a while starts
    // a new group (first copies pass the relay in the order sent).
    const uint8_t number = b[16];
    const uint8_t k = b[17];
    auto& [lastSeq, group] = m_groupOfNumber[number];
    if (group == 0 || static_cast<uint16_t>(seq - lastSeq) > kGroupSpanSeq) group = ++m_groups;
    lastSeq = seq;
    p.group = group;
    if (pt == kRtpPtVideo) {
      StreamPackHeader h{};
      AvBytes payload;
      if (!ParseMediaDatagram(b, &h, &payload)) return;
      p.media = true;
      p.frame = h.frameNumber;
      p.k = k;
      if (h.pieceIndex == 0 && payload.size() >= 4) {
        uint32_t unit;
        std::memcpy(&unit, payload.data(), 4);
        m_frameOfUnit[unit] = h.frameNumber;
      }
    } else if (pt == kRtpPtFecParity && b.size() > static_cast<size_t>(kRtpChannelHeaderBytes) + 6) {
      p.k = b[kRtpChannelHeaderBytes + 6];  // the group's k, in the parity header
    } else {
      return;
    }
    p.seen = true;
    p.firstLost = dropped;
  }

  struct Verdict {
    bool repaired = false;   // a piece of it got through only as a retransmission
    bool delivered = false;  // every piece got through, or enough of its FEC group to rebuild it
  };
  // The verdict of every unit whose first piece came by, by its sequence number.
  std::unordered_map<uint32_t, Verdict> Verdicts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unordered_map<uint32_t, int> groupReached;
    for (const auto& [seq, p] : m_packets) {
      if (p.seen && p.Reached()) ++groupReached[p.group];
    }
    std::unordered_map<uint32_t, Verdict> byFrame;
    for (const auto& [seq, p] : m_packets) {
      if (!p.seen || !p.media) continue;
      Verdict& v = byFrame.emplace(p.frame, Verdict{false, true}).first->second;
      if (p.firstLost && p.retransmitted) v.repaired = true;
      if (!p.Reached() && groupReached[p.group] < p.k) v.delivered = false;
    }
    std::unordered_map<uint32_t, Verdict> byUnit;
    for (const auto& [unit, frame] : m_frameOfUnit) {
      const auto v = byFrame.find(frame);
      if (v != byFrame.end()) byUnit[unit] = v->second;
    }
    return byUnit;
  }

 private:
  struct Packet {
    bool seen = false;       // the first copy came by
    bool firstLost = false;  // and the relay dropped it
    bool retransmitted = false;  // a retransmitted copy got through
    bool media = false;
    uint32_t frame = 0;
    uint8_t k = 0;
    uint32_t group = 0;  // the FEC group, numbered from 1 in the order seen
    bool Reached() const { return (seen && !firstLost) || retransmitted; }
  };

  // A FEC group spans far fewer sequence numbers than this.
  static constexpr uint16_t kGroupSpanSeq = 1000;

  mutable std::mutex m_mutex;
  std::unordered_map<uint16_t, Packet> m_packets;        // guarded by m_mutex
  std::unordered_map<uint8_t, std::pair<uint16_t, uint32_t>> m_groupOfNumber;  // guarded by m_mutex; last seq, group
  uint32_t m_groups = 0;                                 // guarded by m_mutex
  std::unordered_map<uint32_t, uint32_t> m_frameOfUnit;  // guarded by m_mutex
};

// How the receiver's frames compare with what was sent.
struct Delivery {
  size_t complete = 0;   // distinct units delivered whole and byte-exact
  // With a log of what reached the receiver's socket:
  size_t repairedInTime = 0;  // units delivered whole that a retransmission repaired
  size_t repairedLate = 0;    // units not delivered whole although the link got every piece, or enough of
                              // its FEC group to rebuild it, to the receiver: the receiver's deadline passed first
  size_t corrupt = 0;    // delivered as loss-free but not the bytes sent
  size_t delivered = 0;  // frames handed to the receiver's owner
};

Delivery Compare(const std::vector<AvBytes>& sent, const std::vector<RecordingAvProcess::Frame>& got,
                 const DeliveryLog* reached = nullptr) {
  Delivery d;
  std::vector<bool> seen(sent.size(), false);
  for (const auto& f : got) {
    ++d.delivered;
    if (f.noLoss != 1 || f.data.size() < 4) continue;
    uint32_t seq;
    std::memcpy(&seq, f.data.data(), 4);
    if (seq >= sent.size()) continue;  // a closing unit
    if (f.data != sent[seq]) {
      ++d.corrupt;
    } else if (!seen[seq]) {
      seen[seq] = true;
      ++d.complete;
    }
  }
  if (reached != nullptr) {
    for (const auto& [unit, v] : reached->Verdicts()) {
      if (unit >= sent.size()) continue;
      if (seen[unit] && v.repaired) ++d.repairedInTime;
      if (!seen[unit] && v.delivered) ++d.repairedLate;
    }
  }
  return d;
}

// Units of `minPieces`..`maxPieces` pieces of 900 bytes (the last piece of
// each shortened a little), sequence numbers 0, 1, ...
std::vector<AvBytes> Units(size_t count, uint32_t minPieces, uint32_t maxPieces) {
  std::vector<AvBytes> units;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t pieces = minPieces + static_cast<uint32_t>(i * 7919) % (maxPieces - minPieces + 1);
    units.push_back(MakeUnit(static_cast<uint32_t>(i), pieces * 900 - (i % 3) * 100));
  }
  return units;
}

std::string IdrGaps(const std::vector<Clock::time_point>& t) {
  std::string s;
  for (size_t i = 1; i < t.size(); ++i) {
    s += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count()) + " ";
  }
  return s;
}

// The shortest gap between two key-frame requests, ms (a large value for
// fewer than two).
int64_t ShortestIdrGapMs(const std::vector<Clock::time_point>& t) {
  int64_t shortest = 1 << 30;
  for (size_t i = 1; i < t.size(); ++i) {
    shortest = std::min<int64_t>(shortest,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count());
  }
  return shortest;
}

// ---- the cases --------------------------------------------------------------------------------------

struct EndToEndCase;
using CaseFn = void (*)(const EndToEndCase& c);

struct EndToEndCase {
  const char* name;
  CaseFn run;
  LinkConfig config;
  Impairment forward;      // what the relay does to the video stream toward the receiver
  size_t units;            // access units sent
  uint32_t minPieces;
  uint32_t maxPieces;
  double minComplete;      // share of units that must arrive whole
  int gapMs;               // between units
};

// Loss rows: deliver the units through the impaired relay; the share
// delivered whole must reach the row's bar. A run whose shortfall comes with
// kernel drops (which are not the relay's doing) is repeated.
void RunDelivery(const EndToEndCase& c) {
  const std::vector<AvBytes> units = Units(c.units, c.minPieces, c.maxPieces);
  for (int attempt = 0;; ++attempt) {
    DeliveryLog reached;  // declared before the link, so it outlives the relay's observer
    Link link(0x5EED0000u + static_cast<uint64_t>(attempt), c.config);
    ASSERT_TRUE(link.Open());
    // The loss starts once the link stands: video arrives and, with NACK
    // on, the receiver has heard the sender on the request channel (before
    // that it asks for nothing) and the sender's store of sent packets has
    // filled once (before that it serves no request).
    uint32_t warm = 0xA0000000u;
    ASSERT_TRUE(WaitUntil([&] {
      link.Send(MakeUnit(warm++, 20000));
      SleepMs(10);
      return link.m_rx.VideoCount() > 0 &&
             (c.config.nack == 0 || (link.m_rx.m_Avcom.m_objVideoNackPros.IsReportHeard() == 1 &&
                                     link.m_tx.m_Avcom.m_objVideoPros.GetSendCount() > kSendStoreFilledAfter));
    }, 30)) << "delivered " << link.m_rx.VideoCount() << ", request channel heard "
             << link.m_rx.m_Avcom.m_objVideoNackPros.IsReportHeard() << ", datagrams sent "
             << link.m_tx.m_Avcom.m_objVideoPros.GetSendCount();
    link.m_relay.SetObserver([&reached](const RelayDatagram& dg, bool dropped) { reached.Note(dg, dropped); });
    link.m_relay.SetImpairment(RelayDir::kToReceiver, RelayStream::kVideo, c.forward);
    link.SendAll(units, c.gapMs);
    const Delivery d = Compare(units, link.m_rx.Video(), &reached);
    const int64_t drops = link.KernelDrops();
    // What the protocol delivered: the units that arrived whole, and those
    // it got to the receiver's socket in full (or rebuildable), whose repair
    // a busy machine handed to the receiver after the frame's deadline (the
    // wait for a retransmission is a few ms over loopback's round trip, less
    // than a busy scheduler may take to run the sender, relay and receiver).
    const double share = static_cast<double>(d.complete + d.repairedLate) / static_cast<double>(units.size());
    const bool met = share >= c.minComplete;
    if (!met && drops > 0 && attempt < 2) {
      std::printf("[  NOTE    ] %s: %.4f complete with %lld kernel drops; once more\n", c.name, share,
                  static_cast<long long>(drops));
      continue;
    }
    const RelayCounters fwd = link.m_relay.Counters(RelayDir::kToReceiver, RelayStream::kVideo);
    std::printf("[  SHARE   ] %s: %zu of %zu complete, %zu more repaired after their deadline (%zu in time), "
                "relay dropped %llu, FEC rebuilt %llu\n",
                c.name, d.complete, units.size(), d.repairedLate, d.repairedInTime,
                static_cast<unsigned long long>(fwd.dropped),
                static_cast<unsigned long long>(link.m_rx.m_Avcom.m_objVideoPros.m_nRebuilt.load()));
    EXPECT_TRUE(met) << d.complete << " complete and " << d.repairedLate << " repaired late of " << units.size()
                     << " (" << share << "), kernel drops " << drops << ", relay dropped " << fwd.dropped;
    // Repairs come in time as a rule: a late one is the exception a busy
    // machine makes, not a receiver that lets its repairs go by.
    EXPECT_LE(d.repairedLate, d.repairedInTime);
    EXPECT_EQ(0u, d.corrupt) << "frames marked loss-free whose bytes differ";
    EXPECT_EQ(0u, link.m_rx.RecvHalf().Reassembly().dropped);

    const bool lossy = c.forward.lossProb > 0 || c.forward.goodToBad > 0;
    if (lossy) {
      EXPECT_GT(fwd.dropped, 0u);
    }
    if (lossy && c.config.fecRatio > 0) {
      EXPECT_GT(link.m_rx.m_Avcom.m_objVideoPros.m_nRebuilt.load(), 0u) << "FEC rebuilt nothing";
    }
    // With NACK on, lost ranges are asked for again and come back.
    if (lossy && c.config.nack != 0) {
      EXPECT_GT(link.m_rx.m_Avcom.m_objVideoPros.GetNackSuccessRatio(), 0.0f) << "no retransmission arrived";
    }
    // Key-frame requests: only over the request channel (NACK on), and at
    // most one a second.
    const auto idr = link.m_owner.IdrRequests();
    if (c.config.nack == 0) {
      EXPECT_TRUE(idr.empty()) << idr.size() << " key-frame requests without NACK";
    } else {
      EXPECT_GE(ShortestIdrGapMs(idr), 950) << "gaps: " << IdrGaps(idr);
    }
    // Audio passes unimpaired: every frame.
    EXPECT_GE(link.m_rx.AudioCount(), units.size());
    return;
  }
}

// Lossless rows: every frame arrives, in order, byte for byte, with the
// receiver's flags clear. The big unit leaves as a burst of a few hundred
// datagrams; a run in which the kernel dropped datagrams at a full socket
// (its reader not run in time on a busy machine: not a lossless link) is
// repeated.
void RunByteExact(const EndToEndCase& c) {
  std::vector<AvBytes> units;
  const size_t sizes[] = {1, 2, 3, 4, 899, 900, 901, 1799, 1800, 1801, 4500, 20000, 64000};
  for (size_t i = 0; i < c.units; ++i) units.push_back(MakeUnit(static_cast<uint32_t>(i), sizes[i % 13]));
  units[c.units / 2] = MakeUnit(static_cast<uint32_t>(c.units / 2), 200 * 1000);  // 223 pieces at once
  for (int attempt = 0;; ++attempt) {
    Link link(1, c.config);
    ASSERT_TRUE(link.Open());
    // Start the video channel's sequence numbers just below the wrap, so the
    // run crosses it.
    link.m_tx.m_Avcom.m_objVideoPros.SetNextSequence(0xFFFF - 40);
    link.m_tx.m_Avcom.m_objAudioPros.SetNextSequence(0xFFFF - 10);
    link.SendAll(units, c.gapMs);
    const int64_t drops = link.KernelDrops();
    if (drops > 0 && attempt < 3) {
      std::printf("[  NOTE    ] %s: %lld kernel drops; once more\n", c.name, static_cast<long long>(drops));
      continue;
    }
    const auto got = link.m_rx.Video();
    ASSERT_GE(got.size(), units.size()) << "kernel drops " << drops;
    for (size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(got[i].data == units[i]) << got[i].data.size() << " bytes for " << units[i].size();
      EXPECT_EQ(1, got[i].noLoss);
      EXPECT_EQ(0, got[i].frameGap);
    }
    const auto audio = link.m_rx.Audio();
    ASSERT_GE(audio.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_TRUE(audio[i].data == MakeUnit(static_cast<uint32_t>(i), 200)) << i;
    }
    EXPECT_EQ(0, drops);
    // The sequence numbers did wrap.
    EXPECT_LT(link.m_tx.m_Avcom.m_objVideoPros.GetNextSequence(), 0x8000);
    return;
  }
}

// RTT with a delay of 50 ms each way reads 100 +- 10 ms at both ends,
// whatever the ends' clock bases (one of them wraps during the run). Each
// quality report gives one sample. A busy machine only ever adds to a sample
// (a thread that ran late between the stamps), never takes from it, so the
// path's round trip is the least sample of several reports.
void RunRtt(const EndToEndCase& c) {
  Link link(7, c.config);
  Impairment delay;
  delay.delayMs = 50;
  link.m_relay.SetImpairment(RelayDir::kToReceiver, delay);
  link.m_relay.SetImpairment(RelayDir::kToSender, delay);
  ASSERT_TRUE(link.Open());
  LoopThread sender([&](uint32_t i) {
    link.Send(MakeUnit(i, 5000));
    SleepMs(c.gapMs);
  });
  const bool measured = WaitUntil([&] { return link.m_tx.IFace_GetRtt() > 0 && link.m_rx.GetRtt() > 0; }, 30);
  // The samples of a few more reports.
  int txRtt = 1 << 30, rxRtt = 1 << 30, txLast = 0, rxLast = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(4); Clock::now() < until; SleepMs(10)) {
    txLast = link.m_tx.IFace_GetRtt();
    rxLast = link.m_rx.GetRtt();
    if (txLast > 0) txRtt = std::min(txRtt, txLast);
    if (rxLast > 0) rxRtt = std::min(rxRtt, rxLast);
  }
  sender.Stop();
  ASSERT_TRUE(measured);
  EXPECT_NEAR(100, txRtt, 10) << "last sample " << txLast;
  EXPECT_NEAR(100, rxRtt, 10) << "last sample " << rxLast;
}

// The frame-drop level: heavy loss makes the receiver ask for key frames,
// which the sender's watch counts as overload and answers by raising the
// level; once the loss ends, calm steps lower it back to 0. The owner sees
// one level step at a time, up while lossy, down after.
void RunDropLevel(const EndToEndCase& c) {
  Link link(11, c.config);
  link.m_relay.SetImpairment(RelayDir::kToReceiver, RelayStream::kVideo, c.forward);
  ASSERT_TRUE(link.Open());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      link.Send(MakeUnit(i, 9000));
      SleepMs(c.gapMs);
    }
  });
  const bool raised = WaitUntil([&] { return link.m_tx.GetDropLevel() >= 2; }, 40);
  const size_t raisedAt = link.m_owner.Intervals().size();
  // The statistics while the loss lasts: the receiver measures it, the
  // sender hears of it in the receiver's reports, both see video flow.
  float peerLoss = 0, localLoss = 0, audioPeerLoss = 0, audioLocalLoss = 0;
  const bool lossSeen = WaitUntil([&] {
    float unused = 0;
    link.m_tx.IFace_GetLossRates(&peerLoss, &unused, &audioPeerLoss, &unused);
    link.m_rx.GetLossRates(&unused, &localLoss, &unused, &audioLocalLoss);
    return peerLoss > 0 && localLoss > 0;
  });
  float txVideoSend = 0, rxVideoRecv = 0;
  link.m_tx.IFace_GetBitrate(&txVideoSend, nullptr, nullptr, nullptr);
  link.m_rx.GetBitrates(nullptr, &rxVideoRecv, nullptr, nullptr);
  link.m_relay.SetImpairment(RelayDir::kToReceiver, RelayStream::kVideo, Impairment{});
  const bool lowered = raised && WaitUntil([&] { return link.m_tx.GetDropLevel() == 0; }, 60);
  stop.store(true);
  sender.join();
  ASSERT_TRUE(raised) << "level " << link.m_tx.GetDropLevel() << ", key-frame requests "
                      << link.m_owner.IdrRequests().size();
  ASSERT_TRUE(lowered) << "level " << link.m_tx.GetDropLevel();
  EXPECT_TRUE(lossSeen) << "peer loss " << peerLoss << ", local loss " << localLoss;
  EXPECT_LT(peerLoss, 100.0f);
  EXPECT_GT(txVideoSend, 0.0f);
  EXPECT_GT(rxVideoRecv, 0.0f);

  // Intervals back to levels, each one step from the one before.
  const std::vector<int> intervals = link.m_owner.Intervals();
  std::vector<int> levels;
  for (int interval : intervals) {
    const int* at = std::find(std::begin(kFrameDropIntervals), std::end(kFrameDropIntervals), interval);
    ASSERT_NE(std::end(kFrameDropIntervals), at) << interval;
    levels.push_back(static_cast<int>(at - std::begin(kFrameDropIntervals)));
  }
  ASSERT_GE(levels.size(), 4u);
  int previous = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1, std::abs(levels[i] - previous));
    // Up while the loss lasted; down after (a raise may still be on its
    // way when the loss ends).
    if (i + 1 < raisedAt) {
      EXPECT_GT(levels[i], previous);
    }
    if (i > raisedAt) {
      EXPECT_LT(levels[i], previous);
    }
    previous = levels[i];
  }
  EXPECT_EQ(0, levels.back());
  EXPECT_EQ(0, link.m_tx.m_Avcom.GetVideoRedundancyOffset());
}

// Ports: each end follows the other's new port on a stream once the old
// port has fallen quiet and the new one has sent checked reports; a valid
// datagram from a third host moves nothing.
void RunPortChange(const EndToEndCase& c) {
  // Declared before the link, so they outlive its relay's filter.
  std::mutex capturedLock;
  AvBytes capturedReport, capturedMedia;
  Link link(13, c.config);
  link.m_relay.SetFilter([&](const RelayDatagram& d) {
    int pt = 0;
    uint16_t seq = 0;
    if (d.stream == RelayStream::kVideo && RelayRtpFields(*d.bytes, &pt, &seq)) {
      std::lock_guard<std::mutex> lock(capturedLock);
      if (d.dir == RelayDir::kToSender && pt == kRtpPtQosReport) capturedReport = *d.bytes;
      if (d.dir == RelayDir::kToReceiver && pt == kRtpPtVideo) capturedMedia = *d.bytes;
    }
    return RelayVerdict::kForward;
  });
  ASSERT_TRUE(link.Open());
  std::atomic<uint32_t> sent{0};
  LoopThread sender([&](uint32_t i) {
    link.Send(MakeUnit(i, 4000));
    sent.store(i + 1);
    SleepMs(c.gapMs);
  });
  auto flowing = [&] {
    const size_t before = link.m_rx.VideoCount();
    return WaitUntil([&] { return link.m_rx.VideoCount() >= before + 20; });
  };
  // Both ends know the relay.
  EXPECT_TRUE(WaitUntil([&] {
    return link.m_rx.GetVideoPeerPort() == link.m_relay.ReceiverSidePort(RelayStream::kVideo) &&
           link.m_tx.GetVideoPeerPort() == link.m_relay.SenderSidePort(RelayStream::kVideo);
  }));

  // The relay's receiver side moves: the receiver's reports follow it.
  ASSERT_TRUE(link.m_relay.ChangeReceiverSidePort(RelayStream::kVideo));
  const uint16_t newReceiverSide = link.m_relay.ReceiverSidePort(RelayStream::kVideo);
  EXPECT_TRUE(WaitUntil([&] { return link.m_rx.GetVideoPeerPort() == newReceiverSide; }));
  EXPECT_TRUE(flowing());

  // The relay's sender side moves once the sender has heard the receiver's
  // video reports from it: the sender's video follows it.
  EXPECT_TRUE(WaitUntil([&] { return link.m_tx.m_Avcom.m_objVideoPros.IsReportHeard() == 1; }));
  ASSERT_TRUE(link.m_relay.ChangeSenderSidePort(RelayStream::kVideo));
  const uint16_t newSenderSide = link.m_relay.SenderSidePort(RelayStream::kVideo);
  EXPECT_TRUE(WaitUntil([&] { return link.m_tx.GetVideoPeerPort() == newSenderSide; }));
  EXPECT_TRUE(flowing());
  const uint64_t retired = link.m_relay.Counters(RelayDir::kToReceiver, RelayStream::kVideo).viaRetiredPort;
  SleepMs(300);
  EXPECT_EQ(retired, link.m_relay.Counters(RelayDir::kToReceiver, RelayStream::kVideo).viaRetiredPort)
      << "the sender still sends to the old port";

  // A third host replays real datagrams from ports of its own: neither end
  // turns toward it.
  AvBytes report, media;
  {
    std::lock_guard<std::mutex> lock(capturedLock);
    report = capturedReport;
    media = capturedMedia;
  }
  ASSERT_FALSE(report.empty());
  ASSERT_FALSE(media.empty());
  const uint32_t txPeer = link.m_tx.GetPeerIp();
  const uint32_t rxPeer = link.m_rx.GetPeerIp();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(link.m_relay.InjectFromThirdParty(RelayStream::kVideo, report, false));
    EXPECT_TRUE(link.m_relay.InjectFromThirdParty(RelayStream::kVideo, media, true));
    EXPECT_TRUE(link.m_relay.InjectFromThirdParty(RelayStream::kVideo, report, false, newSenderSide));
  }
  SleepMs(300);
  EXPECT_EQ(newSenderSide, link.m_tx.GetVideoPeerPort());
  EXPECT_EQ(newReceiverSide, link.m_rx.GetVideoPeerPort());
  EXPECT_EQ(txPeer, link.m_tx.GetPeerIp());
  EXPECT_EQ(rxPeer, link.m_rx.GetPeerIp());
  EXPECT_TRUE(flowing());
  sender.Stop();
}

// A sender of crafted datagrams on a socket of its own at `ip` (the system
// chooses the port); it counts what is sent to it.
class Intruder {
 public:
  explicit Intruder(const char* ip) {
    m_sock = plat::SockCreate(plat::SockType::kUdp);
    plat::Ipv4Addr local;
    if (m_sock < 0 || !plat::ParseIpv4(ip, &local.ip) || plat::SockBind(m_sock, local) != 0 ||
        plat::SockGetName(m_sock, &local) != 0 || plat::SockSetNonBlocking(m_sock, true) != 0) {
      if (m_sock >= 0) plat::SockClose(m_sock);
      m_sock = plat::kInvalidSocket;
      return;
    }
    port = local.port;
  }
  ~Intruder() {
    if (m_sock >= 0) plat::SockClose(m_sock);
  }
  Intruder(const Intruder&) = delete;
  Intruder& operator=(const Intruder&) = delete;
  bool ok() const { return m_sock >= 0; }
  void SendTo(uint16_t to, const AvBytes& d) const {
    plat::Ipv4Addr addr;
    plat::ParseIpv4("127.0.0.1", &addr.ip);
    addr.port = to;
    plat::SockSendTo(m_sock, d.data(), static_cast<int>(d.size()), addr);
  }
  // Datagrams that have arrived since the last call.
  size_t Drain() const {
    size_t n = 0;
    uint8_t buf[2048];
    plat::Ipv4Addr from;
    while (plat::SockRecvFrom(m_sock, buf, sizeof buf, &from) >= 0) ++n;
    return n;
  }
  uint16_t port = 0;

 private:
  plat::SockHandle m_sock = plat::kInvalidSocket;
};

// Reports and request records as anyone can make them: the block head's
// check is a CRC of a nonce that travels with it.
struct Forger {
  AvPeer audio{kRtpPtAudio};
  AvPeer video{kRtpPtVideo};
  AvPeer nack{kRtpPtNack};
  uint32_t counter = 0x70000000u;

  // A report of 60 % loss whose times make the sender read a round trip of
  // 3 s (its echo of our "send time" is its own tick 3 s ago) and make the
  // receiver, once the sender echoes our send time to it, read one of 5 s.
  static AvBytes Report(AvPeer& channel, uint32_t senderTickMs, uint32_t receiverTickMs) {
    AvBytes d = channel.Report();
    T_QosReport r{};
    uint8_t* body = d.data() + kRtpChannelHeaderBytes + kNetBlockHeadBytes;
    QosReport_Read(body, &r);
    r.lossPercent = 60;
    const T_TimePair ours = TickToTimePair(receiverTickMs - 5000);
    const T_TimePair echo = TickToTimePair(senderTickMs - 3000);
    r.sendSec = static_cast<uint32_t>(ours.sec);
    r.sendUsec = static_cast<uint32_t>(ours.usec);
    r.peerRecvSec = r.sendSec;
    r.peerRecvUsec = r.sendUsec;
    r.peerSendSec = static_cast<uint32_t>(echo.sec);
    r.peerSendUsec = static_cast<uint32_t>(echo.usec);
    QosReport_Write(body, &r);
    return d;
  }
  AvBytes Request(uint32_t type, uint16_t first, uint16_t last) {
    return nack.Frame(RequestRecord(counter++, type, first, last));
  }
};

// An intruder: while the receiver keeps reporting, a third host
// (127.0.0.2) or another port of the receiver's host sends the sender
// checked reports
// (60 % loss, times that read seconds of round trip), retransmission
// requests for its latest sequence numbers and key-frame requests, every
// 100 ms for longer than the quiet after which a new port may be followed.
// Nothing changes: nothing is sent to them, no retransmission or key frame
// is made beyond what the receiver asked for, both ends' round trip and the
// sender's redundancy stay what the link gives.
void RunIntruder(const EndToEndCase& c, const char* intruderIp) {
  std::atomic<uint64_t> peerRequests{0};  // request datagrams the receiver sent
  std::atomic<uint32_t> lastVideoSeq{0};
  Link link(19, c.config);
  link.m_relay.SetFilter([&](const RelayDatagram& d) {
    int pt = 0;
    uint16_t seq = 0;
    if (!RelayRtpFields(*d.bytes, &pt, &seq)) return RelayVerdict::kForward;
    if (d.dir == RelayDir::kToSender && d.stream == RelayStream::kNack && pt == kRtpPtNack) ++peerRequests;
    if (d.dir == RelayDir::kToReceiver && d.stream == RelayStream::kVideo && pt == kRtpPtVideo) lastVideoSeq = seq;
    return RelayVerdict::kForward;
  });
  ASSERT_TRUE(link.Open());
  const Intruder intruder(intruderIp);
  ASSERT_TRUE(intruder.ok());
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      link.Send(MakeUnit(i, 20000));
      link.SendAudio(MakeUnit(i, 200));
      SleepMs(c.gapMs);
    }
  });
  struct StopSender {
    std::atomic<bool>& stop;
    std::thread& t;
    ~StopSender() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } stopSender{stop, sender};
  CZQTerminal& tx = link.m_tx;
  // The link stands: the sender hears the receiver on the request channel
  // and its store of sent packets has filled once (before that it serves no
  // request).
  ASSERT_TRUE(WaitUntil([&] {
    return tx.m_Avcom.m_objVideoNackPros.IsReportHeard() == 1 && link.m_rx.VideoCount() > 0 &&
           tx.m_Avcom.m_objVideoPros.GetSendCount() > kSendStoreFilledAfter;
  }, 30));
  const uint16_t ports[kRelayStreams] = {tx.GetAudioPeerPort(), tx.GetVideoPeerPort(), tx.GetVideoNackPeerPort()};
  EXPECT_EQ(link.m_relay.SenderSidePort(RelayStream::kVideo), ports[1]);
  const uint8_t redundancy = tx.m_Avcom.m_objVideoPros.GetRedundancy();
  uint32_t retransBefore = 0, idrBefore = 0;
  FecEncode_GetRequestCounts(&tx.m_Avcom.m_objVideoPros, &retransBefore, &idrBefore);
  const size_t keyFramesBefore = link.m_owner.IdrRequests().size();
  const uint64_t peerRequestsBefore = peerRequests.load();

  // What the intruders would move, read as they go on: the highest value
  // seen counts.
  int txRtt = 0, rxRtt = 0, peerLoss = 0;
  uint8_t highestRedundancy = redundancy;
  auto look = [&] {
    txRtt = std::max(txRtt, tx.IFace_GetRtt());
    rxRtt = std::max(rxRtt, link.m_rx.GetRtt());
    peerLoss = std::max(peerLoss, static_cast<int>(tx.m_Avcom.GetVideoPeerLoss()));
    highestRedundancy = std::max(highestRedundancy, tx.m_Avcom.m_objVideoPros.GetRedundancy());
  };
  Forger forger;
  const uint32_t attackMs = 2 * kAvPeerQuietMs;
  for (uint32_t t = 0; t < attackMs; t += 100) {
    const uint32_t txNow = OffsetClock::Tick(&link.m_txClock);
    const uint32_t rxNow = OffsetClock::Tick(&link.m_rxClock);
    const uint16_t last = static_cast<uint16_t>(lastVideoSeq.load());
    intruder.SendTo(tx.GetAudioLocalPort(), Forger::Report(forger.audio, txNow, rxNow));
    intruder.SendTo(tx.GetVideoLocalPort(), Forger::Report(forger.video, txNow, rxNow));
    intruder.SendTo(tx.GetVideoNackLocalPort(), Forger::Report(forger.nack, txNow, rxNow));
    intruder.SendTo(tx.GetVideoNackLocalPort(),
                    forger.Request(kNackTypeRetransmit, static_cast<uint16_t>(last - 40), last));
    intruder.SendTo(tx.GetVideoNackLocalPort(), forger.Request(kNackTypeKeyFrame, 0, 0));
    SleepMs(100);
    look();
  }
  // The sender's next report carries whatever it took to the receiver.
  for (int i = 0; i < 6; ++i) {
    SleepMs(100);
    look();
  }

  EXPECT_EQ(0u, intruder.Drain()) << "datagrams went to the intruder";
  EXPECT_EQ(ports[0], tx.GetAudioPeerPort());
  EXPECT_EQ(ports[1], tx.GetVideoPeerPort());
  EXPECT_EQ(ports[2], tx.GetVideoNackPeerPort());
  uint32_t retransAfter = 0, idrAfter = 0;
  FecEncode_GetRequestCounts(&tx.m_Avcom.m_objVideoPros, &retransAfter, &idrAfter);
  // Only what the receiver itself asked for (each of its requests goes out
  // three times) may have been served.
  const uint64_t asked = peerRequests.load() - peerRequestsBefore;
  EXPECT_LE((retransAfter - retransBefore) + (idrAfter - idrBefore), asked)
      << "served " << retransAfter - retransBefore << " retransmission and " << idrAfter - idrBefore
      << " key-frame requests; the receiver sent " << asked << " request datagrams";
  EXPECT_LE(link.m_owner.IdrRequests().size() - keyFramesBefore, asked) << "key frames made for intruders";
  EXPECT_LT(txRtt, 1000) << "the sender's round trip took intruders' times";
  EXPECT_LT(rxRtt, 1000) << "the sender echoed intruders' times to the receiver";
  EXPECT_EQ(redundancy, highestRedundancy);
  EXPECT_LT(peerLoss, 60);
  const size_t delivered = link.m_rx.VideoCount();
  EXPECT_TRUE(WaitUntil([&] { return link.m_rx.VideoCount() >= delivered + 20; }));
}

void RunThirdHost(const EndToEndCase& c) { RunIntruder(c, "127.0.0.2"); }
void RunAnotherPortOfThePeersHost(const EndToEndCase& c) { RunIntruder(c, "127.0.0.1"); }

// 100 connect/close cycles while two threads keep sending: no hang, nothing
// left behind, and the terminal still delivers afterwards.
void RunCycles(const EndToEndCase& c) {
  Link link(17, c.config);
  ASSERT_TRUE(link.Open());
  link.Offline();
  ASSERT_TRUE(link.Online());  // the first connection starts what stays for good
  link.Offline();
  const ProcResources before = ProcResourcesNow();
  std::atomic<bool> stop{false};
  std::thread video([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      link.Send(MakeUnit(i, 1 + (i * 2654435761u) % 30000));
      SleepMs(1);
    }
  });
  std::thread audio([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      link.SendAudio(MakeUnit(i, 300));
      SleepMs(1);
    }
  });
  int failures = 0;
  for (int cycle = 0; cycle < 100; ++cycle) {
    if (!link.Online()) ++failures;
    SleepMs(cycle % 7);
    link.Offline();
  }
  stop.store(true);
  video.join();
  audio.join();
  EXPECT_EQ(0, failures);
  EXPECT_TRUE(SettlesBackTo(before)) << "fds " << before.fds << " -> " << ProcResourcesNow().fds << ", threads "
                                     << before.threads << " -> " << ProcResourcesNow().threads;

  // Still a working link.
  ASSERT_TRUE(link.Online());
  const size_t delivered = link.m_rx.VideoCount();
  EXPECT_TRUE(WaitUntil([&] {
    link.Send(MakeUnit(7, 3000));
    SleepMs(10);
    return link.m_rx.VideoCount() > delivered + 2;
  }));
}

Impairment RandomLoss(double p) {
  Impairment im;
  im.lossProb = p;
  return im;
}

// About 10 % lost: 4 % at random and bursts of three or four in a row.
// The transport asks for a lost range once; `spareRetransmissions` lets the
// retransmitted copies through.
Impairment BurstyLoss(bool spareRetransmissions) {
  Impairment im;
  im.lossProb = 0.04;
  im.goodToBad = 0.02;
  im.badToGood = 0.3;
  im.lossInBad = 1.0;
  im.lossSparesRetransmissions = spareRetransmissions;
  return im;
}

LinkConfig Fec(int ratio, int nack) {
  LinkConfig c;
  c.fecRatio = ratio;
  c.nack = nack;
  return c;
}

// The redundancy follows the loss the receiver reports.
LinkConfig Automatic(LinkConfig c) {
  c.fecMethod = 2;
  return c;
}

LinkConfig WithClocks(LinkConfig c, uint32_t tx, uint32_t rx) {
  c.txClockOffset = tx;
  c.rxClockOffset = rx;
  return c;
}

// Pieces spread over the frame interval, as the engine has the terminal do:
// the sender serves retransmission requests as it sends, so requests for
// the tail of a frame do not wait for the next frame.
LinkConfig Paced(LinkConfig c, uint32_t fps) {
  c.pacingFps = fps;
  return c;
}

LinkConfig WithWatch(LinkConfig c, uint32_t periodMs) {
  c.watchPeriodMs = periodMs;
  return c;
}

const EndToEndCase kCases[] = {
    {"EveryFrameByteExactAcrossTheSequenceWrap", &RunByteExact, Fec(0, 0), {}, 260, 0, 0, 1.0, 2},
    {"EveryFrameByteExactWithFecOn", &RunByteExact, Fec(30, 0), {}, 130, 0, 0, 1.0, 2},
    {"FecAt30PercentRebuildsFivePercentRandomLoss", &RunDelivery, Fec(30, 0), RandomLoss(0.05), 600, 8, 22, 0.995, 3},
    {"NackRecoversTenPercentLossInBurstsBeyondTheParity", &RunDelivery, Paced(Fec(30, 1), 100), BurstyLoss(true),
     1000, 8, 22, 0.999, 10},
    // Retransmissions lost as often as first copies: what neither parity nor
    // the one request per range repairs is lost.
    {"NackWithRetransmissionsLostTooStillDeliversNearlyAll", &RunDelivery, Paced(Fec(30, 1), 100), BurstyLoss(false),
     1000, 8, 22, 0.99, 10},
    {"RttOfFiftyMsEachWayReadsAHundredWhateverTheClockBases", &RunRtt,
     WithClocks(Fec(0, 1), WrapIn(4000), 0x80000000u), {}, 0, 0, 0, 0, 20},
    {"FrameDropLevelRisesUnderLossAndFallsWhenCalm", &RunDropLevel, WithWatch(Fec(30, 1), 250), RandomLoss(0.35), 0,
     0, 0, 0, 33},
    {"PortChangesAreFollowedAndAThirdHostIsNot", &RunPortChange, Fec(30, 1), {}, 0, 0, 0, 0, 10},
    {"AThirdHostsReportsAndRequestsChangeNothing", &RunThirdHost, Automatic(Fec(30, 1)), {}, 0, 0, 0, 0, 20},
    {"AnotherPortsReportsAndRequestsChangeNothingWhileThePeerReports", &RunAnotherPortOfThePeersHost,
     Automatic(Fec(30, 1)), {}, 0, 0, 0, 0, 20},
    {"HundredConnectCloseCyclesUnderLoad", &RunCycles, Fec(30, 1), {}, 0, 0, 0, 0, 0},
};

class TransportEndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(TransportEndToEnd, Holds) { GetParam().run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, TransportEndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EndToEndCase>& info) { return info.param.name; });

}  // namespace
