// RTP channel core.
//
// Beyond the obvious:
// - The received header is measured before anything is copied: a header
//   longer than the datagram, than the part of the 48-byte room the packet's
//   metadata leaves free (32 bytes), or an extension 18 without its word is
//   refused by the parse (MDrtpMeasureHeader), so the copy in front of the
//   data area never reaches outside the buffer or over the metadata.
// - A datagram that reaches a channel without a pool (never created, or
//   destroyed) is dropped.
// - The send-rate window compares ticks by unsigned 32-bit difference, so a
//   tick that wraps does not stall or inflate the estimate.
// - The block-head CRC functions use the transport's one CRC-32 table.
#include "transport/rtp/ZQRTPComm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ZQByteOrder.h"
#include "base/ZQRandom.h"
#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"

namespace {

constexpr char kDefaultName[] = "DefaultName";

void CopyName(char* dst, const char* src) {
  std::snprintf(dst, kRtpChannelNameLen, "%s", src != nullptr ? src : kDefaultName);
}

}  // namespace

// ---- Block-head CRC ----------------------------------------------------------

int ZQRC_Pack_Netblock_CRC(uint8_t* pHead) {
  // Stores the checksum little-endian in the first four bytes, so packing and checking agree on
  // hosts of either byte order.
  zqwire::PutLe32(pHead, NetBlockHead_Crc(pHead));
  return 1;
}

int ZQRC_Check_Netblock_CRC(const uint8_t* pHead) {
  const uint32_t stored = zqwire::GetLe32(pHead);
  const uint32_t computed = NetBlockHead_Crc(pHead);
  if (stored == computed) return 1;
  // Both values are logged as signed, so a checksum with its top bit set shows as a negative
  // number.
  LOGF_ERROR("check error. block crc=%d, computer crc=%d!!!", static_cast<int32_t>(stored),
             static_cast<int32_t>(computed));
  return 0;
}

int ZQRC_Pack_Netblock_CRC_Fua(uint8_t* pHead) {
  // Same layout as the plain head: little-endian first word, checked by the matching function
  // below with the same byte order.
  zqwire::PutLe32(pHead, NetSliceHead_Crc(pHead));
  return 1;
}

int ZQRC_Check_Netblock_CRC_Fua(const uint8_t* pHead) {
  const uint32_t stored = zqwire::GetLe32(pHead);
  const uint32_t computed = NetSliceHead_Crc(pHead);
  if (stored == computed) return 1;
  LOGF_ERROR("check error. block crc=%d, computer crc=%d!!!", static_cast<int32_t>(stored),
             static_cast<int32_t>(computed));
  return 0;
}

// ---- Construction ----------------------------------------------------------------

CZQRTPBase::CZQRTPBase(int payloadType, uint32_t saveRingSize, const char* name)
    : CZQFecEncProcess(saveRingSize),
      CZQFecDecProcess(),
      CZQQos(),
      CZQRtp(payloadType),
      m_nPayloadLimit(0),
      m_nChannelPayloadType(payloadType),
      m_nSeq(0),
      m_pSink(nullptr),
      m_pRequester(nullptr),
      m_pSendBuf(nullptr),
      m_pPool(nullptr),
      m_pCreateLock(nullptr),
      m_pSendLock(nullptr),
      m_extBytes{0, 0, 0, 0},
      m_nPacketBufCount(kRtpDefaultPoolCount),
      m_nSendCount(0),
      m_nRateStartMs(0),
      m_nRateBytes(0),
      m_fSendRateKbps(0.0f),
      m_bNackUsable(0),
      m_bStopping(0),
      m_szName{},
      m_pfnTick(nullptr),
      m_pTickUser(nullptr),
      m_pInputBuf(nullptr),
      m_nInputSeq(0),
      m_bDeliveringInput(0),
      m_nInputAccepted(kRtpInputNone) {
  m_pSendLock = ZQ_CreateMutex();
  // calloc zeroes the whole buffer, metadata included; a failed allocation leaves m_pSendBuf null,
  // which makes every Create fail and every send refuse.
  m_pSendBuf = static_cast<T_PacketBuffer*>(calloc(1, PacketBuf_AllocBytes(kRtpSendScratchBytes)));
  if (m_pSendBuf != nullptr) PacketBuf_Init(m_pSendBuf, kRtpSendScratchBytes);
  // Both locks and the scratch buffer live from construction to destruction, so the channel can be
  // created and destroyed repeatedly without remaking them.
  m_pCreateLock = ZQ_CreateMutex();
  CopyName(m_szName, name);
}

CZQRTPBase::~CZQRTPBase() {
  {
    // Same lock order as Create and Destroy, create then send; the inner block unlocks both guards
    // before the mutexes are destroyed below.
    CZQMutex create(m_pCreateLock);
    CZQMutex send(m_pSendLock);
    Release();
  }
  free(m_pSendBuf);
  m_pSendBuf = nullptr;
  ZQ_DestroyMutex(m_pSendLock);
  ZQ_DestroyMutex(m_pCreateLock);
  m_pSendLock = nullptr;
  m_pCreateLock = nullptr;
}

uint32_t CZQRTPBase::TickMs() const { return m_pfnTick != nullptr ? m_pfnTick(m_pTickUser) : ZQ_GetTickMs(); }

void CZQRTPBase::SetTickSource(ZQChannelTickFn fn, void* pUser) {
  m_pfnTick = fn;
  m_pTickUser = pUser;
  // The QoS engine gets the same function, so stamps, rate window and QoS timing all follow one
  // clock.
  CZQQos::SetTickSource(fn, pUser);
}

int32_t CZQRTPBase::SetPacketBufferCount(int32_t count) {
  // Example: 50 becomes 200 and 5000 becomes 3000; the value only takes effect at the next Create,
  // where the pool is made.
  if (count < kRtpMinPoolCount) count = kRtpMinPoolCount;
  if (count > kRtpMaxPoolCount) count = kRtpMaxPoolCount;
  m_nPacketBufCount = count;
  return count;
}

void CZQRTPBase::SetNackUsable(int32_t flag) { m_bNackUsable.store(flag, std::memory_order_relaxed); }

uint16_t CZQRTPBase::GetNextSequence() {
  // Read under the send lock because SendPacketParts advances the counter under it.
  CZQMutex send(m_pSendLock);
  return m_nSeq;
}

void CZQRTPBase::SetNextSequence(uint16_t seq) {
  CZQMutex send(m_pSendLock);
  m_nSeq = seq;
}

// ---- Life cycle --------------------------------------------------------------------

int CZQRTPBase::Create(CZQCommReciveProcess* pSink, CZQNeedRemoteRetransRequestBase* pRequester,
                       RtpSendCallback pfnSend, void* pSendUser) {
  CZQMutex create(m_pCreateLock);
  CZQMutex send(m_pSendLock);
  // A second Create without Destroy logs and keeps the existing pool; the rest of start-up still
  // runs.
  if (m_pPool != nullptr) {
    LOGF_ERROR("Point is NULL!");
  } else {
    m_pPool = PacketBufMan_CreateNew(m_nPacketBufCount);
  }
  // Each later step starts only if every earlier one succeeded, so on failure Release only has to
  // undo what actually started.
  bool ok = m_pPool != nullptr && m_pSendBuf != nullptr;
  if (ok && FecEncode_Start(this) != 0) ok = false;
  if (ok && FecDecode_Start(this) != 0) {
    LOGF_DEBUG("FecDecode_Start Failed!");
    ok = false;
  }
  if (ok && StartQos(m_szName) != 0) {
    LOGF_DEBUG("MDStartQos Failed!");
    ok = false;
  }
  if (ok && MDrtpOpen(pfnSend, pSendUser) != 0) {
    LOGF_DEBUG("MDrtpStart Failed!");
    ok = false;
  }
  if (!ok) {
    LOGF_DEBUG("Create finish(Failed)!");
    // A zero limit makes SendPacketParts refuse any non-empty block on a channel that failed to
    // start.
    m_nPayloadLimit.store(0);
    Release();
    return 0;
  }
  // The limit opens only once every part has started.
  m_nPayloadLimit.store(kRtpPayloadLimit);
  m_pSink = pSink;
  m_pRequester = pRequester;
  m_bNackUsable.store(0);
  // The random generator is seeded from the channel's tick, so the first sequence number depends
  // on the clock in use.
  ZQ_SeedRandom(TickMs());
  m_nSeq = static_cast<uint16_t>(ZQ_Random32() & 0xFFFFu);
  m_fSendRateKbps.store(0.0f);
  m_nSendCount.store(0);
  // With the window start at 0, the first packet closes a window at once; at tick 100000 the
  // elapsed value is 100000, far over 400 ms.
  m_nRateStartMs = 0;
  m_nRateBytes = 0;
  // Cleared last, after counters and sequence are reset, so no sender sees a half-reset channel.
  m_bStopping.store(0);
  return 1;
}

void CZQRTPBase::Destroy() {
  // Set before waiting for the locks, so a sender that gets the send lock in between returns 0
  // instead of encoding into a channel being torn down.
  m_bStopping.store(1);
  m_nPayloadLimit.store(0);
  CZQMutex create(m_pCreateLock);
  CZQMutex send(m_pSendLock);
  Release();
}

void CZQRTPBase::Release() {
  // Undoes Create in reverse order; each step tests its own handle, so Release also works on a
  // partly started or already released channel.
  if (m_hRTP != nullptr) MDrtpReleaseHandle();
  if (m_pQosT != nullptr) MDCloseQos();
  if (CZQFecDecProcess::m_pState != nullptr) FecDecode_Stop(this);
  if (CZQFecEncProcess::m_pState != nullptr) FecEncode_Stop(this);
  if (m_pPool != nullptr) {
    // With the pool gone, InputPacket drops every datagram until the next Create.
    PacketBufMan_Free(m_pPool);
    m_pPool = nullptr;
  }
}

// ---- Send path -------------------------------------------------------------------------

int CZQRTPBase::SendPacket(int nLen, const uint8_t* pData, int nFlag, int payloadType, uint32_t nPieces,
                           uint32_t nIndex) {
  // A plain block is the head-less case of the two-part send.
  return SendPacketParts(nullptr, 0, pData, nLen, nFlag, payloadType, nPieces, nIndex);
}

int CZQRTPBase::SendPacketParts(const uint8_t* pHead, int nHeadLen, const uint8_t* pBody, int nBodyLen,
                                int nFlag, int payloadType, uint32_t nPieces, uint32_t nIndex) {
  CZQMutex send(m_pSendLock);
  // Checked under the send lock, so once Destroy has set the flag, no later sender gets past it.
  if (m_bStopping.load(std::memory_order_relaxed) == 1) return 0;
  // Counted even for refused blocks; the count only thins the error lines.
  const uint32_t count = m_nSendCount.fetch_add(1, std::memory_order_relaxed) + 1;
  const int n = nHeadLen + nBodyLen;
  // Example: a 20-byte head with a 1390-byte body is 1410 bytes, over the 1404 limit, and is
  // refused.
  if (nHeadLen < 0 || nBodyLen < 0 || n > m_nPayloadLimit.load(std::memory_order_relaxed) ||
      (nHeadLen > 0 && pHead == nullptr) || (nBodyLen > 0 && pBody == nullptr) || m_pSendBuf == nullptr) {
    // Counts 500 and 1000 stay silent; the line appears first at count 1500, then at 2000, and so
    // on.
    if (count > kRtpOversizeLogAfterSends && count % kRtpSendFailLogEvery == 0) {
      LOGF_ERROR("Rtp playload len is too large %d", n);
    }
    return 0;
  }
  T_PacketBuffer* b = m_pSendBuf;
  // Head and body are laid end to end in the data area; 1404 bytes fit the 1504-byte scratch area.
  if (nHeadLen > 0) memcpy(b->data, pHead, static_cast<size_t>(nHeadLen));
  if (nBodyLen > 0) memcpy(b->data + nHeadLen, pBody, static_cast<size_t>(nBodyLen));
  b->nDataLen = n;
  // No header yet: SendRtpPacket writes it into the room in front of the data.
  b->nHeaderLen = 0;
  b->meta.payloadLen = static_cast<uint16_t>(n);
  b->meta.payloadType = static_cast<uint8_t>(payloadType);
  b->meta.marker = 0;
  // Post-increment; the encoder then receives the counter itself, so any numbers it draws continue
  // the same sequence.
  b->meta.seq = m_nSeq++;
  b->meta.timestamp = TickMs();
  b->meta.group = 0;
  b->meta.kOrM = 0;
  b->meta.position = 0;
  // The encoder reports success as 0, which becomes this method's 1.
  if (FecEncode_encode(this, b, &m_nSeq, nFlag, nPieces, nIndex) == 0) return 1;
  if (count % kRtpSendFailLogEvery == 0) LOGF_ERROR("FecEncode_encode failed!\n");
  return 0;
}

// runs under the send lock (called back by the FEC encoder)
int CZQRTPBase::SendRtpPacket(T_PacketBuffer* pBuf, T_PacketBuffer* pCopy, int nFlag) {
  if (pBuf == nullptr) return -1;
  // A member rather than a local because para.pExtData points at it during MDrtpSend; only touched
  // under the send lock.
  m_extBytes[0] = pBuf->meta.group;
  m_extBytes[1] = pBuf->meta.kOrM;
  m_extBytes[2] = pBuf->meta.position;
  m_extBytes[3] = 0;
  tRtpPara para{};
  para.timestamp = pBuf->meta.timestamp;
  para.marker = pBuf->meta.marker;
  para.payloadType = pBuf->meta.payloadType;
  para.seq = pBuf->meta.seq;
  para.csrcCount = 0;
  para.pCsrc = nullptr;
  para.extId = kRtpFecExtId;
  para.extLen = kRtpFecExtWords;
  para.pExtData = m_extBytes;
  const int dataLen = pBuf->nDataLen;
  // The room and the data go to the RTP layer as one span of dataLen + MAX_HEADER_LEN bytes.
  if (MDrtpSend(&para, pBuf->headerRoom, pCopy != nullptr ? pCopy->data : nullptr, dataLen + MAX_HEADER_LEN,
                nFlag) == -1) {
    return -1;
  }
  // Send-rate estimate over windows of a little more than 400 ms.
  m_nRateBytes += dataLen + MAX_HEADER_LEN;
  // Unsigned difference: start 0xFFFFFF00 and timestamp 0x00000100 give 512, closing the window
  // normally across the wrap.
  const uint32_t elapsed = pBuf->meta.timestamp - m_nRateStartMs;
  if (elapsed > kRtpRateWindowMs) {
    // Example: 51200 bytes over 500 ms give 51200 * 8000 / (500 * 1024) = 800 kbit/s.
    const double rate = static_cast<double>(static_cast<uint32_t>(m_nRateBytes)) * 8000.0 /
                        (static_cast<double>(elapsed) * 1024.0);
    m_fSendRateKbps.store(static_cast<float>(rate), std::memory_order_relaxed);
    // The next window starts at this packet; its bytes were counted in the window just closed.
    m_nRateStartMs = pBuf->meta.timestamp;
    m_nRateBytes = 0;
  }
  if (pCopy != nullptr) {
    // The copy takes the header length MDrtpSend actually wrote, so its data area holds exactly
    // header plus payload.
    pCopy->nHeaderLen = para.headerLen;
    pCopy->nDataLen = dataLen + para.headerLen;
  }
  return 0;
}

int CZQRTPBase::SendRawPacket(const uint8_t* pData, int nLen, int nFlag) {
  return MDrtpSendRaw(pData, nLen, nFlag) == -1 ? -1 : 0;
}

// ---- Receive path ------------------------------------------------------------------------

// runs on the receive thread under the owner's input lock
int CZQRTPBase::InputPacket(uint8_t* pData, int nLen) {
  // Reset first, so a datagram refused at any later step reports none.
  m_nInputAccepted = kRtpInputNone;
  if (m_pPool == nullptr) return -1;
  T_PacketBuffer* b = m_pPool->GetFree(m_pPool);
  if (b == nullptr) {
    ZQ_LOGF_THINNED(LOG_ERROR, &m_thinRecvPool, TickMs(), "getFreePacketBuffer failed for Rtp recv!!");
    // QoS processing still runs even though this datagram is dropped.
    MDQosProcess();
    return -1;
  }
  tRtpPara para{};
  if (MDrtpParse(pData, nLen, &para) != 0) {
    b->Release(b);
    return -1;
  }
  // Example: with a 1504-byte capacity and a 12-byte fixed header, datagrams of 12 to 1516 bytes
  // pass.
  if (para.len < kRtpFixedHeaderBytes || para.len > b->nCapacity + kRtpFixedHeaderBytes) {
    b->Release(b);
    ZQ_LOGF_THINNED(LOG_ERROR, &m_thinRecvLength, TickMs(),
                    "RTP packet invalid, tRtpPara.len:%d, nDataBufSize:%d, headsize:%d", para.len, b->nCapacity,
                    kRtpFixedHeaderBytes);
    return -1;
  }
  // The parse bounds the header by the room beside the metadata, so the copy
  // stays inside the buffer and clear of the metadata.
  const int hdr = para.headerLen;
  // The header is copied into the room before the data area, so the payload starts exactly at
  // b->data; with hdr 16 and len 1420, the 1404 payload bytes land at data.
  memcpy(b->data - hdr, pData, static_cast<size_t>(para.len));
  b->nHeaderLen = hdr;
  b->nDataLen = para.len - hdr;
  b->meta.payloadLen = static_cast<uint16_t>(b->nDataLen);
  int pt = para.payloadType;
  // Types above kRtpPtRetransOffset are shifted down by it, so both numberings reach the decoder
  // as one type; a type equal to the offset is kept.
  if (pt > kRtpPtRetransOffset) pt -= kRtpPtRetransOffset;
  b->meta.payloadType = static_cast<uint8_t>(pt);
  b->meta.marker = static_cast<uint8_t>(para.marker);
  b->meta.seq = para.seq;
  b->meta.timestamp = para.timestamp;
  b->meta.group = 0;
  b->meta.kOrM = 0;
  b->meta.position = 0;
  if (para.extId == kRtpFecExtId && para.pExtData != nullptr) {
    // pExtData points into the datagram, so its offset from pData is reapplied to where the copy
    // starts.
    const uint8_t* ext = b->data - hdr + (para.pExtData - pData);
    b->meta.group = ext[0];
    b->meta.kOrM = ext[1];
    b->meta.position = ext[2];
  }
  // An empty payload is released without entering QoS and still counts as taken (0).
  if (b->nDataLen == 0) {
    b->Release(b);
    return 0;
  }
  // Recorded so OnFecDecoded can recognise this datagram's own block; cleared once QoS processing
  // has returned.
  m_pInputBuf = b;
  m_nInputSeq = para.seq;
  // If QoS refuses the buffer it is released here; otherwise it stays with the QoS engine.
  if (MDPutPacketToQos(b) != 0) b->Release(b);
  MDQosProcess();
  m_pInputBuf = nullptr;
  return 0;
}

void CZQRTPBase::QosOutput(T_PacketBuffer* pBuf) {
  if (pBuf != nullptr) FecDecode_decode(this, pBuf);
}

int CZQRTPBase::QosCheckPacket(T_PacketBuffer* pBuf) {
  // A null buffer is answered with 1.
  return pBuf == nullptr ? 1 : FecDecode_checkPacket(pBuf, this);
}

int CZQRTPBase::QosCannotRecover(T_PacketBuffer* pBuf) { return FecDecode_cannotRecover(pBuf, this); }

void CZQRTPBase::NeedRemoteRetrans(uint16_t first, uint16_t last) {
  // Without a requester, retransmission requests are dropped and the RTT reads 0.
  if (m_pRequester != nullptr) m_pRequester->RequestRetrans(first, last);
}

uint32_t CZQRTPBase::GetRemoteRtt() { return m_pRequester != nullptr ? m_pRequester->GetRtt() : 0; }

int CZQRTPBase::IsNackUsable() { return m_bNackUsable.load(std::memory_order_relaxed); }

void CZQRTPBase::OnFecDecoded(T_PacketBuffer* pBuf) {
  if (pBuf == nullptr || pBuf->meta.payloadType == kRtpPtFecParity) return;
  // A packet rebuilt by FEC or released from the reordering is not the
  // datagram being taken, even when it reuses its buffer.
  m_bDeliveringInput = pBuf == m_pInputBuf && pBuf->meta.seq == m_nInputSeq && m_nInputAccepted == kRtpInputNone;
  OnRecvData(pBuf->nDataLen, pBuf->data);
  m_bDeliveringInput = 0;
  // Counts every non-parity packet handed on, whether or not a sink took it.
  ++m_nDelivered;
}

T_PacketBuffer* CZQRTPBase::GetFreePacketBuffer() {
  return m_pPool != nullptr ? m_pPool->GetFree(m_pPool) : nullptr;
}

int CZQRTPBase::OnRecvData(int nLen, const uint8_t* pData) {
  if (m_pSink == nullptr) {
    LOGF_ERROR("Point is NULL!\n");
    return 0;
  }
  m_pSink->OnPacketRecv(nLen, pData);
  // Marked only after the sink has been called, so a channel without a sink never reports data as
  // accepted.
  MarkInputAccepted(kRtpInputData);
  return 1;
}
