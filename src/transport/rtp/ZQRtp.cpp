// RTP header writer and reader, output with loss simulation, and the
// transport's little-endian records.
//
// Departures from the obvious:
// - The reader measures the whole header (CSRCs and extension) before it
//   touches anything and refuses a header longer than the datagram or than
//   the part of the 48-byte room in front of a buffer's data area that the
//   packet's metadata leaves free (32 bytes), and an extension 18 without
//   its word; a refused datagram is left as it came. Accepted CSRC words are
//   turned to host order in place.
// - The writer and the size function agree on what is written: CSRCs only for
//   a count of 1..15 with a list, an extension only with data and a non-zero
//   length. So a header never spills into the payload nor leaves a gap.
// - Loss simulation "every N-th" with N = 0 drops nothing.
// - The block-head check also refuses a head whose size reaches past the
//   datagram and a quality report whose size is not 28.
// - The generator is the C standard's sample rand() (15 bits, 0..32767) over
//   one process-wide atomic state, so the SSRC, nonce and loss draws keep the
//   ranges the protocol expects whatever the C library's rand() returns.
#include "transport/rtp/ZQRtp.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/ZQByteOrder.h"
#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"

using zqwire::GetBe16;
using zqwire::GetBe32;
using zqwire::GetLe16;
using zqwire::GetLe32;
using zqwire::PutBe16;
using zqwire::PutBe32;
using zqwire::PutLe16;
using zqwire::PutLe32;

namespace {

constexpr int kRandMax = 32767;

std::atomic<uint32_t> g_randState{1};

uint32_t NowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// Reflected CRC-32 table (polynomial 0x04C11DB7, reflected 0xEDB88320),
// computed at compile time so that no thread ever sees it half built.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

bool AcceptedType(int pt, int own) {
  return pt == kRtpPtFecParity || pt == kRtpPtQosReport ||
         pt == kRtpPtFecParity + kRtpPtRetransOffset || pt == kRtpPtQosReport + kRtpPtRetransOffset ||
         pt == own || pt == own + kRtpPtRetransOffset;
}

bool HasCsrc(const tRtpPara* p) {
  return p->csrcCount >= 1 && p->csrcCount <= kRtpMaxCsrc && p->pCsrc != nullptr;
}

bool HasExtension(const tRtpPara* p) { return p->pExtData != nullptr && p->extLen != 0; }

}  // namespace

void ZQRtp_SeedRand(uint32_t seed) { g_randState.store(seed, std::memory_order_relaxed); }

int ZQRtp_Rand() {
  uint32_t state = g_randState.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = state * 1103515245u + 12345u;
  } while (!g_randState.compare_exchange_weak(state, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & kRandMax);
}

// ---- RTP header ------------------------------------------------------------

int MDrtpHeaderSize(tRtpPara* p) {
  int size = kRtpFixedHeaderBytes;
  if (HasCsrc(p)) size += 4 * p->csrcCount;
  if (HasExtension(p)) size += 4 + 4 * p->extLen;
  p->headerLen = size;
  return size;
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                             SSRC                              |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |                 CSRC list (CC words, if any)                  |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      extension id (18)        |     length in words (1)       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  FEC group    |   k or m      |   position    |   reserved    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
int MDrtpWriteHeader(uint8_t* pDest, const tRtpPara* p, const T_RtpHandle* hRtp) {
  if (pDest == nullptr || p == nullptr || hRtp == nullptr) {
    LOGF_ERROR("Point is NULL! buf:%p p:%p", static_cast<void*>(pDest), static_cast<const void*>(p));
    return -1;
  }
  const bool csrc = HasCsrc(p);
  const bool ext = HasExtension(p);
  pDest[0] = static_cast<uint8_t>((kRtpVersion << 6) | (ext ? 0x10 : 0) | (csrc ? p->csrcCount : 0));
  pDest[1] = static_cast<uint8_t>(((p->marker & 1) << 7) | (p->payloadType & 0x7F));
  PutBe16(pDest + 2, p->seq);
  PutBe32(pDest + 4, p->timestamp);
  PutBe32(pDest + 8, hRtp->ssrc);
  int at = kRtpFixedHeaderBytes;
  if (csrc) {
    for (int i = 0; i < p->csrcCount; ++i) {
      uint32_t word;
      std::memcpy(&word, p->pCsrc + 4 * i, sizeof word);
      PutBe32(pDest + at, word);
      at += 4;
    }
  }
  if (ext) {
    PutBe16(pDest + at, p->extId);
    PutBe16(pDest + at + 2, p->extLen);
    std::memcpy(pDest + at + 4, p->pExtData, 4u * p->extLen);
  }
  return 0;
}

// ---- CZQRtp ----------------------------------------------------------------

CZQRtp::CZQRtp(int payloadType)
    : m_nPayloadType(payloadType),
      m_hRTP(nullptr),
      m_nLossMode(kRtpLossNone),
      m_nLossParam(0),
      m_nOutputCount(0),
      m_nDeckLeft(0),
      m_deck(kRtpLossDeckSize, 0),
      m_pfnSend(nullptr),
      m_pSendUser(nullptr) {
  ZQRtp_SeedRand(NowSeconds());
}

CZQRtp::~CZQRtp() { MDrtpReleaseHandle(); }

uint32_t CZQRtp::LogTickMs() { return ZQ_GetTickMs(); }

int CZQRtp::MDrtpOpen(RtpSendCallback pfnSend, void* pUser) {
  m_pfnSend = pfnSend;
  m_pSendUser = pUser;
  MDrtpReleaseHandle();
  m_hRTP = MDrtpCreateHandle();
  if (m_hRTP == nullptr) {
    LOGF_ERROR("MDrtpOpen failed!");
    return -1;
  }
  return 0;
}

T_RtpHandle* CZQRtp::MDrtpCreateHandle() {
  T_RtpHandle* h = static_cast<T_RtpHandle*>(std::calloc(1, sizeof(T_RtpHandle)));
  if (h == nullptr) {
    LOGF_ERROR("Point is NULL!\n");
    return nullptr;
  }
  h->ssrc = static_cast<uint32_t>(ZQRtp_Rand());
  m_nLossMode = kRtpLossNone;
  m_nLossParam = 0;
  m_nOutputCount = 0;
  return h;
}

void CZQRtp::MDrtpReleaseHandle() {
  std::free(m_hRTP);
  m_hRTP = nullptr;
}

int CZQRtp::MDrtpSend(tRtpPara* p, uint8_t* pRoom, uint8_t* pCopy, int nLen, int nFlag) {
  if (m_hRTP == nullptr || pRoom == nullptr || p == nullptr) {
    LOGF_ERROR("m_hRTP=NULL or pInBuf==NULL or p==NULL \n");
    return -1;
  }
  if (pCopy == pRoom) pCopy = nullptr;
  const int h = MDrtpHeaderSize(p);
  if (h > MAX_HEADER_LEN) {
    LOGF_ERROR("(sByte:%d > MAX_HEADER_LEN)", h);
    return -1;
  }
  if (nLen < MAX_HEADER_LEN) {
    LOGF_ERROR("MDrtpSend with invalid len:%d, room:%d", nLen, MAX_HEADER_LEN);
    return -1;
  }
  // The room may hold the packet's metadata or a neighbour's bytes: keep it.
  uint8_t saved[MAX_HEADER_LEN];
  std::memcpy(saved, pRoom, sizeof saved);
  uint8_t* pStart = pRoom + MAX_HEADER_LEN - h;
  MDrtpWriteHeader(pStart, p, m_hRTP);
  const int out = nLen - MAX_HEADER_LEN + h;
  if (pCopy != nullptr) std::memcpy(pCopy, pStart, static_cast<size_t>(out));
  const int result = MDrtpOutput(pStart, out, nFlag);
  std::memcpy(pRoom, saved, sizeof saved);
  return result;
}

int CZQRtp::MDrtpSendRaw(const uint8_t* pData, int nLen, int nFlag) {
  if (m_hRTP == nullptr || pData == nullptr) {
    LOGF_ERROR("Point is Null, m_hRTP:%p or pInBuf:%p", static_cast<void*>(m_hRTP),
               static_cast<const void*>(pData));
    return -1;
  }
  return MDrtpOutput(pData, nLen, nFlag);
}

int CZQRtp::MDrtpParse(uint8_t* pData, int nLen, tRtpPara* p) {
  if (MDrtpReadHeader(pData, nLen, p) != 0) {
    ZQ_LOGF_THINNED(LOG_ERROR, &m_thinRecvAttack, LogTickMs(), "Recv invalid rtp packet, maybe attack!!!!!!!!");
    return -1;
  }
  return 0;
}

namespace {

// The header length the first bytes announce (for the log line of a refused
// header): the fixed part, the CSRCs and, when its head is there, the
// extension.
int MeasuredLength(const uint8_t* pData, int nLen) {
  int h = kRtpFixedHeaderBytes + 4 * (pData[0] & 0x0F);
  if ((pData[0] & 0x10) != 0 && h + 4 <= nLen) h += 4 + 4 * GetBe16(pData + h + 2);
  return h;
}

}  // namespace

int MDrtpMeasureHeader(const uint8_t* pData, int nLen, T_RtpHeaderShape* shape) {
  if (pData == nullptr || nLen < kRtpFixedHeaderBytes) return -1;
  if ((pData[0] >> 6) != kRtpVersion || (pData[0] & 0x20) != 0) return -1;
  T_RtpHeaderShape s{};
  s.csrcCount = pData[0] & 0x0F;
  s.hasExt = (pData[0] & 0x10) != 0 ? 1 : 0;
  int h = kRtpFixedHeaderBytes + 4 * s.csrcCount;
  if (s.hasExt) {
    if (h + 4 > nLen) return -1;
    s.extAt = h;
    s.extId = GetBe16(pData + h);
    s.extLen = GetBe16(pData + h + 2);
    // The FEC fields are read from the extension's first word.
    if (s.extId == kRtpFecExtId && s.extLen < kRtpFecExtWords) return -1;
    h += 4 + 4 * s.extLen;
  }
  if (h > nLen || h > kRtpMaxRecvHeaderBytes) return -1;
  s.headerLen = h;
  if (shape != nullptr) *shape = s;
  return 0;
}

int CZQRtp::MDrtpReadHeader(uint8_t* pData, int nLen, tRtpPara* p) {
  if (pData == nullptr || p == nullptr) {
    LOGF_ERROR("Point is NULL! buf:%p p:%p", static_cast<void*>(pData), static_cast<void*>(p));
    return -1;
  }
  if (nLen <= kRtpFixedHeaderBytes) {
    ZQ_LOGF_THINNED(LOG_WARN, &m_thinRecvShort, LogTickMs(), "Recv invalid rtp packet with invalid len:%d", nLen);
    return -1;
  }
  const int version = pData[0] >> 6;
  const bool padding = (pData[0] & 0x20) != 0;
  const int cc = pData[0] & 0x0F;
  const int pt = pData[1] & 0x7F;
  if (!AcceptedType(pt, m_nPayloadType) || version != kRtpVersion || padding) {
    ZQ_LOGF_THINNED(LOG_WARN, &m_thinRecvType, LogTickMs(), "Recv invalid rtp packet!!! payload:%d  pHead->v:%d", pt,
                    version);
    return -1;
  }

  // Measure the whole header before touching the datagram or the record.
  T_RtpHeaderShape shape;
  if (MDrtpMeasureHeader(pData, nLen, &shape) != 0) {
    ZQ_LOGF_THINNED(LOG_WARN, &m_thinRecvHeader, LogTickMs(),
                    "Recv invalid rtp packet with header len:%d, len:%d, room:%d", MeasuredLength(pData, nLen), nLen,
                    kRtpMaxRecvHeaderBytes);
    return -1;
  }
  const bool extension = shape.hasExt != 0;
  const int extAt = shape.extAt;
  const uint16_t extId = shape.extId;
  const uint16_t extLen = shape.extLen;

  p->timestamp = GetBe32(pData + 4);
  p->marker = pData[1] >> 7;
  p->payloadType = static_cast<uint8_t>(pt);
  p->ssrc = GetBe32(pData + 8);
  p->seq = GetBe16(pData + 2);
  p->len = nLen;
  p->csrcCount = cc;
  p->headerLen = kRtpFixedHeaderBytes;
  p->pCsrc = nullptr;
  p->extId = 0;
  p->extLen = 0;
  p->pExtData = nullptr;
  if (cc > 0) {
    p->pCsrc = pData + kRtpFixedHeaderBytes;
    for (int i = 0; i < cc; ++i) {
      uint8_t* w = p->pCsrc + 4 * i;
      const uint32_t host = GetBe32(w);
      std::memcpy(w, &host, sizeof host);
    }
    p->headerLen += 4 * cc;
  }
  if (extension) {
    p->extId = extId;
    p->extLen = extLen;
    p->pExtData = pData + extAt + 4;
    p->headerLen += 4 + 4 * extLen;
  }
  return 0;
}

int CZQRtp::MDrtpOutput(const uint8_t* pData, int nLen, int nFlag) {
  if (pData == nullptr || nLen < 1) {
    LOGF_ERROR("Point is NULL! buffer:%p buflen:%d", static_cast<const void*>(pData), nLen);
    return -1;
  }
  if (m_nOutputCount == 0) ZQRtp_SeedRand(NowSeconds());
  bool drop = false;
  if (m_nLossMode == kRtpLossEveryNth) {
    drop = m_nLossParam != 0 && m_nOutputCount % m_nLossParam == 0;
  } else if (m_nLossMode == kRtpLossPercent) {
    drop = static_cast<uint32_t>(MDrtpDeckDraw()) < m_nLossParam;
  }
  ++m_nOutputCount;
  if (drop) return 0;
  if (m_pfnSend != nullptr) m_pfnSend(nLen, pData, m_pSendUser, nFlag);
  return nLen;
}

int CZQRtp::MDrtpSetLossSimulation(int mode, uint32_t n) {
  m_nLossMode = mode;
  m_nLossParam = n;
  return 1;
}

int CZQRtp::MDrtpDeckDraw() {
  if (m_deck.empty()) return 0;
  if (m_nDeckLeft == 0) {
    for (size_t i = 0; i < m_deck.size(); ++i) m_deck[i] = static_cast<int32_t>(i);
    m_nDeckLeft = static_cast<int32_t>(m_deck.size());
  }
  const int j = ZQRtp_Rand() % m_nDeckLeft;
  const int32_t value = m_deck[j];
  --m_nDeckLeft;
  m_deck[j] = m_deck[m_nDeckLeft];
  return value;
}

// ---- Block heads -----------------------------------------------------------

uint32_t NetBlock_Crc32(const uint8_t* p, int n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < n; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint32_t NetBlock_DrawNonce() {
  return static_cast<uint32_t>(ZQRtp_Rand() * 10000.0 / static_cast<double>(kRandMax));
}

// offset  0: crc    CRC-32 of bytes 12..15 as stored
// offset  4: magic  0x9AC97DFD data, 0xDAC97CFE quality report
// offset  8: size   data bytes after the head
// offset 12: nonce  0..10000
// (all u32, least significant byte first)
void NetBlockHead_Write(uint8_t* p, const T_NetBlockHead* h) {
  PutLe32(p + 0, h->crc);
  PutLe32(p + 4, h->magic);
  PutLe32(p + 8, h->size);
  PutLe32(p + 12, h->nonce);
}

void NetBlockHead_Read(const uint8_t* p, T_NetBlockHead* h) {
  h->crc = GetLe32(p + 0);
  h->magic = GetLe32(p + 4);
  h->size = GetLe32(p + 8);
  h->nonce = GetLe32(p + 12);
}

uint32_t NetBlockHead_Crc(const uint8_t* p) { return NetBlock_Crc32(p + kNetBlockNonceOffset, 4); }

void NetBlockHead_Pack(uint8_t* p, uint32_t magic, uint32_t size) {
  T_NetBlockHead h{0, magic, size, NetBlock_DrawNonce()};
  NetBlockHead_Write(p, &h);
  PutLe32(p, NetBlockHead_Crc(p));
}

namespace {

// The checks shared by both heads, given the fields they have in common.
int CheckHead(uint32_t storedCrc, uint32_t computedCrc, uint32_t magic, uint32_t size, int headBytes,
              int nLen) {
  if (storedCrc != computedCrc) return kNetBlockErrCrc;
  if (size > static_cast<uint32_t>(RECIVE_BLOCK_SIZE)) return kNetBlockErrSize;
  if (static_cast<int64_t>(headBytes) + size > nLen) return kNetBlockErrTruncated;
  if (magic == kNetBlockMagicQos && size != static_cast<uint32_t>(kQosReportBytes)) {
    return kNetBlockErrQosSize;
  }
  return kNetBlockOk;
}

}  // namespace

int NetBlockHead_Check(const uint8_t* p, int nLen, T_NetBlockHead* h) {
  if (p == nullptr || nLen < kNetBlockHeadBytes) return kNetBlockErrShort;
  T_NetBlockHead head;
  NetBlockHead_Read(p, &head);
  if (h != nullptr) *h = head;
  return CheckHead(head.crc, NetBlockHead_Crc(p), head.magic, head.size, kNetBlockHeadBytes, nLen);
}

// offset  0: crc         CRC-32 of bytes 24..27 as stored
// offset  4: magic
// offset  8: size        this slice's data bytes
// offset 12: frameCount  the sending channel's frame counter
// offset 16: sliceCount
// offset 20: sliceIndex  from 0
// offset 24: nonce       0..10000
// (all u32, least significant byte first)
void NetSliceHead_Write(uint8_t* p, const T_NetSliceHead* h) {
  PutLe32(p + 0, h->crc);
  PutLe32(p + 4, h->magic);
  PutLe32(p + 8, h->size);
  PutLe32(p + 12, h->frameCount);
  PutLe32(p + 16, h->sliceCount);
  PutLe32(p + 20, h->sliceIndex);
  PutLe32(p + 24, h->nonce);
}

void NetSliceHead_Read(const uint8_t* p, T_NetSliceHead* h) {
  h->crc = GetLe32(p + 0);
  h->magic = GetLe32(p + 4);
  h->size = GetLe32(p + 8);
  h->frameCount = GetLe32(p + 12);
  h->sliceCount = GetLe32(p + 16);
  h->sliceIndex = GetLe32(p + 20);
  h->nonce = GetLe32(p + 24);
}

uint32_t NetSliceHead_Crc(const uint8_t* p) { return NetBlock_Crc32(p + kNetSliceNonceOffset, 4); }

void NetSliceHead_Pack(uint8_t* p, uint32_t magic, uint32_t size, uint32_t frameCount,
                       uint32_t sliceCount, uint32_t sliceIndex) {
  T_NetSliceHead h{0, magic, size, frameCount, sliceCount, sliceIndex, NetBlock_DrawNonce()};
  NetSliceHead_Write(p, &h);
  PutLe32(p, NetSliceHead_Crc(p));
}

int NetSliceHead_Check(const uint8_t* p, int nLen, T_NetSliceHead* h) {
  if (p == nullptr || nLen < kNetSliceHeadBytes) return kNetBlockErrShort;
  T_NetSliceHead head;
  NetSliceHead_Read(p, &head);
  if (h != nullptr) *h = head;
  return CheckHead(head.crc, NetSliceHead_Crc(p), head.magic, head.size, kNetSliceHeadBytes, nLen);
}

// ---- Quality report --------------------------------------------------------

// Seven u32, least significant byte first:
// 0 loss percent | 1, 2 send time | 3, 4 receipt of the peer's last report |
// 5, 6 the peer's send time of that report   (times as seconds, microseconds)
void QosReport_Write(uint8_t* p, const T_QosReport* r) {
  PutLe32(p + 0, r->lossPercent);
  PutLe32(p + 4, r->sendSec);
  PutLe32(p + 8, r->sendUsec);
  PutLe32(p + 12, r->peerRecvSec);
  PutLe32(p + 16, r->peerRecvUsec);
  PutLe32(p + 20, r->peerSendSec);
  PutLe32(p + 24, r->peerSendUsec);
}

void QosReport_Read(const uint8_t* p, T_QosReport* r) {
  r->lossPercent = GetLe32(p + 0);
  r->sendSec = GetLe32(p + 4);
  r->sendUsec = GetLe32(p + 8);
  r->peerRecvSec = GetLe32(p + 12);
  r->peerRecvUsec = GetLe32(p + 16);
  r->peerSendSec = GetLe32(p + 20);
  r->peerSendUsec = GetLe32(p + 24);
}

T_TimePair TickToTimePair(uint32_t tickMs) {
  const int32_t t = static_cast<int32_t>(tickMs);
  return T_TimePair{t / 1000, (t % 1000) * 1000};
}

// ---- Request record --------------------------------------------------------

// offset  0: u32 magic 0xFABC1234
// offset  4: u32 counter
// offset  8: u32 type (0 retransmit, 1 key frame)
// offset 12: u32 1
// offset 16: u16 first sequence number
// offset 18: u16 last sequence number
// (least significant byte first)
void NackRequest_Write(uint8_t* p, const T_NackRequest* r) {
  PutLe32(p + 0, r->magic);
  PutLe32(p + 4, r->counter);
  PutLe32(p + 8, r->type);
  PutLe32(p + 12, r->one);
  PutLe16(p + 16, r->first);
  PutLe16(p + 18, r->last);
}

void NackRequest_Read(const uint8_t* p, T_NackRequest* r) {
  r->magic = GetLe32(p + 0);
  r->counter = GetLe32(p + 4);
  r->type = GetLe32(p + 8);
  r->one = GetLe32(p + 12);
  r->first = GetLe16(p + 16);
  r->last = GetLe16(p + 18);
}

int NackRequest_Check(const uint8_t* p, int nLen, T_NackRequest* r) {
  if (p == nullptr || nLen != kNackRequestBytes) return kNackErrLength;
  T_NackRequest req;
  NackRequest_Read(p, &req);
  if (r != nullptr) *r = req;
  if (req.magic != kNackMagic || req.one != 1) return kNackErrMagic;
  return 0;
}
