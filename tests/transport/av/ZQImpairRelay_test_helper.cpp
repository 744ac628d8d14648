/*
 * Runs a loopback UDP relay between a sender and a receiver that forwards each direction and
 * stream through seeded loss, bursty loss, delay, jitter, reordering and duplication. Start binds
 * sender-side sockets at a random base plus per-stream offsets, receiver-side sockets and a wake
 * socket on ephemeral ports, then starts a worker running Run. Each pass of Run polls every
 * socket, feeds each datagram through Arrive, which drops it or pushes it into the held queue, and
 * hands due entries to Send through ReleaseDue. All shared state is guarded by m_lock; control
 * calls that change sockets call Wake so the poll returns early. WaitIdle waits on m_changed,
 * which Run notifies after every pass.
 */
#include "transport/av/ZQImpairRelay_test_helper.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/TestPorts_test_helper.h"

namespace {

// Sized above the largest UDP payload, so the single read buffer in ReadAll always holds a whole
// datagram.
constexpr int kMaxDatagramBytes = 65536;
// Each try draws one base and needs every stream port at base plus offset to bind; a try where any
// bind fails closes what it opened and draws again.
constexpr int kBaseSearchTries = 200;
constexpr uint16_t kBaseLow = kTestPortBaseLow;  // sender-side bases, below the ephemeral ports
constexpr uint16_t kBaseSpan = kTestPortBaseSpan;
// Arrive reads u[0] to u[5] in the order listed here.
constexpr int kDrawsPerDatagram = 6;  // loss, chain move, loss in bad, jitter, reorder, duplicate

// Packs 127.0.0.x into one 32-bit value with 127 in the top byte; Loopback(1) is 0x7F000001.
uint32_t Loopback(int last) { return (127u << 24) | static_cast<uint32_t>(last); }

// A uniform draw in [0, 1) from the top 53 bits, the same on every library.
double Unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Returns 0 for an invalid handle or a failed name lookup, so callers can treat 0 as no port.
uint16_t PortOf(plat::SockHandle s) {
  plat::Ipv4Addr a;
  if (s < 0 || plat::SockGetName(s, &a) != 0) return 0;
  return a.port;
}

}  // namespace

// Accepts only datagrams of at least 4 bytes whose top two bits are 2; the type is byte 1 without
// its top bit and the sequence is bytes 2 and 3 big-endian. Example: 80 E0 12 34 gives type 96 and
// sequence 0x1234.
bool RelayRtpFields(const std::vector<uint8_t>& d, int* payloadType, uint16_t* seq) {
  if (d.size() < 4 || (d[0] >> 6) != 2) return false;
  if (payloadType != nullptr) *payloadType = d[1] & 0x7F;
  if (seq != nullptr) *seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
  return true;
}

// Keeps only the seed; no socket or thread exists until Start.
ImpairRelay::ImpairRelay(uint64_t seed) : m_seed(seed) {}

ImpairRelay::~ImpairRelay() { Stop(); }

// Port 0 lets the system choose; on a failed parse, bind or switch to non-blocking the socket is
// closed and kInvalidSocket returned. Non-blocking is required so the read loops in ReadAll end
// when a socket is empty.
plat::SockHandle ImpairRelay::OpenSocket(const char* ip, uint16_t port) {
  const plat::SockHandle s = plat::SockCreate(plat::SockType::kUdp);
  if (s < 0) return plat::kInvalidSocket;
  plat::Ipv4Addr local;
  local.port = port;
  // Large buffers so that bursts the relay holds or releases at once do not
  // overflow its own queues; the kernel caps them at its maximum.
  plat::SockSetRecvBuf(s, kRelaySocketBufferBytes);
  plat::SockSetSendBuf(s, kRelaySocketBufferBytes);
  if (!plat::ParseIpv4(ip, &local.ip) || plat::SockBind(s, local) != 0 || plat::SockSetNonBlocking(s, true) != 0) {
    plat::SockClose(s);
    return plat::kInvalidSocket;
  }
  return s;
}

// Returns false when already running or when any socket fails; a failure leaves CloseAll having
// closed everything and m_running false.
bool ImpairRelay::Start() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_running) return false;

  m_wake = OpenSocket("127.0.0.1", 0);
  m_wakePort = PortOf(m_wake);
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < kBaseSearchTries && m_base == 0 && m_wake >= 0; ++attempt) {
    const uint16_t b = static_cast<uint16_t>(kBaseLow + pick() % kBaseSpan);
    plat::SockHandle s[kRelayStreams];
    bool all = true;
    for (int i = 0; i < kRelayStreams; ++i) {
      s[i] = OpenSocket("127.0.0.1", static_cast<uint16_t>(b + kRelayStreamPortOffset[i]));
      all = all && s[i] >= 0;
    }
    if (!all) {
      for (plat::SockHandle h : s) {
        if (h >= 0) plat::SockClose(h);
      }
      continue;
    }
    m_base = b;
    // Each sender side begins with one socket; ChangeSenderSidePort appends, and the last entry is
    // the current one.
    for (int i = 0; i < kRelayStreams; ++i) m_senderSide[i].socks.assign(1, s[i]);
  }
  bool ok = m_wake >= 0 && m_base != 0;
  for (int i = 0; i < kRelayStreams && ok; ++i) {
    m_receiverSide[i] = OpenSocket("127.0.0.1", 0);
    ok = m_receiverSide[i] >= 0;
  }
  if (!ok) {
    CloseAll();
    return false;
  }

  for (int d = 0; d < kRelayDirs; ++d) {
    for (int s = 0; s < kRelayStreams; ++s) {
      Lane& lane = m_lanes[d][s];
      // Seeding from both halves of the seed plus direction and stream makes every lane's draws
      // repeat for a given seed, whatever traffic other lanes see.
      std::seed_seq seq{static_cast<uint32_t>(m_seed), static_cast<uint32_t>(m_seed >> 32),
                        static_cast<uint32_t>(d), static_cast<uint32_t>(s)};
      lane.rng.seed(seq);
      lane.bad = false;
      lane.lastRelease = Clock::time_point();
      lane.counts = RelayCounters();
    }
  }
  // Clears what a previous run left, so a restart begins with no known sender, nothing held and
  // zeroed counters.
  for (SenderSide& side : m_senderSide) side.known = false;
  m_closedDrops = 0;
  m_closedDropsKnown = false;
  m_held = decltype(m_held)();
  m_order = 0;
  // WaitIdle measures quiet time from here until the first datagram arrives.
  m_lastArrival = Clock::now();
  m_stop = false;
  m_running = true;
  // Started last, while still holding the lock, so Run's first pass sees fully set state.
  m_thread = std::thread(&ImpairRelay::Run, this);
  return true;
}

// The join happens outside the lock because Run takes m_lock on every pass; held datagrams are
// discarded unsent.
void ImpairRelay::Stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_running) return;
    m_stop = true;
    Wake();
  }
  m_thread.join();
  std::lock_guard<std::mutex> g(m_lock);
  CloseAll();
  m_held = decltype(m_held)();
  m_running = false;
}

// Adds the socket's kernel drop count before closing so KernelDrops still reports it; a negative
// count means unknown and is skipped.
void ImpairRelay::CloseOne(plat::SockHandle s) {
  if (s < 0) return;
  const int64_t drops = plat::SockKernelDrops(s);
  if (drops >= 0) {
    m_closedDrops += drops;
    m_closedDropsKnown = true;
  }
  plat::SockClose(s);
}

void ImpairRelay::CloseAll() {
  for (SenderSide& side : m_senderSide) {
    for (plat::SockHandle s : side.socks) CloseOne(s);
    side.socks.clear();
  }
  for (plat::SockHandle& s : m_receiverSide) {
    CloseOne(s);
    s = plat::kInvalidSocket;
  }
  for (plat::SockHandle s : m_closeLater) CloseOne(s);
  m_closeLater.clear();
  CloseOne(m_wake);
  m_wake = plat::kInvalidSocket;
  m_wakePort = 0;
  m_base = 0;
}

// Sends one byte to the wake socket's own port so a blocked poll returns; does nothing once the
// wake socket is closed.
void ImpairRelay::Wake() const {
  if (m_wake < 0) return;
  plat::Ipv4Addr to;
  to.ip = Loopback(1);
  to.port = m_wakePort;
  const uint8_t one = 1;
  plat::SockSendTo(m_wake, &one, 1, to);
}

// Each pass snapshots the socket list under the lock, polls without it so control calls are not
// blocked, then reads and releases under the lock again.
void ImpairRelay::Run() {
  std::vector<plat::SockHandle> socks;
  std::unique_ptr<bool[]> flags;
  size_t flagRoom = 0;
  for (;;) {
    int waitMs = kRelayMaxPollWaitMs;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stop) break;
      // Sockets replaced by ChangeReceiverSidePort are closed only here, after the poll that may
      // have used them has returned.
      for (plat::SockHandle s : m_closeLater) CloseOne(s);
      m_closeLater.clear();
      socks.assign(1, m_wake);
      for (const SenderSide& side : m_senderSide) socks.insert(socks.end(), side.socks.begin(), side.socks.end());
      socks.insert(socks.end(), std::begin(m_receiverSide), std::end(m_receiverSide));
      // Waits until the top held entry is due, capped at kRelayMaxPollWaitMs. Example: due in 2.3
      // ms rounds up to 3 ms; already past gives 0.
      if (!m_held.empty()) {
        const auto due = m_held.top().release - Clock::now();
        // Rounded up: waking early would only spin until the release time.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due).count();
        waitMs = ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, kRelayMaxPollWaitMs));
      }
    }
    // Grows to twice the socket count only when too small, so most passes allocate nothing.
    if (flagRoom < socks.size()) {
      flagRoom = socks.size() * 2;
      flags.reset(new bool[flagRoom]);
    }
    // The sockets polled stay open until the next pass (replaced ones are
    // closed only at its start), so the wait never races a close.
    const int n = plat::SockPollReadable(socks.data(), static_cast<int>(socks.size()), waitMs,
                                         flags.get());
    // A poll error other than an interrupt sleeps 1 ms so the loop does not spin.
    if (n < 0 && plat::SockLastError() != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stop) break;
      // Every socket is read, whatever the poll said: a socket made since the
      // snapshot was not polled, and a read that finds nothing costs little.
      ReadAll(Clock::now());
      ReleaseDue(Clock::now());
    }
    // Notified outside the lock after every pass, and once more after the loop, so WaitIdle
    // rechecks promptly.
    m_changed.notify_all();
  }
  m_changed.notify_all();
}

// Empties the wake socket first so its bytes do not keep the poll returning, then reads each
// stream's sender-side sockets, retired ones included, and its receiver-side socket.
void ImpairRelay::ReadAll(Clock::time_point now) {
  std::vector<uint8_t>& buf = m_readBuf;
  buf.resize(kMaxDatagramBytes);
  uint8_t scrap[16];
  while (plat::SockRecvFrom(m_wake, scrap, sizeof scrap, nullptr) >= 0) {
  }
  // Reads up to the per-pass limit from one socket; `take` gets each datagram.
  auto drain = [&](plat::SockHandle s, auto take) {
    // The per-socket cap bounds one pass, so a flooded socket cannot hold back release of due
    // datagrams.
    for (int k = 0; k < kRelayMaxReadsPerSocket; ++k) {
      plat::Ipv4Addr from;
      const int n = plat::SockRecvFrom(s, buf.data(), static_cast<int>(buf.size()), &from);
      if (n < 0) {
        if (plat::SockLastError() == EMSGSIZE) continue;  // consumed; cannot happen at 64 KiB
        return;
      }
      take(std::vector<uint8_t>(buf.begin(), buf.begin() + n), from);
    }
  };
  for (int s = 0; s < kRelayStreams; ++s) {
    SenderSide& side = m_senderSide[s];
    for (size_t i = 0; i < side.socks.size(); ++i) {
      // Every socket but the last is retired; datagrams still reaching one are relayed and counted
      // in viaRetiredPort.
      const bool retired = i + 1 != side.socks.size();
      drain(side.socks[i], [&](std::vector<uint8_t> d, const plat::Ipv4Addr& from) {
        // Updated on every datagram, so replies go to the sender's latest source address.
        side.sender = from;
        side.known = true;
        if (retired) ++LaneOf(RelayDir::kToReceiver, s).counts.viaRetiredPort;
        Arrive(RelayDir::kToReceiver, s, std::move(d), now);
      });
    }
    drain(m_receiverSide[s], [&](std::vector<uint8_t> d, const plat::Ipv4Addr&) {
      Arrive(RelayDir::kToSender, s, std::move(d), now);
    });
  }
}

void ImpairRelay::Arrive(RelayDir dir, int stream, std::vector<uint8_t> bytes, Clock::time_point now) {
  Lane& lane = LaneOf(dir, stream);
  RelayCounters& c = lane.counts;
  // The index is 0-based: the lane's received count before this datagram.
  const uint64_t index = c.received++;
  m_lastArrival = now;
  // Every datagram takes all its draws, used or not, so that one setting
  // never shifts the draws another one sees.
  double u[kDrawsPerDatagram];
  for (double& x : u) x = Unit(lane.rng);
  const Impairment& im = lane.im;

  bool filtered = false;
  if (m_filter) {
    const RelayDatagram d{dir, static_cast<RelayStream>(stream), index, &bytes};
    filtered = m_filter(d) == RelayVerdict::kDrop;
  }
  // With goodToBad above zero, a two-state chain adds loss at lossInBad while bad; the state moves
  // after the check, so a switch affects the next datagram. Example: good, goodToBad 0.05, u[1]
  // 0.01 turns the lane bad without touching this datagram.
  bool lost = u[0] < im.lossProb;
  if (im.goodToBad > 0.0) {
    if (lane.bad && u[2] < im.lossInBad) lost = true;
    lane.bad = lane.bad ? !(u[1] < im.badToGood) : u[1] < im.goodToBad;
  }
  // A spared datagram must parse as RTP with a type at or above kRelayRetransmittedTypeFrom;
  // filter drops are never spared.
  int payloadType = 0;
  if (lost && im.lossSparesRetransmissions && RelayRtpFields(bytes, &payloadType, nullptr) &&
      payloadType >= kRelayRetransmittedTypeFrom) {
    lost = false;
  }
  // The observer sees every datagram with its drop verdict, before any routing check.
  if (m_observer) m_observer(RelayDatagram{dir, static_cast<RelayStream>(stream), index, &bytes}, filtered || lost);
  if (filtered || lost) {
    ++c.dropped;
    if (filtered) ++c.filtered;
    return;
  }
  if (!Routed(dir, stream)) {
    ++c.unrouted;
    return;
  }

  // Jitter is uniform over [0, jitterMs*1000+1) microseconds, truncated. Example: jitterMs 2 and
  // u[3] 0.5 give 1000 us; jitterMs 0 always gives 0.
  const auto jitterUs = static_cast<int64_t>(u[3] * (static_cast<double>(im.jitterMs) * 1000.0 + 1.0));
  Clock::time_point release = now + std::chrono::milliseconds(im.delayMs) + std::chrono::microseconds(jitterUs);
  // The clamp keeps jittered releases in arrival order; lastRelease is stored before the reorder
  // extra, so a reordered datagram does not delay those behind it.
  if (im.jitterKeepsOrder && release < lane.lastRelease) release = lane.lastRelease;
  lane.lastRelease = release;
  if (u[4] < im.reorderProb) {
    release += std::chrono::milliseconds(im.reorderExtraMs);
    ++c.reordered;
  }
  // Both copies share a release time; m_order gives each its own sequence number, the copy taking
  // the earlier one.
  const bool twice = u[5] < im.duplicateProb;
  if (twice) {
    m_held.push(Held{release, m_order++, dir, static_cast<RelayStream>(stream), bytes});
    ++c.duplicated;
  }
  m_held.push(Held{release, m_order++, dir, static_cast<RelayStream>(stream), std::move(bytes)});
}

// Toward the receiver needs a set port and a receiver-side socket; toward the sender needs a
// learned address and at least one sender-side socket.
bool ImpairRelay::Routed(RelayDir dir, int stream) const {
  if (dir == RelayDir::kToReceiver) return m_receiverPort[stream] != 0 && m_receiverSide[stream] >= 0;
  return m_senderSide[stream].known && !m_senderSide[stream].socks.empty();
}

void ImpairRelay::ReleaseDue(Clock::time_point now) {
  while (!m_held.empty() && m_held.top().release <= now) {
    Send(m_held.top());
    m_held.pop();
  }
}

// Routing is checked again at release since ports may have changed while held; only a send of the
// full length counts as forwarded.
void ImpairRelay::Send(const Held& h) {
  const int stream = static_cast<int>(h.stream);
  RelayCounters& c = LaneOf(h.dir, stream).counts;
  if (!Routed(h.dir, stream)) {
    ++c.unrouted;
    return;
  }
  plat::SockHandle from;
  plat::Ipv4Addr to;
  // The socket and the destination are those of the moment of release, so a
  // port change applies to what is held as well.
  if (h.dir == RelayDir::kToReceiver) {
    from = m_receiverSide[stream];
    to.ip = Loopback(1);
    to.port = m_receiverPort[stream];
  } else {
    // Replies leave through the newest sender-side socket, so the sender sees the changed port as
    // their source.
    from = m_senderSide[stream].socks.back();
    to = m_senderSide[stream].sender;
  }
  const int len = static_cast<int>(h.bytes.size());
  if (plat::SockSendTo(from, h.bytes.data(), len, to) == len) ++c.forwarded;
  else ++c.sendFailed;
}

uint16_t ImpairRelay::SenderSideBase() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_base;
}

uint16_t ImpairRelay::SenderSidePort(RelayStream stream) const {
  std::lock_guard<std::mutex> g(m_lock);
  const SenderSide& side = m_senderSide[static_cast<int>(stream)];
  return side.socks.empty() ? 0 : PortOf(side.socks.back());
}

uint16_t ImpairRelay::ReceiverSidePort(RelayStream stream) const {
  std::lock_guard<std::mutex> g(m_lock);
  return PortOf(m_receiverSide[static_cast<int>(stream)]);
}

bool ImpairRelay::SenderAddress(RelayStream stream, plat::Ipv4Addr* addr) const {
  std::lock_guard<std::mutex> g(m_lock);
  const SenderSide& side = m_senderSide[static_cast<int>(stream)];
  if (!side.known) return false;
  if (addr != nullptr) *addr = side.sender;
  return true;
}

// A port of 0 leaves that stream unrouted toward the receiver.
void ImpairRelay::SetReceiverPorts(uint16_t audio, uint16_t video, uint16_t nack) {
  std::lock_guard<std::mutex> g(m_lock);
  m_receiverPort[static_cast<int>(RelayStream::kAudio)] = audio;
  m_receiverPort[static_cast<int>(RelayStream::kVideo)] = video;
  m_receiverPort[static_cast<int>(RelayStream::kNack)] = nack;
}

// Replaces only the settings; each lane keeps its generator and bad state.
void ImpairRelay::SetImpairment(RelayDir dir, const Impairment& im) {
  std::lock_guard<std::mutex> g(m_lock);
  for (int s = 0; s < kRelayStreams; ++s) LaneOf(dir, s).im = im;
}

void ImpairRelay::SetImpairment(RelayDir dir, RelayStream stream, const Impairment& im) {
  std::lock_guard<std::mutex> g(m_lock);
  LaneOf(dir, static_cast<int>(stream)).im = im;
}

void ImpairRelay::SetFilter(RelayFilter filter) {
  std::lock_guard<std::mutex> g(m_lock);
  m_filter = std::move(filter);
}

void ImpairRelay::SetObserver(RelayObserver observer) {
  std::lock_guard<std::mutex> g(m_lock);
  m_observer = std::move(observer);
}

// The old socket goes to m_closeLater instead of being closed, since Run may be polling it; Wake
// starts a pass that closes it and polls the new one.
bool ImpairRelay::ChangeReceiverSidePort(RelayStream stream) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_running) return false;
  const plat::SockHandle fresh = OpenSocket("127.0.0.1", 0);
  if (fresh < 0) return false;
  plat::SockHandle& slot = m_receiverSide[static_cast<int>(stream)];
  m_closeLater.push_back(slot);
  slot = fresh;
  Wake();
  return true;
}

// Earlier sockets stay open and read; the new one carries replies and is what SenderSidePort
// reports.
bool ImpairRelay::ChangeSenderSidePort(RelayStream stream) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_running) return false;
  const plat::SockHandle fresh = OpenSocket("127.0.0.1", 0);
  if (fresh < 0) return false;
  m_senderSide[static_cast<int>(stream)].socks.push_back(fresh);
  Wake();
  return true;
}

bool ImpairRelay::InjectFromThirdParty(RelayStream stream, const std::vector<uint8_t>& bytes, bool toReceiver,
                                       uint16_t fromPort) {
  plat::Ipv4Addr to;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const int s = static_cast<int>(stream);
    if (toReceiver) {
      if (m_receiverPort[s] == 0) return false;
      to.ip = Loopback(1);
      to.port = m_receiverPort[s];
    } else {
      if (!m_senderSide[s].known) return false;
      to = m_senderSide[s].sender;
    }
  }
  const plat::SockHandle third = OpenSocket("127.0.0.2", fromPort);
  if (third < 0) return false;
  const int len = static_cast<int>(bytes.size());
  const bool sent = plat::SockSendTo(third, bytes.data(), len, to) == len;
  plat::SockClose(third);
  return sent;
}

RelayCounters ImpairRelay::Counters(RelayDir dir, RelayStream stream) const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lanes[static_cast<int>(dir)][static_cast<int>(stream)].counts;
}

RelayCounters ImpairRelay::Totals(RelayDir dir) const {
  std::lock_guard<std::mutex> g(m_lock);
  RelayCounters t;
  for (const Lane& lane : m_lanes[static_cast<int>(dir)]) {
    const RelayCounters& c = lane.counts;
    t.received += c.received;
    t.forwarded += c.forwarded;
    t.dropped += c.dropped;
    t.filtered += c.filtered;
    t.duplicated += c.duplicated;
    t.reordered += c.reordered;
    t.unrouted += c.unrouted;
    t.sendFailed += c.sendFailed;
    t.viaRetiredPort += c.viaRetiredPort;
  }
  return t;
}

// Sums drops of closed and open sockets; returns -1 only when no socket ever reported a count.
int64_t ImpairRelay::KernelDrops() const {
  std::lock_guard<std::mutex> g(m_lock);
  bool known = m_closedDropsKnown;
  int64_t total = m_closedDrops;
  auto add = [&](plat::SockHandle s) {
    const int64_t d = s >= 0 ? plat::SockKernelDrops(s) : -1;
    if (d < 0) return;
    known = true;
    total += d;
  };
  for (const SenderSide& side : m_senderSide) {
    for (plat::SockHandle s : side.socks) add(s);
  }
  for (plat::SockHandle s : m_receiverSide) add(s);
  for (plat::SockHandle s : m_closeLater) add(s);
  return known ? total : -1;
}

size_t ImpairRelay::Pending() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_held.size();
}

// Returns true once nothing is held and no datagram has arrived for quietMs, false at the timeout;
// the 5 ms wait bound rechecks even without a notify.
bool ImpairRelay::WaitIdle(int quietMs, int timeoutMs) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (m_held.empty() && now - m_lastArrival >= std::chrono::milliseconds(quietMs)) return true;
    if (now >= deadline) return false;
    m_changed.wait_for(g, std::chrono::milliseconds(5));
  }
}
