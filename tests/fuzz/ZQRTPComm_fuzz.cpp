// Feeds datagrams to a created RTP channel's InputPacket, on a simulated
// clock that moves 7 ms per datagram. The first byte picks the source:
//  - bit 0 clear: the rest is a list of datagrams, each a 2-byte
//    little-endian length and that many bytes;
//  - bit 0 set: a real stream from a sending channel (group size and
//    redundancy from the next two bytes; data blocks with a quality report
//    every few blocks, FEC on), which the rest of the input thins and
//    corrupts (drop a datagram, or XOR a byte at a chosen offset).
// Bit 1 makes the receiving channel a sliced one (and the sender too).
// Every block delivered must lie inside its buffer; once the QoS engine and
// the FEC decoder have returned what they hold, the pool must be full, and
// the channel is destroyed (LeakSanitizer checks the rest). The two channels
// live for the whole run and are created and destroyed for every input, as
// the program does at each connection.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/rtp/ZQRTPCommIFace.h"
#include "transport/rtp/ZQRTPSliceCommn.h"

namespace {

constexpr int kPoolBuffers = 200;
constexpr size_t kMaxDatagrams = 3000;

using Bytes = std::vector<uint8_t>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

uint32_t g_nowMs = 0;
uint32_t Tick(void*) { return g_nowMs; }

class CheckingSink : public CZQCommReciveProcess {
 public:
  CheckingSink() : CZQCommReciveProcess(nullptr, nullptr, nullptr) {}
  void OnPacketRecv(int nLen, const uint8_t* pData) override {
    Check(nLen >= 0 && nLen <= kSliceFrameBufBytes);
    if (nLen > 0) {
      volatile uint8_t first = pData[0];
      volatile uint8_t last = pData[nLen - 1];
      (void)first;
      (void)last;
    }
  }
  int32_t OnSecondaryNotify() override { return 0; }
};

struct Wire {
  std::vector<Bytes> datagrams;
  static int Send(int nLen, const uint8_t* pData, void* pUser, int) {
    Wire* w = static_cast<Wire*>(pUser);
    if (w->datagrams.size() < kMaxDatagrams) w->datagrams.emplace_back(pData, pData + nLen);
    return nLen;
  }
};

struct Reader {
  const uint8_t* p;
  size_t left;
  bool Byte(uint8_t* out) {
    if (left == 0) return false;
    *out = *p++;
    --left;
    return true;
  }
};

std::vector<Bytes> ListedDatagrams(Reader r) {
  std::vector<Bytes> out;
  while (r.left >= 2 && out.size() < kMaxDatagrams) {
    size_t n = static_cast<size_t>(r.p[0] | (r.p[1] << 8));
    r.p += 2;
    r.left -= 2;
    if (n > r.left) n = r.left;
    out.emplace_back(r.p, r.p + n);
    r.p += n;
    r.left -= n;
  }
  return out;
}

std::vector<Bytes> RealStream(Reader r, bool sliced) {
  uint8_t group = 8, redundancy = 30;
  r.Byte(&group);
  r.Byte(&redundancy);
  Wire wire;
  {
    // Built once: a channel builds its erasure-code tables when constructed.
    static CZQRTPSliceCommn* s_tx = new CZQRTPSliceCommn(0, kRtpPtVideo, "FuzzTx");
    CZQRTPSliceCommn& tx = *s_tx;
    tx.SetTickSource(&Tick, nullptr);
    if (tx.Create(sliced ? 1 : 0, nullptr, nullptr, &Wire::Send, &wire) != 1) return {};
    if (sliced) {
      // Slices go out at once rather than through the smoother worker.
      delete tx.m_pSmoother;
      tx.m_pSmoother = nullptr;
    }
    tx.SetFecGroupSize(8 + group % 69);
    tx.SetFecRedundancy(10 + redundancy % 91);
    Bytes data(sliced ? 2600 : 900);
    for (int i = 0; i < 120; ++i) {
      const size_t n = 1 + static_cast<size_t>(i * 37) % data.size();
      for (size_t j = 0; j < n; ++j) data[j] = static_cast<uint8_t>(i + j);
      tx.SendData(static_cast<int>(n), data.data(), static_cast<uint32_t>(i % 5 == 0 ? 0 : 30), i % 30);
      if (i % 9 == 4) tx.SendReport();
      g_nowMs += 3;
    }
    tx.Destroy();
  }
  // Thin and corrupt: each pair of bytes is (datagram step, action).
  std::vector<Bytes> out;
  size_t at = 0;
  uint8_t step = 0, action = 0;
  while (at < wire.datagrams.size()) {
    if (!r.Byte(&step) || !r.Byte(&action)) {
      out.insert(out.end(), wire.datagrams.begin() + static_cast<long>(at), wire.datagrams.end());
      break;
    }
    for (size_t k = 0; k < step % 8 && at < wire.datagrams.size(); ++k) out.push_back(wire.datagrams[at++]);
    if (at >= wire.datagrams.size()) break;
    Bytes d = wire.datagrams[at++];
    if (action & 1) continue;  // lost
    uint8_t where = 0;
    r.Byte(&where);
    d[(static_cast<size_t>(where) * 7 + action) % d.size()] ^= static_cast<uint8_t>(action | 1);
    out.push_back(d);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool sliced = (mode & 2) != 0;
  Reader r{data + 1, size - 1};
  g_nowMs = 0x7FFFFF00u;  // crosses 2^31 on the way
  const std::vector<Bytes> datagrams = (mode & 1) ? RealStream(r, sliced) : ListedDatagrams(r);

  CheckingSink sink;
  CZQNeedRemoteRetransRequestBase requester(nullptr, nullptr, nullptr);
  static CZQRTPSliceCommn* s_rx = new CZQRTPSliceCommn(0, kRtpPtVideo, "FuzzRx");
  CZQRTPSliceCommn& rx = *s_rx;
  rx.SetTickSource(&Tick, nullptr);
  rx.SetPacketBufferCount(kPoolBuffers);
  Wire back;  // the receiving channel sends nothing, but has somewhere to
  if (rx.Create(sliced ? 1 : 0, &sink, &requester, &Wire::Send, &back) != 1) return 0;
  rx.SetNackUsable(1);
  rx.SetNackEnable(1);
  for (const Bytes& d : datagrams) {
    Bytes copy = d;
    const int result = rx.InputPacket(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
    Check(result == 0 || result == -1);
    g_nowMs += 7;
  }
  (void)rx.GetRttMs();
  (void)rx.GetLossRatio();
  rx.MDCloseQos();
  FecDecode_Stop(&rx);
  int32_t freeCount = -1, peak = -1;
  PacketBufMan_GetStatistics(rx.GetPool(), &freeCount, &peak);
  Check(freeCount == kPoolBuffers);
  rx.Destroy();
  return 0;
}
