// Feeds arbitrary bytes to the readers of the transport's wire records and to
// the time arithmetic a receiver does with a quality report. The first byte
// picks the record (its value modulo 6); the rest is the record:
//  0  an RTP datagram, parsed by a channel whose own type the first byte's
//     upper bits pick (audio, video or request channel);
//  1  a quality-report body (28 bytes), optionally followed by a 4-byte
//     little-endian tick standing for the receiver's "now";
//  2  a block head (16 bytes) and its data;
//  3  a sliced block head (28 bytes) and its data;
//  4  a request record (the whole block data);
//  5  a whole datagram through the receive chain: RTP header, block head,
//     then the report or the request record the block carries.
// Every reader must stay inside its input and keep its results within their
// documented bounds; where a reader has a writer, what was read is written
// and read again and must come back the same.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/ZQByteOrder.h"
#include "transport/rtp/ZQQos.h"
#include "transport/rtp/ZQRtp.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInputBytes = 4096;
constexpr int64_t kUsPerSecond = 1000000;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// ---- RTP header ----------------------------------------------------------------

bool Accepted(int pt, int own) {
  return pt == kRtpPtFecParity || pt == kRtpPtQosReport || pt == own ||
         pt == kRtpPtFecParity + kRtpPtRetransOffset || pt == kRtpPtQosReport + kRtpPtRetransOffset ||
         pt == own + kRtpPtRetransOffset;
}

Bytes g_sent;

int CaptureSend(int nLen, const uint8_t* pData, void*, int) {
  g_sent.assign(pData, pData + nLen);
  return 0;
}

// The fields one header carries, for comparing two reads.
struct HeaderFields {
  uint32_t timestamp, ssrc;
  int32_t marker, csrcCount, headerLen;
  uint8_t payloadType;
  uint16_t seq;
  Bytes csrc;  // host-order words as the reader leaves them
  uint16_t extId, extLen;
  Bytes ext;
};

HeaderFields FieldsOf(const tRtpPara& p) {
  HeaderFields f{p.timestamp, p.ssrc, p.marker, p.csrcCount, p.headerLen, p.payloadType, p.seq, {}, 0, 0, {}};
  if (p.csrcCount > 0) f.csrc.assign(p.pCsrc, p.pCsrc + 4 * p.csrcCount);
  if (p.pExtData != nullptr && p.extLen > 0) {
    f.extId = p.extId;
    f.extLen = p.extLen;
    f.ext.assign(p.pExtData, p.pExtData + 4 * p.extLen);
  }
  return f;
}

bool SameFields(const HeaderFields& a, const HeaderFields& b) {
  return a.timestamp == b.timestamp && a.ssrc == b.ssrc && a.marker == b.marker &&
         a.csrcCount == b.csrcCount && a.payloadType == b.payloadType && a.seq == b.seq &&
         a.csrc == b.csrc && a.extId == b.extId && a.extLen == b.extLen && a.ext == b.ext;
}

// Parses `in`, checks the result and, when accepted, writes the header again
// (directly and through the send path) and reads it back. Returns the header
// length, or -1 when the datagram was refused.
int FuzzRtpHeader(const Bytes& in, int ownType) {
  CZQRtp rtp(ownType);
  Bytes d = in;  // the reader turns CSRC words around in place
  const int n = static_cast<int>(d.size());
  tRtpPara p;
  std::memset(&p, 0, sizeof p);
  if (rtp.MDrtpParse(d.data(), n, &p) != 0) {
    Check(d == in);  // a refused datagram is left as it came
    return -1;
  }
  Check(n > kRtpFixedHeaderBytes && p.len == n);
  Check(Accepted(p.payloadType, ownType));
  Check(p.marker == 0 || p.marker == 1);
  const bool x = (in[0] & 0x10) != 0;
  Check(p.headerLen == kRtpFixedHeaderBytes + 4 * p.csrcCount + (x ? 4 + 4 * p.extLen : 0));
  Check(p.headerLen <= n && p.headerLen <= MAX_HEADER_LEN);
  Check(p.csrcCount >= 0 && p.csrcCount <= kRtpMaxCsrc);
  Check(std::memcmp(d.data() + p.headerLen, in.data() + p.headerLen, static_cast<size_t>(n - p.headerLen)) == 0);

  // The writer leaves out an extension of length 0, so such a header comes
  // back 4 bytes shorter and without the X bit; otherwise byte for byte.
  tRtpPara w = p;
  const int h = MDrtpHeaderSize(&w);
  const bool emptyExt = x && p.extLen == 0;
  Check(h == p.headerLen - (emptyExt ? 4 : 0));
  const int payload = n - p.headerLen;
  Bytes expect;
  if (emptyExt) {
    expect.assign(in.begin(), in.begin() + (p.headerLen - 4));
    expect[0] = static_cast<uint8_t>(expect[0] & ~0x10);
  } else {
    expect.assign(in.begin(), in.begin() + p.headerLen);
  }
  expect.insert(expect.end(), in.begin() + p.headerLen, in.end());

  const T_RtpHandle handle{p.ssrc};
  Bytes out(static_cast<size_t>(h + payload));
  Check(MDrtpWriteHeader(out.data(), &w, &handle) == 0);
  std::memcpy(out.data() + h, in.data() + p.headerLen, static_cast<size_t>(payload));
  Check(out == expect);

  // The send path writes the same header into the end of the room in front of
  // the payload and restores the room.
  Check(rtp.MDrtpOpen(CaptureSend, nullptr) == 0);
  rtp.m_hRTP->ssrc = p.ssrc;
  Bytes room(static_cast<size_t>(MAX_HEADER_LEN + payload), 0xA5);
  std::memcpy(room.data() + MAX_HEADER_LEN, in.data() + p.headerLen, static_cast<size_t>(payload));
  const Bytes roomBefore = room;
  g_sent.clear();
  w = p;
  Check(rtp.MDrtpSend(&w, room.data(), nullptr, MAX_HEADER_LEN + payload, 0) == h + payload);
  Check(g_sent == expect);
  Check(room == roomBefore);

  // Read again: the same fields.
  if (static_cast<int>(out.size()) > kRtpFixedHeaderBytes) {
    tRtpPara q;
    std::memset(&q, 0, sizeof q);
    Check(rtp.MDrtpParse(out.data(), static_cast<int>(out.size()), &q) == 0);
    Check(q.headerLen == h && q.len == static_cast<int>(out.size()));
    Check(SameFields(FieldsOf(p), FieldsOf(q)));
  }
  return p.headerLen;
}

// ---- Time pairs ----------------------------------------------------------------

__int128 Micro(const T_TimePair& t) { return static_cast<__int128>(t.sec) * kUsPerSecond + t.usec; }

// b -= a as the receiver does it, checked against 128-bit arithmetic.
int Subtract(const T_TimePair& a, T_TimePair* b) {
  const T_TimePair before = *b;
  const int notLater = TimevalCompare(&a, b);
  Check(notLater == (Micro(a) <= Micro(before) ? 1 : 0));
  const int r = TimevalSubtract(&a, b);
  const __int128 diff = Micro(before) - Micro(a);
  const bool fits = diff >= 0 && diff / kUsPerSecond <= INT32_MAX;
  Check(r == (fits ? 1 : 0));
  if (r == 1) {
    Check(b->sec >= 0 && b->usec >= 0 && b->usec < kUsPerSecond);
    Check(Micro(*b) == diff);
  } else {
    Check(b->sec == before.sec && b->usec == before.usec);
  }
  return r;
}

T_TimePair Pair(uint32_t sec, uint32_t usec) {
  return T_TimePair{static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
}

// Reads a report body and runs the round-trip computation on it: the time
// since our echoed send time, less the time the peer held our report.
void FuzzReport(const uint8_t* body, uint32_t nowTick) {
  T_QosReport r;
  QosReport_Read(body, &r);
  uint8_t again[kQosReportBytes];
  QosReport_Write(again, &r);
  Check(std::memcmp(again, body, sizeof again) == 0);

  const T_TimePair now = TickToTimePair(nowTick);
  Check(now.usec > -kUsPerSecond && now.usec < kUsPerSecond && now.usec % 1000 == 0);
  const T_TimePair peerSend = Pair(r.sendSec, r.sendUsec);
  const T_TimePair peerRecv = Pair(r.peerRecvSec, r.peerRecvUsec);
  const T_TimePair echoed = Pair(r.peerSendSec, r.peerSendUsec);

  T_TimePair total = now;
  const int a = Subtract(echoed, &total);
  T_TimePair held = peerSend;
  const int b = Subtract(peerRecv, &held);
  const int c = Subtract(held, &total);
  if (a == 1 && b == 1 && c == 1) {
    // What the channel reports as its round-trip time, unsigned as it does.
    volatile uint32_t rttMs = static_cast<uint32_t>(total.sec) * 1000u + static_cast<uint32_t>(total.usec) / 1000u;
    (void)rttMs;
  }
  TimevalIsZero(&peerSend);
  // Every other ordering of the same four pairs must be just as sound.
  const T_TimePair all[] = {now, peerSend, peerRecv, echoed};
  for (const T_TimePair& x : all) {
    for (const T_TimePair& y : all) {
      T_TimePair t = y;
      Subtract(x, &t);
    }
  }
}

// ---- Block heads ---------------------------------------------------------------

int ExpectedCheck(bool crcOk, uint32_t magic, uint32_t size, int headBytes, size_t n) {
  if (!crcOk) return kNetBlockErrCrc;
  if (size > static_cast<uint32_t>(RECIVE_BLOCK_SIZE)) return kNetBlockErrSize;
  if (headBytes + static_cast<uint64_t>(size) > n) return kNetBlockErrTruncated;
  if (magic == kNetBlockMagicQos && size != static_cast<uint32_t>(kQosReportBytes)) return kNetBlockErrQosSize;
  return kNetBlockOk;
}

// Checks the head at the start of `d`; returns the check's result and fills
// `h`.
int FuzzBlockHead(const Bytes& d, T_NetBlockHead* h) {
  const int n = static_cast<int>(d.size());
  std::memset(h, 0, sizeof *h);
  const int r = NetBlockHead_Check(d.data(), n, h);
  if (n < kNetBlockHeadBytes) {
    Check(r == kNetBlockErrShort);
    return r;
  }
  const bool crcOk = h->crc == NetBlock_Crc32(d.data() + kNetBlockNonceOffset, 4);
  Check(r == ExpectedCheck(crcOk, h->magic, h->size, kNetBlockHeadBytes, d.size()));

  uint8_t again[kNetBlockHeadBytes];
  NetBlockHead_Write(again, h);
  Check(std::memcmp(again, d.data(), sizeof again) == 0);
  T_NetBlockHead h2;
  NetBlockHead_Read(again, &h2);
  Check(h2.crc == h->crc && h2.magic == h->magic && h2.size == h->size && h2.nonce == h->nonce);

  // A head packed with the same magic and size passes the check for a block of
  // exactly that length, unless the size itself is refused.
  if (h->size <= static_cast<uint32_t>(RECIVE_BLOCK_SIZE)) {
    Bytes packed(kNetBlockHeadBytes + h->size);
    NetBlockHead_Pack(packed.data(), h->magic, h->size);
    T_NetBlockHead p;
    const int pr = NetBlockHead_Check(packed.data(), static_cast<int>(packed.size()), &p);
    Check(pr == ExpectedCheck(true, h->magic, h->size, kNetBlockHeadBytes, packed.size()));
    Check(p.magic == h->magic && p.size == h->size && p.nonce <= kNetBlockNonceMax);
  }
  return r;
}

void FuzzSliceHead(const Bytes& d) {
  const int n = static_cast<int>(d.size());
  T_NetSliceHead h;
  std::memset(&h, 0, sizeof h);
  const int r = NetSliceHead_Check(d.data(), n, &h);
  if (n < kNetSliceHeadBytes) {
    Check(r == kNetBlockErrShort);
    return;
  }
  const bool crcOk = h.crc == NetBlock_Crc32(d.data() + kNetSliceNonceOffset, 4);
  Check(r == ExpectedCheck(crcOk, h.magic, h.size, kNetSliceHeadBytes, d.size()));

  uint8_t again[kNetSliceHeadBytes];
  NetSliceHead_Write(again, &h);
  Check(std::memcmp(again, d.data(), sizeof again) == 0);

  if (h.size <= static_cast<uint32_t>(RECIVE_BLOCK_SIZE)) {
    Bytes packed(kNetSliceHeadBytes + h.size);
    NetSliceHead_Pack(packed.data(), h.magic, h.size, h.frameCount, h.sliceCount, h.sliceIndex);
    T_NetSliceHead p;
    const int pr = NetSliceHead_Check(packed.data(), static_cast<int>(packed.size()), &p);
    Check(pr == ExpectedCheck(true, h.magic, h.size, kNetSliceHeadBytes, packed.size()));
    Check(p.magic == h.magic && p.size == h.size && p.frameCount == h.frameCount &&
          p.sliceCount == h.sliceCount && p.sliceIndex == h.sliceIndex && p.nonce <= kNetBlockNonceMax);
  }
}

// ---- Request record ------------------------------------------------------------

void FuzzRequest(const uint8_t* data, int n) {
  T_NackRequest r;
  std::memset(&r, 0, sizeof r);
  const int result = NackRequest_Check(n > 0 ? data : nullptr, n, &r);
  if (n != kNackRequestBytes) {
    Check(result == kNackErrLength);
    return;
  }
  Check(result == ((r.magic == kNackMagic && r.one == 1) ? 0 : kNackErrMagic));
  uint8_t again[kNackRequestBytes];
  NackRequest_Write(again, &r);
  Check(std::memcmp(again, data, sizeof again) == 0);
  T_NackRequest r2;
  Check(NackRequest_Check(again, kNackRequestBytes, &r2) == result);
  Check(r2.magic == r.magic && r2.counter == r.counter && r2.type == r.type && r2.one == r.one &&
        r2.first == r.first && r2.last == r.last);
}

// ---- The receive chain ---------------------------------------------------------

void FuzzDatagram(const Bytes& d, int ownType, uint32_t nowTick) {
  const int h = FuzzRtpHeader(d, ownType);
  if (h < 0) return;
  const Bytes block(d.begin() + h, d.end());
  T_NetBlockHead head;
  if (FuzzBlockHead(block, &head) != kNetBlockOk) return;
  const uint8_t* data = block.data() + kNetBlockHeadBytes;
  if (head.magic == kNetBlockMagicQos) {
    FuzzReport(data, nowTick);
  } else if (head.magic == kNetBlockMagicData && ownType == kRtpPtNack) {
    FuzzRequest(data, static_cast<int>(head.size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInputBytes) return 0;
  const uint8_t mode = data[0];
  static const int kOwnTypes[] = {kRtpPtAudio, kRtpPtVideo, kRtpPtNack};
  const int ownType = kOwnTypes[(mode >> 3) % 3];
  const Bytes rest(data + 1, data + size);
  // A tick for "now" from the input's last four bytes when it has them.
  const uint32_t nowTick = size >= 5 ? zqwire::GetLe32(data + size - 4) : 0;
  switch (mode % 6) {
    case 0:
      FuzzRtpHeader(rest, ownType);
      break;
    case 1:
      if (rest.size() >= static_cast<size_t>(kQosReportBytes)) {
        const uint32_t tick =
            rest.size() >= static_cast<size_t>(kQosReportBytes) + 4 ? zqwire::GetLe32(rest.data() + kQosReportBytes) : 0;
        FuzzReport(rest.data(), tick);
      }
      break;
    case 2: {
      T_NetBlockHead h;
      FuzzBlockHead(rest, &h);
      break;
    }
    case 3:
      FuzzSliceHead(rest);
      break;
    case 4:
      FuzzRequest(rest.data(), static_cast<int>(rest.size()));
      break;
    default:
      FuzzDatagram(rest, ownType, nowTick);
      break;
  }
  return 0;
}
