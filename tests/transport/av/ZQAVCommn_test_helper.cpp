/*
 * Records what the facade under test sends and delivers, so tests can count and wait on it from
 * any thread. Each wire and block list guards one vector with a mutex and wakes waiters after each
 * append, and every wait gives up after one shared bound. The static callbacks cast their user
 * pointer back to the wire or owner handed over at Create, so that pointer must be the matching
 * object. The peer clears its probe channel's recorded datagrams before each send, so the last one
 * left is the datagram that call produced.
 */
#include "transport/av/ZQAVCommn_test_helper.h"

#include <chrono>

namespace {

// A bound long enough that a false wait means a thread never ran, not that it ran slowly.
constexpr auto kThreadBound = std::chrono::seconds(20);

}  // namespace

int AvWire::Send(int nLen, const uint8_t* pData, void* pUser, int) {
  // Returns the full length, so the sender never sees a short write.
  static_cast<AvWire*>(pUser)->Add(nLen, pData);
  return nLen;
}

void AvWire::Add(int nLen, const uint8_t* pData) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_datagrams.emplace_back(pData, pData + nLen);
  }
  // Waiters recheck their predicate under the lock, so notifying after the lock is released loses
  // no append.
  m_cv.notify_all();
}

std::vector<Bytes> AvWire::Datagrams() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_datagrams;
}

size_t AvWire::Count(int pt) const {
  std::lock_guard<std::mutex> lock(m_mu);
  size_t n = 0;
  // Counts under the lock rather than copying the vector as Datagrams() does.
  for (const Bytes& d : m_datagrams) n += DatagramType(d) == pt ? 1 : 0;
  return n;
}

std::vector<T_NackRequest> AvWire::Requests() const {
  std::vector<T_NackRequest> out;
  for (const Bytes& d : Datagrams()) {
    if (DatagramType(d) != kRtpPtNack) continue;
    const Bytes data = DatagramBlockData(d);
    // Skips blocks of any other length, so only whole request records are parsed.
    if (data.size() != static_cast<size_t>(kNackRequestBytes)) continue;
    T_NackRequest r{};
    NackRequest_Read(data.data(), &r);
    out.push_back(r);
  }
  return out;
}

bool AvWire::WaitForCount(int pt, size_t n) const {
  std::unique_lock<std::mutex> lock(m_mu);
  // The predicate also runs before the first wait, so datagrams that arrived earlier already
  // count.
  return m_cv.wait_for(lock, kThreadBound, [&] {
    size_t c = 0;
    for (const Bytes& d : m_datagrams) c += DatagramType(d) == pt ? 1 : 0;
    return c >= n;
  });
}

void AvWire::Clear() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_datagrams.clear();
}

// Low seven bits of the second byte, dropping the marker bit: 0xE0 gives 96.
int DatagramType(const Bytes& d) { return d.size() < 2 ? 0 : d[1] & 0x7F; }

Bytes DatagramBlockData(const Bytes& d) {
  // 20 + 16 = 36 bytes precede the block data; a shorter datagram yields an empty result.
  constexpr size_t kFront = kRtpChannelHeaderBytes + kNetBlockHeadBytes;
  if (d.size() < kFront) return Bytes();
  return Bytes(d.begin() + kFront, d.end());
}

void AvBlocks::Add(int32_t nLen, const uint8_t* pData) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_blocks.emplace_back(pData, pData + nLen);
  }
  m_cv.notify_all();
}

std::vector<Bytes> AvBlocks::Blocks() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_blocks;
}

size_t AvBlocks::Size() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_blocks.size();
}

bool AvBlocks::WaitFor(size_t n) const {
  std::unique_lock<std::mutex> lock(m_mu);
  return m_cv.wait_for(lock, kThreadBound, [&] { return m_blocks.size() >= n; });
}

void AvOwner::RecvVideo(int32_t nLen, const uint8_t* pData, void* pUser) {
  static_cast<AvOwner*>(pUser)->video.Add(nLen, pData);
}

void AvOwner::RecvAudio(int32_t nLen, const uint8_t* pData, void* pUser) {
  static_cast<AvOwner*>(pUser)->audio.Add(nLen, pData);
}

void AvOwner::OnIdr(void* pUser) { static_cast<AvOwner*>(pUser)->idrCalls.fetch_add(1); }

int AvWires::SendAudio(int nLen, const uint8_t* pData, void* pUser, int) {
  static_cast<AvWires*>(pUser)->audio.Add(nLen, pData);
  return nLen;
}

int AvWires::SendVideo(int nLen, const uint8_t* pData, void* pUser, int) {
  static_cast<AvWires*>(pUser)->video.Add(nLen, pData);
  return nLen;
}

AvPeer::AvPeer(int payloadType) : m_ch(std::make_unique<ProbeChannel>(payloadType, 0, "Peer")) {
  m_ch->clock.nowMs = 7000;
  m_ch->CreateRecorded();
  m_ch->m_bFecOn = 0;
}

AvPeer::~AvPeer() { m_ch->Destroy(); }

Bytes AvPeer::Frame(const Bytes& block) {
  // Without this clear, back() could return a datagram from an earlier call.
  m_ch->wire.datagrams.clear();
  m_ch->SendData(static_cast<int>(block.size()), block.data(), 0, 0);
  return m_ch->wire.datagrams.empty() ? Bytes() : m_ch->wire.datagrams.back();
}

Bytes AvPeer::Report() {
  m_ch->wire.datagrams.clear();
  m_ch->SendReport();
  return m_ch->wire.datagrams.empty() ? Bytes() : m_ch->wire.datagrams.back();
}

void AvPeer::Take(const Bytes& datagram) {
  // The copy gives InputPacket a mutable buffer, leaving the caller's datagram untouched.
  Bytes d = datagram;
  m_ch->InputPacket(d.data(), static_cast<int>(d.size()));
}

Bytes RequestRecord(uint32_t counter, uint32_t type, uint16_t first, uint16_t last, uint32_t magic, uint32_t one) {
  Bytes b(kNackRequestBytes);
  const T_NackRequest r{magic, counter, type, one, first, last};
  NackRequest_Write(b.data(), &r);
  return b;
}
