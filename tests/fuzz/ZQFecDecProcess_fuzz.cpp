// Feeds datagrams to the FEC decoder the way a receiving channel does: parsed
// by the RTP reader, copied into pool buffers with the header in front of the
// data area, handed to the decoder and released. The first byte picks the
// source:
//  - even: the rest is a list of datagrams, each a 2-byte little-endian length
//    and that many bytes;
//  - odd: a real stream of FEC groups from the encoder (group size and
//    redundancy from the next two bytes), which the rest of the input thins
//    and corrupts (drop a datagram, or XOR a byte at a chosen offset).
// Between datagrams the decoder's two gap questions are asked about the
// packet. Every packet passed on must lie inside its buffer, and after the
// decoder stops every pool buffer must be back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "transport/fec/ZQFecDecProcess.h"
#include "transport/fec/ZQFecEncProcess.h"
#include "transport/fec/ZQFecWire_test_helper.h"
#include "transport/rtp/ZQRtp.h"

namespace {

constexpr int kPoolBuffers = 300;
constexpr size_t kMaxDatagrams = 2000;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

using Bytes = std::vector<uint8_t>;

class FuzzReceiver : public CZQFecDecProcess {
 public:
  FuzzReceiver() : pool(PacketBufMan_CreateNew(kPoolBuffers)) { FecDecode_Start(this); }
  ~FuzzReceiver() override { PacketBufMan_Free(pool); }

  void OnFecDecoded(T_PacketBuffer* b) override {
    Check(b->nDataLen >= 0 && b->nDataLen <= b->nCapacity);
    Check(b->nHeaderLen >= 0 && b->nHeaderLen <= MAX_HEADER_LEN);
    // Both ends of the packet are readable (AddressSanitizer checks).
    volatile uint8_t first = b->data[-b->nHeaderLen];
    volatile uint8_t last = b->nDataLen > 0 ? b->data[b->nDataLen - 1] : 0;
    (void)first;
    (void)last;
  }
  T_PacketBuffer* GetFreePacketBuffer() override { return pool->GetFree(pool); }

  void Receive(const Bytes& d) {
    if (d.empty()) return;
    T_PacketBuffer* b = FecWire_Receive(rtp, pool, d.data(), d.size());
    if (b == nullptr) return;
    const int check = FecDecode_checkPacket(b, this);
    const int cannot = FecDecode_cannotRecover(b, this);
    Check((check == 0 || check == 1) && (cannot == 0 || cannot == 1));
    FecDecode_decode(this, b);
    b->Release(b);
  }

  T_PacketBufMan* pool;
  CZQRtp rtp{kRtpPtVideo};
};

class FuzzSender : public CZQFecEncProcess {
 public:
  FuzzSender() : CZQFecEncProcess(0) {}
  int SendRtpPacket(T_PacketBuffer* b, T_PacketBuffer* copy, int) override {
    Bytes d(static_cast<size_t>(kRtpChannelHeaderBytes + b->nDataLen));
    const int h = FecWire_WriteHeader(d.data(), b, &handle);
    memcpy(d.data() + h, b->data, static_cast<size_t>(b->nDataLen));
    if (copy != nullptr) {
      memcpy(copy->data, d.data(), d.size());
      copy->nDataLen = static_cast<int32_t>(d.size());
    }
    sent.push_back(d);
    return 0;
  }
  int SendRawPacket(const uint8_t*, int, int) override { return 0; }

  std::vector<Bytes> sent;
  T_RtpHandle handle{1};
};

// Building the erasure-code instances costs far more than one input, so the
// sender and the receiver live across inputs; each input starts them afresh.
FuzzSender& Sender() {
  static FuzzSender* tx = new FuzzSender;
  return *tx;
}

FuzzReceiver& Receiver() {
  static FuzzReceiver* rx = new FuzzReceiver;
  return *rx;
}

std::vector<Bytes> EncodedStream(const uint8_t* data, size_t size) {
  FuzzSender& tx = Sender();
  tx.sent.clear();
  FecEncode_Stop(&tx);
  FecEncode_Start(&tx);
  uint8_t k = size > 0 ? data[0] : 8;
  uint8_t r = size > 1 ? data[1] : 30;
  FecEncode_SetParam(&k, &tx, kFecParamGroupSize);
  FecEncode_SetParam(&r, &tx, kFecParamRedundancy);
  uint16_t seq = 1;
  T_PacketBuffer* b = static_cast<T_PacketBuffer*>(calloc(1, PacketBuf_AllocBytes(2048)));
  b->nCapacity = 2048;
  for (int i = 0; i < 3 * 76 && tx.sent.size() < kMaxDatagrams; ++i) {
    const int len = 1 + (i * 131) % 900;
    for (int n = 0; n < len; ++n) b->data[n] = static_cast<uint8_t>(i + n);
    b->nDataLen = len;
    b->meta.seq = seq++;
    b->meta.timestamp = static_cast<uint32_t>(i);
    b->meta.payloadType = kRtpPtVideo;
    FecEncode_encode(&tx, b, &seq, 0, 0, 0);
  }
  free(b);
  return std::move(tx.sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  std::vector<Bytes> datagrams;
  if ((mode & 1) == 0) {
    size_t at = 0;
    while (at + 2 <= size && datagrams.size() < kMaxDatagrams) {
      const size_t len = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      const size_t take = len < size - at ? len : size - at;
      datagrams.emplace_back(data + at, data + at + take);
      at += take;
    }
  } else {
    datagrams = EncodedStream(data, size);
    // Each 4-byte record: datagram index (2), offset (1), XOR value (1);
    // a value of 0 drops the datagram.
    for (size_t at = 2; at + 4 <= size; at += 4) {
      if (datagrams.empty()) break;
      const size_t idx = (data[at] | (static_cast<size_t>(data[at + 1]) << 8)) % datagrams.size();
      Bytes& d = datagrams[idx];
      if (data[at + 3] == 0) {
        d.clear();
      } else if (!d.empty()) {
        d[data[at + 2] % d.size()] ^= data[at + 3];
      }
    }
  }
  FuzzReceiver& rx = Receiver();
  FecDecode_Start(&rx);
  for (const Bytes& d : datagrams) rx.Receive(d);
  FecDecode_Stop(&rx);
  int32_t freeCount = 0;
  int32_t peak = 0;
  PacketBufMan_GetStatistics(rx.pool, &freeCount, &peak);
  Check(freeCount == kPoolBuffers);
  return 0;
}
