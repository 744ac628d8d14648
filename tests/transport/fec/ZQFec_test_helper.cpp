/*
 * Wraps the FEC encoder and decoder in test channels. TestSender fills a zeroed 4096-byte packet
 * buffer, numbers it from its own seq and timestamp counters and hands it to FecEncode_encode. The
 * encoder then calls SendRtpPacket, which puts the channel header in front and records each
 * datagram in `sent`. ParseDatagram reads the fixed header fields back, and ParityMismatch replays
 * `sent` to recompute every group's parity with freshly built field tables. TestReceiver owns a
 * buffer pool, starts the decoder in its constructor, stops it before freeing the pool, and
 * records each packet the decoder passes to OnFecDecoded.
 */
#include "transport/fec/ZQFec_test_helper.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ZQByteOrder.h"
#include "transport/fec/ZQFecWire_test_helper.h"
#include "transport/fec/ZQVander_test_helper.h"

TestSender::TestSender(uint32_t saveRingSize) : CZQFecEncProcess(saveRingSize) {}

TestSender::~TestSender() = default;

int TestSender::SendRtpPacket(T_PacketBuffer* pBuf, T_PacketBuffer* pCopy, int nFlag) {
  // d has room for the full channel header plus the payload, and the payload is copied right after
  // the h bytes the header writer reports.
  Bytes d(static_cast<size_t>(kRtpChannelHeaderBytes + pBuf->nDataLen));
  const int h = FecWire_WriteHeader(d.data(), pBuf, &handle);
  memcpy(d.data() + h, pBuf->data, static_cast<size_t>(pBuf->nDataLen));
  // pCopy, when given, receives the finished datagram rather than the bare payload, and its length
  // becomes the datagram's length.
  if (pCopy != nullptr) {
    memcpy(pCopy->data, d.data(), d.size());
    pCopy->nDataLen = static_cast<int32_t>(d.size());
  }
  sent.push_back({d, nFlag});
  // sendResult lets a test make every send report a chosen result to the encoder.
  return sendResult;
}

int TestSender::SendRawPacket(const uint8_t* pData, int nLen, int nFlag) {
  raw.push_back({Bytes(pData, pData + nLen), nFlag});
  return 0;
}

int TestSender::Send(const Bytes& payload, int payloadType, uint32_t nPieces, uint32_t nIndex) {
  // calloc zeroes the metadata fields the lines below leave unset. The buffer is freed as soon as
  // FecEncode_encode returns, so anything the encoder keeps from it must be a copy.
  T_PacketBuffer* b = static_cast<T_PacketBuffer*>(calloc(1, PacketBuf_AllocBytes(4096)));
  b->nCapacity = 4096;
  if (!payload.empty()) memcpy(b->data, payload.data(), payload.size());
  b->nDataLen = static_cast<int32_t>(payload.size());
  b->meta.payloadLen = static_cast<uint16_t>(payload.size());
  b->meta.seq = seq++;
  b->meta.timestamp = timestamp++;
  b->meta.payloadType = static_cast<uint8_t>(payloadType);
  b->meta.marker = 0;
  // seq is also passed by address, so the encoder works on the same counter this sender numbers
  // packets with.
  const int rc = FecEncode_encode(this, b, &seq, 0, nPieces, nIndex);
  free(b);
  return rc;
}

// Reads fixed offsets: the payload type from the low 7 bits of byte 1, the big-endian sequence
// number at bytes 2 and 3, and group, kOrM and position at bytes 16, 17 and 18. The payload starts
// after kRtpChannelHeaderBytes, so d must be at least that long.
RtpView ParseDatagram(const Bytes& d) {
  RtpView v{};
  v.pt = d[1] & 0x7F;
  v.seq = zqwire::GetBe16(&d[2]);
  v.group = d[16];
  v.kOrM = d[17];
  v.position = d[18];
  v.payload.assign(d.begin() + kRtpChannelHeaderBytes, d.end());
  return v;
}

std::string ParityMismatch(const std::vector<SentDatagram>& sent, int* groups) {
  std::unique_ptr<GfTables> gf = MakeFieldTables();
  *groups = 0;
  std::vector<Bytes> media;  // symbols of the open group, watermark added
  std::vector<Bytes> want;   // its parity symbols, once its first parity came
  for (const SentDatagram& d : sent) {
    const RtpView v = ParseDatagram(d.bytes);
    const std::string where = "group " + std::to_string(v.group) + " position " +
                              std::to_string(v.position);
    // QoS reports belong to no group and are skipped.
    if (v.pt == kRtpPtQosReport) continue;
    if (v.pt != kRtpPtFecParity) {
      // A media packet at position 0 starts a new group, and every other media packet must be the
      // next position. For example, positions 0, 1, 2 pass, while 0, 2 fails at 2.
      if (v.position == 0) media.clear();
      if (v.position != media.size()) return where + ": media out of order";
      media.push_back(d.bytes);
      // The whole datagram, header included, with the watermark appended, is the source symbol the
      // parity is checked against.
      media.back().insert(media.back().end(), kFecWatermark, kFecWatermark + kFecWatermarkBytes);
      // Clearing want means parity left over from an earlier group cannot match once new media has
      // arrived.
      want.clear();
      continue;
    }
    if (v.payload.size() < static_cast<size_t>(kFecParityHeaderBytes)) return where + ": short";
    // The parity payload header gives L (big-endian, bytes 0 and 1) and k (byte 6). m comes from
    // the RTP extension's kOrM field.
    const int L = zqwire::GetBe16(v.payload.data());
    const int k = v.payload[6];
    const int m = v.kOrM;
    if (k != static_cast<int>(media.size())) return where + ": k differs from the media count";
    // The group's first parity packet computes all m expected symbols at once. Each media symbol,
    // padded with zeros or cut to L, is multiplied through the table by coefficient rows[j*k + i]
    // and XORed into parity j. Later parity packets of the group only compare against these.
    if (v.position == 0) {
      Bytes rows(static_cast<size_t>(m * k));
      if (vander_monde_compute_parity_rows(gf.get(), k, k + m, rows.data()) != 0)
        return where + ": no rows";
      want.assign(static_cast<size_t>(m), Bytes(static_cast<size_t>(L), 0));
      for (int i = 0; i < k; ++i) {
        Bytes symbol = media[static_cast<size_t>(i)];
        symbol.resize(static_cast<size_t>(L), 0);
        for (int j = 0; j < m; ++j) {
          const uint8_t* mul = gf->gf_mul_table[rows[static_cast<size_t>(j * k + i)]];
          Bytes& out = want[static_cast<size_t>(j)];
          for (size_t x = 0; x < static_cast<size_t>(L); ++x) out[x] ^= mul[symbol[x]];
        }
      }
      // Only groups whose position-0 parity arrived are counted, so a group sent without parity
      // adds nothing.
      ++*groups;
    }
    // If the group's position-0 parity never came, want is empty after the media cleared it, so
    // any later parity fails here.
    if (v.position >= want.size()) return where + ": parity without its group's first";
    if (Bytes(v.payload.begin() + kFecParityHeaderBytes, v.payload.end()) != want[v.position])
      return where + ": parity differs (k " + std::to_string(k) + ", m " + std::to_string(m) + ")";
  }
  return "";
}

// The pool holds `size` buffers, and the decoder is started as soon as the pool exists.
TestReceiver::TestReceiver(int size) : pool(PacketBufMan_CreateNew(size)), poolSize(size) {
  FecDecode_Start(this);
}

TestReceiver::~TestReceiver() {
  // The decoder is stopped before the pool is freed, because the buffers it received or fetched
  // through GetFreePacketBuffer come from that pool.
  FecDecode_Stop(this);
  PacketBufMan_Free(pool);
}

void TestReceiver::OnFecDecoded(T_PacketBuffer* pBuf) {
  Passed p;
  p.pt = pBuf->meta.payloadType;
  p.seq = pBuf->meta.seq;
  p.position = pBuf->meta.position;
  p.payload.assign(pBuf->data, pBuf->data + pBuf->nDataLen);
  passed.push_back(p);
  // Only non-parity packets count as delivered.
  if (p.pt != kRtpPtFecParity) ++m_nDelivered;
}

T_PacketBuffer* TestReceiver::GetFreePacketBuffer() {
  // noBuffers lets a test simulate an exhausted pool for the decoder.
  if (noBuffers) return nullptr;
  return pool->GetFree(pool);
}

bool TestReceiver::Receive(const Bytes& datagram) {
  T_PacketBuffer* b = FecWire_Receive(rtp, pool, datagram.data(), datagram.size());
  // A null result means the wire parser refused the datagram, and the decoder never sees it.
  if (b == nullptr) return false;
  FecDecode_decode(this, b);
  b->Release(b);
  return true;
}

void TestReceiver::ReceiveMeta(int pt, uint16_t seq, uint8_t group, uint8_t kOrM, uint8_t pos,
                               const Bytes& payload) {
  // Bypasses the wire parser, so it needs a free pool buffer. nHeaderLen is set the way a parsed
  // datagram would leave it.
  T_PacketBuffer* b = pool->GetFree(pool);
  if (!payload.empty()) memcpy(b->data, payload.data(), payload.size());
  b->nHeaderLen = kRtpChannelHeaderBytes;
  b->nDataLen = static_cast<int32_t>(payload.size());
  b->meta.payloadLen = static_cast<uint16_t>(payload.size());
  b->meta.seq = seq;
  b->meta.payloadType = static_cast<uint8_t>(pt);
  b->meta.group = group;
  b->meta.kOrM = kOrM;
  b->meta.position = pos;
  FecDecode_decode(this, b);
  b->Release(b);
}

std::vector<uint16_t> TestReceiver::MediaSeqs() const {
  std::vector<uint16_t> out;
  for (const Passed& p : passed)
    if (p.pt != kRtpPtFecParity && p.pt != kRtpPtQosReport) out.push_back(p.seq);
  return out;
}

int TestReceiver::FreeBuffers() const {
  int32_t freeCount = 0;
  int32_t peak = 0;
  // Only the free count is returned, and the peak is discarded.
  PacketBufMan_GetStatistics(pool, &freeCount, &peak);
  return freeCount;
}
