/*
 * Test scaffolding around the AV process, built on UDP sockets bound to 127.0.0.1. AvPeerPorts
 * looks for a base port where base, base + 2 and base + 3 can all be bound. OpenReceiver uses the
 * same search to put a receive-only process on those three ports. ParseMediaDatagram reads the
 * media frame head after the channel and block heads. DrainVideo steps the rig's video send path
 * on its simulated clock, and RecordingAvProcess keeps delivered frames and requested drop
 * intervals under one mutex for the test thread to copy out.
 */
#include "transport/av/ZQAVProcess_test_helper.h"

#include <chrono>
#include <random>

#include "platform/TestPorts_test_helper.h"
#include "transport/rtp/ZQRtp.h"

LoopSocket::LoopSocket(uint16_t wanted) {
  handle = plat::SockCreate(plat::SockType::kUdp);
  if (handle < 0) return;
  // Address reuse is off, so a port that is already held makes the bind fail instead of being
  // shared.
  plat::SockSetReuseAddr(handle, false);
  plat::SockSetRecvBuf(handle, 4 << 20);
  plat::Ipv4Addr local;
  plat::ParseIpv4("127.0.0.1", &local.ip);
  local.port = wanted;
  if (plat::SockBind(handle, local) != 0) {
    plat::SockClose(handle);
    handle = plat::kInvalidSocket;
    return;
  }
  // When `wanted` is 0 the system picks the port, so the bound name is read back to learn it.
  plat::SockGetName(handle, &local);
  port = local.port;
  plat::SockSetNonBlocking(handle, true);
}

LoopSocket::~LoopSocket() {
  if (handle >= 0) plat::SockClose(handle);
}

void LoopSocket::SendTo(uint16_t to, const AvBytes& d) const {
  plat::Ipv4Addr a;
  plat::ParseIpv4("127.0.0.1", &a.ip);
  a.port = to;
  plat::SockSendTo(handle, d.data(), static_cast<int>(d.size()), a);
}

bool LoopSocket::Recv(AvBytes* d, plat::Ipv4Addr* from, int waitMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // 65536 bytes holds any UDP datagram, so nothing is cut short.
  AvBytes buf(65536);
  for (;;) {
    const int n = plat::SockRecvFrom(handle, buf.data(), static_cast<int>(buf.size()), from);
    if (n >= 0) {
      d->assign(buf.begin(), buf.begin() + n);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waits up to 20 ms for readability, so the deadline is checked at least that often without
    // spinning.
    plat::SockPollOne(handle, true, false, false, 20, nullptr, nullptr, nullptr);
  }
}

bool LoopSocket::RecvType(int pt, AvBytes* d, plat::Ipv4Addr* from) const {
  for (int i = 0; i < 10000; ++i) {
    if (!Recv(d, from)) return false;
    // Byte 1 of an RTP header carries the marker bit on top; masking it off leaves the payload
    // type. Datagrams under two bytes are skipped.
    if (d->size() >= 2 && ((*d)[1] & 0x7F) == pt) return true;
  }
  return false;
}

AvPeerPorts::AvPeerPorts() {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t b = static_cast<uint16_t>(kTestPortBaseLow + rng() % kTestPortBaseSpan);
    auto* a = new LoopSocket(b);
    auto* v = new LoopSocket(static_cast<uint16_t>(b + 2));
    auto* n = new LoopSocket(static_cast<uint16_t>(b + 3));
    // All three ports must bind; otherwise all three are freed and a new base is drawn. After 200
    // misses, base stays 0 and the pointers stay null.
    if (a->ok() && v->ok() && n->ok()) {
      base = b;
      audio = a;
      video = v;
      nack = n;
      return;
    }
    delete a;
    delete v;
    delete n;
  }
}

AvPeerPorts::~AvPeerPorts() {
  delete audio;
  delete video;
  delete nack;
}

bool ParseMediaDatagram(const AvBytes& d, StreamPackHeader* h, AvBytes* payload) {
  constexpr size_t kFront = kRtpChannelHeaderBytes + kNetBlockHeadBytes;
  // Too short to hold all three heads, so it is not treated as a media datagram.
  if (d.size() < kFront + kStreamPackHeaderBytes) return false;
  StreamPackHeader_Read(d.data() + kFront, h);
  if (payload != nullptr) payload->assign(d.begin() + kFront + kStreamPackHeaderBytes, d.end());
  return true;
}

AvBytes AvPattern(size_t n) {
  AvBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

std::vector<uint32_t> AvRig::DrainVideo(uint32_t costMs) {
  std::vector<uint32_t> sentAt;
  for (;;) {
    uint32_t waitMs = 0;
    // Read before the call, so each stamp is the time that piece left at.
    const uint32_t before = clock.nowMs.load();
    const int r = av.ProcessVideoSend(&waitMs);
    if (r != kAvSendDone) break;
    sentAt.push_back(before);
    // With costMs 1 and no pacing wait, pieces are stamped 1 ms apart: 50000, 50001, ...
    clock.Advance(costMs + waitMs);
  }
  return sentAt;
}

void RecordingAvProcess::OnVideoPacketRecv(int, const uint8_t* pData, int nLen, int ptsMs, int noLoss,
                                           int frameGap) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_video.push_back(Frame{AvBytes(pData, pData + nLen), ptsMs, noLoss, frameGap});
}

void RecordingAvProcess::OnAudioPacketRecv(int, const uint8_t* pData, int nLen, int timestampMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_audio.push_back(Frame{AvBytes(pData, pData + nLen), timestampMs, 1, 0});
}

int RecordingAvProcess::SetFrameDropInterval(int interval) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_intervals.push_back(interval);
  // Atomic, so a test can switch between applied and refused without taking the lock.
  return applyIntervals.load();
}

std::vector<RecordingAvProcess::Frame> RecordingAvProcess::Video() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_video;
}

std::vector<RecordingAvProcess::Frame> RecordingAvProcess::Audio() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_audio;
}

std::vector<int> RecordingAvProcess::Intervals() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_intervals;
}

size_t RecordingAvProcess::VideoCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_video.size();
}

size_t RecordingAvProcess::AudioCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_audio.size();
}

uint16_t OpenReceiver(CAVProcess* rx, int fecMethod, int fecRatio) {
  rx->SetRole(kAvTypeRecvOnly);
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t base;
    {
      // The probe's sockets close at the end of this scope, freeing the ports for rx. Something
      // else may take them in between, which is why the loop retries.
      AvPeerPorts probe;  // a base whose three ports were free a moment ago
      base = probe.base;
    }
    if (base == 0) continue;
    rx->SetLocalPorts(base, static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3));
    // Remote port 0: the receiver learns the sender's ports from traffic. Only a result of 1
    // counts as opened.
    if (rx->Create("127.0.0.1", 0, "127.0.0.1", 0, fecMethod, fecRatio, 22) == 1) return base;
  }
  return 0;
}
