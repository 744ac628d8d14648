// FEC encoder and retransmission store.
//
// Beyond the obvious:
//  - A packet is protected only when its symbol (20-byte channel header,
//    payload, watermark) stays below MAX_FEC_SRC_PKT_LEN, so every parity
//    datagram fits its buffers and the peer's decoder accepts it; a longer
//    packet goes out unprotected and ends the group.
//  - Parity is computed only when every position of the group holds a copy;
//    a group that was entered with the FEC switch off (the facade flips it
//    directly) gets no parity rather than encoding from empty slots, and
//    leftovers of such a group are freed when the next group opens.
//  - A full request queue drops its oldest request and the read position
//    moves with it, so the queue keeps being served.
//  - A retransmission range is refused when it is reversed; a range from
//    before the oldest entry is clipped to the sequence numbers the save ring
//    holds (at most the ring's size), while one that starts inside the ring
//    and reaches past the newest entry is refused with its line; and an
//    entry whose stored sequence number is not the one the walk expects is
//    skipped: one request can no longer resend the ring many times over.
//  - One request is served for at most 64 packets (kFecMaxRetransPackets):
//    a 56-byte datagram cannot make the channel send hundreds of datagrams
//    to whatever address it came from.
//  - The repeat filter runs under the request lock together with the queue.
#include "transport/fec/ZQFecEncProcess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "base/ZQByteOrder.h"
#include "transport/rtp/ZQSeqNum.h"

const uint8_t kFecWatermark[kFecWatermarkBytes] = {0xAA, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xAA};

namespace {

// A copy of a media packet is the 20-byte channel header, the payload and
// the watermark; this payload length keeps it below MAX_FEC_SRC_PKT_LEN.
constexpr int kFecMaxProtectedPayload =
    MAX_FEC_SRC_PKT_LEN - 1 - kRtpChannelHeaderBytes - kFecWatermarkBytes;

uint8_t ClampRedundancyForStart(uint8_t v) {
  if (v < kFecMinRedundancyPercent) return kFecMinRedundancyPercent;
  if (v > kFecMaxRedundancyPercent) return kFecMaxRedundancyPercent;
  return v;
}

uint8_t ClampGroupSize(uint8_t v) {
  if (v < kFecMinGroupSize) return kFecMinGroupSize;
  if (v > MAX_GROUP_SIZE) return MAX_GROUP_SIZE;
  return v;
}

// Puts a copy of the datagram the channel just sent into the save ring.
void SavePacket(CZQFecEncProcess* enc, const T_PacketBuffer* pPacket, const T_PacketBuffer* pCopy) {
  T_LocalSaveRtpPacket* e = &enc->m_pSaveRing[enc->m_nSaveWritePos];
  uint32_t len = pCopy->nDataLen > 0 ? static_cast<uint32_t>(pCopy->nDataLen) : 0;
  if (len > static_cast<uint32_t>(kFecSaveDatagramBytes)) len = kFecSaveDatagramBytes;
  e->seq = pPacket->meta.seq;
  e->saveTime = ZQ_GetTickMs();
  e->magic = kFecSaveMagic;
  memcpy(e->datagram, pCopy->data, len);
  e->length = len;
  if (len >= 2) {
    const uint8_t pt = e->datagram[1] & 0x7F;
    e->datagram[1] = static_cast<uint8_t>((e->datagram[1] & 0x80) |
                                          ((pt - kFecRetransTypeShift) & 0x7F));
  }
  enc->m_nSaveWritePos = (enc->m_nSaveWritePos + 1) % enc->m_nSaveRingSize;
}

// Takes the request at the read position of the queue, if any.
bool TakeRequest(CZQFecEncProcess* enc, uint16_t* pFirst, uint16_t* pLast) {
  CZQMutex guard(enc->m_pNackLock);
  T_NackRequest* r = &enc->m_ptNackRequestFromRemote[enc->m_nNackReadPos];
  if (r->one == 0) return false;
  const bool ok = r->one == 1;
  *pFirst = r->first;
  *pLast = r->last;
  r->one = 0;
  enc->m_nNackQueued.fetch_sub(1);
  enc->m_nNackReadPos = (enc->m_nNackReadPos + 1) % kFecNackQueueSlots;
  return ok;
}

// Serves one queued retransmission request from the save ring.
void ServeRetransmission(CZQFecEncProcess* enc, int nFlag) {
  uint16_t first = 0;
  uint16_t last = 0;
  if (!TakeRequest(enc, &first, &last)) return;

  const uint32_t size = enc->m_nSaveRingSize;
  const uint32_t w = enc->m_nSaveWritePos;
  const T_LocalSaveRtpPacket* oldest = &enc->m_pSaveRing[w];
  const T_LocalSaveRtpPacket* newest = &enc->m_pSaveRing[w == 0 ? size - 1 : w - 1];
  // Requests are served only once the ring has been filled once.
  if (oldest->magic != kFecSaveMagic || newest->magic != kFecSaveMagic) return;
  const uint16_t o = oldest->seq;
  const uint16_t n = newest->seq;

  if (ZQSeq_Before(last, first)) {
    ZQ_LOGF_THINNED(LOG_ERROR, &enc->m_encThin.requestFailed, enc->LogTickMs(),
                    "Retrans request process failed with req(%d:%d) buffer(%d:%d)!", first, last, o, n);
    return;
  }
  // Offsets from the oldest entry; the ring holds offsets 0..span.
  const int newestOff = ZQSeq_Distance(o, n);
  const int span = std::min(newestOff, static_cast<int>(size) - 1);
  const int firstOff = ZQSeq_Distance(o, first);
  const int lastOff = ZQSeq_Distance(o, last);
  const int from = std::max(firstOff, 0);
  int to = std::min(lastOff, span);
  // A range that starts inside the ring must end inside it; only a range
  // from before the oldest entry is clipped to what the ring holds.
  if (span < 0 || from > to || (firstOff >= 0 && lastOff > newestOff)) {
    ZQ_LOGF_THINNED(LOG_ERROR, &enc->m_encThin.requestFailed, enc->LogTickMs(),
                    "Retrans request process failed with req(%d:%d) buffer(%d:%d)!", first, last, o, n);
    return;
  }
  to = std::min(to, from + kFecMaxRetransPackets - 1);

  bool failed = false;
  for (int off = from; off <= to; ++off) {
    const uint32_t idx = (w + static_cast<uint32_t>(off)) % size;
    const T_LocalSaveRtpPacket* e = &enc->m_pSaveRing[idx];
    if (e->magic != kFecSaveMagic) {
      ZQ_LOGF_THINNED(LOG_ERROR, &enc->m_encThin.invalidEntry, enc->LogTickMs(), "Ask retrans invalid packet:%d!",
                      static_cast<int>(idx));
      continue;
    }
    // Packets that went out without a copy leave no entry, so the ring's
    // numbers can skip; an entry that is not the expected one is not sent.
    if (e->seq != static_cast<uint16_t>(o + off)) continue;
    if (enc->SendRawPacket(e->datagram, static_cast<int>(e->length), nFlag) != 0) failed = true;
  }
  if (!failed) {
    ZQ_LOGF_THINNED(LOG_DEBUG, &enc->m_encThin.served, enc->LogTickMs(), "Retrans rtp packet(%d %d) to remote success!",
                    first, last);
  }
}

}  // namespace

CZQFecEncProcess::CZQFecEncProcess(uint32_t saveRingSize)
    : m_pState(nullptr),
      m_pVanderEnc(nullptr),
      m_watermark{},
      m_nWatermarkLen(0),
      m_pStateLock(nullptr),
      m_bFecOn(0),
      m_nGroupSizeInUse(0),
      m_pSaveRing(nullptr),
      m_nSaveRingSize(0),
      m_nSaveWritePos(0),
      m_ptNackRequestFromRemote(nullptr),
      m_ptNackRequestRecv(nullptr),
      m_nNackRecvWritePos(0),
      m_nNackWritePos(0),
      m_nNackReadPos(0),
      m_pNackLock(nullptr),
      m_nNackQueued(0),
      m_nRetransRequests(0),
      m_nIdrRequests(0),
      m_bDynamicGroup(0) {
  FecEncode_CreateNew(this, saveRingSize);
  m_pStateLock = ZQ_CreateMutex();
  m_pNackLock = ZQ_CreateMutex();
}

CZQFecEncProcess::~CZQFecEncProcess() {
  FecEncode_Destroy(this);
  ZQ_DestroyMutex(m_pNackLock);
  m_pNackLock = nullptr;
  ZQ_DestroyMutex(m_pStateLock);
  m_pStateLock = nullptr;
}

void CZQFecEncProcess::OnRemoteIdrRequest() {}

uint32_t CZQFecEncProcess::LogTickMs() { return ZQ_GetTickMs(); }

void FecEncode_CreateNew(CZQFecEncProcess* enc, uint32_t saveRingSize) {
  memcpy(enc->m_watermark, kFecWatermark, kFecWatermarkBytes);
  enc->m_nWatermarkLen = kFecWatermarkBytes;
  enc->m_pState = static_cast<T_FecEncState*>(calloc(1, sizeof(T_FecEncState)));
  if (enc->m_pState == nullptr) {
    LOGF_ERROR("calloc failed in FecEncode_CreateNew!");
  } else {
    enc->m_pState->started = 0;
    enc->m_pState->groupSize = kFecDefaultGroupSize;
    enc->m_pState->redundancy = kFecDefaultRedundancyPercent;
  }
  enc->m_nGroupSizeInUse = kFecDefaultGroupSize;

  enc->m_pVanderEnc = static_cast<VanderEnc*>(calloc(1, sizeof(VanderEnc)));
  if (enc->m_pVanderEnc != nullptr) {
    VanderEnc_CreateNew(enc->m_pVanderEnc);
  } else {
    LOGF_ERROR("calloc failed in VanderEnc_CreateNew!");
  }

  enc->m_bFecOn.store(1);
  enc->m_nSaveWritePos = 0;
  enc->m_nNackRecvWritePos = 0;
  enc->m_nNackWritePos = 0;
  enc->m_nNackReadPos = 0;
  enc->m_nNackQueued.store(0);
  enc->m_nRetransRequests.store(0);
  enc->m_nIdrRequests.store(0);
  enc->m_nSaveRingSize = saveRingSize;
  enc->m_bDynamicGroup.store(1);

  if (saveRingSize > 0) {
    enc->m_pSaveRing =
        static_cast<T_LocalSaveRtpPacket*>(calloc(saveRingSize, sizeof(T_LocalSaveRtpPacket)));
    if (enc->m_pSaveRing == nullptr)
      LOGF_ERROR("T_LocalSaveRtpPacket calloc failed in FecEncode_CreateNew!");
    enc->m_ptNackRequestFromRemote =
        static_cast<T_NackRequest*>(calloc(kFecNackQueueSlots, sizeof(T_NackRequest)));
    if (enc->m_ptNackRequestFromRemote == nullptr)
      LOGF_ERROR("m_ptNackRequestFromRemote calloc failed in FecEncode_CreateNew!");
    enc->m_ptNackRequestRecv =
        static_cast<T_NackRequest*>(calloc(kFecNackQueueSlots, sizeof(T_NackRequest)));
    if (enc->m_ptNackRequestRecv == nullptr)
      LOGF_ERROR("m_ptNackRequestRecv calloc failed in FecEncode_CreateNew!");
  }
}

int FecEncode_Start(CZQFecEncProcess* enc) {
  CZQMutex guard(enc->m_pStateLock);
  T_FecEncState* s = enc->m_pState;
  if (s == nullptr) return -1;
  if (s->started) return 0;
  {
    CZQMutex nackGuard(enc->m_pNackLock);
    enc->m_nSaveWritePos = 0;
    enc->m_nNackRecvWritePos = 0;
    enc->m_nNackWritePos = 0;
    enc->m_nNackReadPos = 0;
    enc->m_nNackQueued.store(0);
    enc->m_nRetransRequests.store(0);
    enc->m_nIdrRequests.store(0);
    if (enc->m_pSaveRing != nullptr)
      memset(enc->m_pSaveRing, 0, sizeof(T_LocalSaveRtpPacket) * enc->m_nSaveRingSize);
    if (enc->m_ptNackRequestFromRemote != nullptr)
      memset(enc->m_ptNackRequestFromRemote, 0, sizeof(T_NackRequest) * kFecNackQueueSlots);
    if (enc->m_ptNackRequestRecv != nullptr)
      memset(enc->m_ptNackRequestRecv, 0, sizeof(T_NackRequest) * kFecNackQueueSlots);
  }
  s->groupSize = ClampGroupSize(s->groupSize);
  enc->m_nGroupSizeInUse = s->groupSize;
  s->redundancy = ClampRedundancyForStart(s->redundancy);
  vandermondeenc_setparam(enc->m_pVanderEnc, &s->redundancy);
  s->started = 1;
  s->newGroup = 1;
  s->groupNo = 0;
  s->position = 0;
  s->parityCount = 0;
  FecEncode_FreeGroup(enc);
  enc->m_bFecOn.store(1);
  return 0;
}

int FecEncode_Stop(CZQFecEncProcess* enc) {
  CZQMutex guard(enc->m_pStateLock);
  T_FecEncState* s = enc->m_pState;
  if (s == nullptr) return -1;
  if (s->started) {
    s->started = 0;
    s->newGroup = 1;
    FecEncode_FreeGroup(enc);
  }
  return 0;
}

int FecEncode_Reset(CZQFecEncProcess* enc) {
  CZQMutex guard(enc->m_pStateLock);
  T_FecEncState* s = enc->m_pState;
  if (s == nullptr) return 0;
  s->started = 0;
  s->newGroup = 1;
  FecEncode_FreeGroup(enc);
  s->groupSize = kFecDefaultGroupSize;
  enc->m_nGroupSizeInUse = kFecDefaultGroupSize;
  s->redundancy = kFecDefaultRedundancyPercent;
  return 0;
}

void FecEncode_FreeGroup(CZQFecEncProcess* enc) {
  T_FecEncState* s = enc->m_pState;
  if (s == nullptr) return;
  for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
    free(s->media[i].buffer);
    s->media[i] = FecSymbolSlot{};
    free(s->parity[i].buffer);
    s->parity[i] = FecSymbolSlot{};
  }
}

int FecEncode_SetParam(const uint8_t* pValue, CZQFecEncProcess* enc, int type) {
  if (pValue == nullptr) return -1;
  CZQMutex guard(enc->m_pStateLock);
  T_FecEncState* s = enc->m_pState;
  if (s == nullptr) return -1;
  if (type == kFecParamRedundancy) {
    uint8_t v = *pValue;
    if (v < kFecMinRedundancyPercent) v = kFecDefaultRedundancyPercent;
    if (v > kFecMaxRedundancyPercent) v = kFecMaxRedundancyPercent;
    s->redundancy = v;
    if (s->started) vandermondeenc_setparam(enc->m_pVanderEnc, &s->redundancy);
    return 0;
  }
  if (type == kFecParamGroupSize) {
    uint8_t v = *pValue;
    if (v < kFecMinGroupSize || v > MAX_GROUP_SIZE) {
      const uint8_t used = ClampGroupSize(v);
      LOGF_ERROR("Set FEC group size:%d invalid will use:%d instead", v, used);
      v = used;
    }
    if (v != s->groupSize) {
      s->newGroup = 1;
      FecEncode_FreeGroup(enc);
      s->groupSize = v;
      enc->m_nGroupSizeInUse = v;
    }
    return 0;
  }
  return -1;
}

int FecEncode_GetParam(uint8_t* pResult, CZQFecEncProcess* enc, int type) {
  if (pResult == nullptr) return -1;
  if (type == kFecParamRedundancy) {
    return vandermondeenc_getparam(enc->m_pVanderEnc, 0, pResult) == 0 ? 0 : -1;
  }
  CZQMutex guard(enc->m_pStateLock);
  if (enc->m_pState == nullptr) return -1;
  if (type == kFecParamGroupSize) {
    *pResult = enc->m_pState->groupSize;
    return 0;
  }
  return -1;
}

void FecEncode_Enable(CZQFecEncProcess* enc, uint8_t value) { enc->m_bFecOn.store(value); }

void FecEncode_GetRequestCounts(CZQFecEncProcess* enc, uint32_t* pRetrans, uint32_t* pIdr) {
  if (pRetrans != nullptr) *pRetrans = enc->m_nRetransRequests.load();
  if (pIdr != nullptr) *pIdr = enc->m_nIdrRequests.load();
}

void FecEncode_SetDynamicGroup(CZQFecEncProcess* enc, int32_t value) {
  enc->m_bDynamicGroup.store(value);
}

uint8_t FecEncode_ChooseGroupSize(uint8_t configured, int32_t dynamic, uint32_t n, uint32_t i) {
  const uint32_t c = configured;
  if (!dynamic || n == 0) return configured;
  const uint32_t r = n - i;  // pieces from this one to the end of the frame
  if (r <= c) return configured;
  if (r <= static_cast<uint32_t>(MAX_GROUP_SIZE)) return static_cast<uint8_t>(r);
  if (c >= static_cast<uint32_t>(kFecDynamicMaxGroupSize)) return configured;
  for (uint32_t t = kFecDynamicMaxGroupSize; t > c; --t) {
    const uint32_t rest = r % t;
    if (rest >= c || rest <= static_cast<uint32_t>(kFecDynamicSmallRest))
      return static_cast<uint8_t>(t);
  }
  return configured;
}

int FecEncode_WriteFecHeader(uint8_t* pDest, CZQFecEncProcess* enc, uint32_t L1, uint32_t L2) {
  if (enc->m_pState == nullptr || pDest == nullptr || L1 == 0 || L2 == 0) return -1;
  zqwire::PutBe16(pDest, static_cast<uint16_t>(enc->m_pState->symbolLen));
  zqwire::PutBe16(pDest + 2, static_cast<uint16_t>(L1));
  zqwire::PutBe16(pDest + 4, static_cast<uint16_t>(L2));
  pDest[6] = enc->m_nGroupSizeInUse;
  return kFecParityHeaderBytes;
}

int FecEncode_SendParity(CZQFecEncProcess* enc, T_PacketBuffer* pLast, uint16_t* pSeq, int nFlag) {
  T_FecEncState* s = enc->m_pState;
  s->parityCount = 0;
  const int k = enc->m_nGroupSizeInUse;
  for (int i = 0; i < k; ++i) {
    if (s->media[i].buffer == nullptr) return 0;  // the group was entered with FEC off
  }
  VanderEncParams params = {static_cast<uint16_t>(k), static_cast<uint16_t>(s->symbolLen), 0, 0, 0,
                            kFecParityHeaderBytes};
  int rc = vandermonde_encode(&params, enc->m_pVanderEnc, s->media, s->parity);
  if (rc != 0) return rc;
  if (s->parity[0].buffer == nullptr) return 0;
  s->parityCount = params.m;

  T_PacketBuffer* pCopy = GetFecPacketBuf();
  if (pCopy == nullptr) LOGF_ERROR("GetFecPacketBuf failed for nack packets!\n");
  const uint16_t lastSeq = pLast->meta.seq;
  for (int j = 0; j < params.m && j < MAX_GROUP_SIZE && s->parity[j].data != nullptr; ++j) {
    T_PacketBuffer* pb = s->parity[j].buffer;
    pb->meta.timestamp = pLast->meta.timestamp;
    pb->meta.payloadType = kRtpPtFecParity;
    pb->meta.marker = 0;
    pb->meta.group = s->groupNo;
    pb->meta.kOrM = static_cast<uint8_t>(params.m);
    pb->meta.position = static_cast<uint8_t>(j);
    pb->meta.seq = static_cast<uint16_t>(lastSeq + 1 + j);
    ++*pSeq;
    pb->nDataLen = static_cast<int32_t>(s->symbolLen);
    if (FecEncode_WriteFecHeader(pb->data, enc, params.L1, params.L2) != kFecParityHeaderBytes) {
      free(pCopy);
      return -1;
    }
    pb->nDataLen += kFecParityHeaderBytes;
    pb->meta.payloadLen = static_cast<uint16_t>(pb->nDataLen);
    rc = enc->SendRtpPacket(pb, pCopy, nFlag);
    if (pCopy != nullptr && enc->m_pSaveRing != nullptr && rc == 0) SavePacket(enc, pb, pCopy);
    free(pb);
    s->parity[j] = FecSymbolSlot{};
  }
  free(pCopy);
  return rc;
}

int FecEncode_encode(CZQFecEncProcess* enc, T_PacketBuffer* pBuf, uint16_t* pSeq, int nFlag,
                     uint32_t nPieces, uint32_t nIndex) {
  CZQMutex guard(enc->m_pStateLock);
  T_FecEncState* s = enc->m_pState;
  if (s == nullptr || pBuf == nullptr) {
    LOGF_ERROR("Fec Enc hand is NULL! Can not Encode");
    return -1;
  }
  if (pBuf->nDataLen <= 0) return 0;

  if (enc->m_pSaveRing != nullptr && enc->m_ptNackRequestFromRemote != nullptr &&
      enc->m_nNackQueued.load() > 0)
    ServeRetransmission(enc, nFlag);

  const bool isReport = pBuf->meta.payloadType == kRtpPtQosReport;
  if (isReport) {
    pBuf->meta.group = 0;
    pBuf->meta.kOrM = 0;
    pBuf->meta.position = 0;
  } else {
    if (!s->newGroup) {
      ++s->position;
    } else {
      // Leftovers of a group abandoned while the switch was off.
      FecEncode_FreeGroup(enc);
      enc->m_nGroupSizeInUse =
          FecEncode_ChooseGroupSize(s->groupSize, enc->m_bDynamicGroup.load(), nPieces, nIndex);
      s->symbolLen = 0;
      s->groupNo = static_cast<uint8_t>(s->groupNo == 255 ? 1 : s->groupNo + 1);
      s->position = 0;
      s->newGroup = 0;
      s->parityCount = 0;
    }
    pBuf->meta.group = s->groupNo;
    pBuf->meta.kOrM = enc->m_nGroupSizeInUse;
    pBuf->meta.position = s->position;
  }
  const bool closesGroup = !isReport && s->position + 1 == enc->m_nGroupSizeInUse;

  if (!s->started || enc->m_bFecOn.load() == 0) {
    if (closesGroup) s->newGroup = 1;
    return enc->SendRtpPacket(pBuf, nullptr, nFlag);
  }
  if (pBuf->nDataLen > kFecMaxProtectedPayload) {
    LOGF_ERROR("FEC FecEncode_encode: Packet buffer size %d is bigger than request:%d!",
               pBuf->nDataLen, MAX_FEC_SRC_PKT_LEN);
    const int rc = enc->SendRtpPacket(pBuf, nullptr, nFlag);
    s->newGroup = 1;
    FecEncode_FreeGroup(enc);
    return rc;
  }
  if (s->position >= MAX_GROUP_SIZE) {
    LOGF_ERROR("FEC group index%d More Than MAX_GROUP_SIZE=%d!", s->position, MAX_GROUP_SIZE);
    const int rc = enc->SendRtpPacket(pBuf, nullptr, nFlag);
    s->newGroup = 1;
    FecEncode_FreeGroup(enc);
    return rc;
  }

  T_PacketBuffer* pCopy = GetFecPacketBuf();
  if (pCopy == nullptr) {
    LOGF_ERROR("FEC Get PakcetBuffer len=%d Failed!", kFecCopyBufBytes);
    const int rc = enc->SendRtpPacket(pBuf, nullptr, nFlag);
    s->newGroup = 1;
    FecEncode_FreeGroup(enc);
    return rc;
  }
  // A fresh copy buffer is zeroed, which the shorter symbols of the group
  // rely on as padding.
  const int rc = enc->SendRtpPacket(pBuf, pCopy, nFlag);
  if (enc->m_pSaveRing != nullptr && rc == 0) SavePacket(enc, pBuf, pCopy);
  if (isReport) {
    free(pCopy);
    return rc;
  }
  if (pCopy->nDataLen < 0 || pCopy->nDataLen + kFecWatermarkBytes >= MAX_FEC_SRC_PKT_LEN) {
    // The channel wrote a datagram longer than it announced: leave the group.
    free(pCopy);
    s->newGroup = 1;
    FecEncode_FreeGroup(enc);
    return rc;
  }
  memcpy(pCopy->data + pCopy->nDataLen, kFecWatermark, kFecWatermarkBytes);
  pCopy->nDataLen += kFecWatermarkBytes;
  FecSymbolSlot* slot = &s->media[s->position];
  free(slot->buffer);
  slot->data = pCopy->data;
  slot->length = pCopy->nDataLen;
  slot->present = 1;
  slot->buffer = pCopy;
  if (static_cast<uint32_t>(pCopy->nDataLen) > s->symbolLen)
    s->symbolLen = static_cast<uint32_t>(pCopy->nDataLen);
  if (closesGroup) {
    s->newGroup = 1;
    const int prc = FecEncode_SendParity(enc, pBuf, pSeq, nFlag);
    FecEncode_FreeGroup(enc);
    return prc;
  }
  return rc;
}

void FecEncode_OnNackRequest(const T_NackRequest* pReq, CZQFecEncProcess* enc) {
  if (pReq == nullptr || enc->m_ptNackRequestFromRemote == nullptr ||
      enc->m_ptNackRequestRecv == nullptr)
    return;
  {
    CZQMutex guard(enc->m_pNackLock);
    for (int i = 0; i < kFecNackQueueSlots; ++i) {
      const T_NackRequest* r = &enc->m_ptNackRequestRecv[i];
      if (r->one != 0 && r->counter == pReq->counter) return;
    }
    enc->m_ptNackRequestRecv[enc->m_nNackRecvWritePos] = *pReq;
    enc->m_nNackRecvWritePos = (enc->m_nNackRecvWritePos + 1) % kFecNackQueueSlots;

    if (pReq->type == kNackTypeRetransmit) {
      if (enc->m_nNackQueued.load() >= kFecNackQueueSlots) {
        // Full: the slot at the write position holds the oldest request,
        // which is dropped; reading goes on from the next one.
        enc->m_nNackReadPos = (enc->m_nNackWritePos + 1) % kFecNackQueueSlots;
      } else {
        enc->m_nNackQueued.fetch_add(1);
      }
      enc->m_ptNackRequestFromRemote[enc->m_nNackWritePos] = *pReq;
      enc->m_nNackWritePos = (enc->m_nNackWritePos + 1) % kFecNackQueueSlots;
      ZQ_LOGF_THINNED(LOG_DEBUG, &enc->m_encThin.retransRequest, enc->LogTickMs(),
                      "Recv remote retrans request[%d %d], now has:%d req, write pos:%d!", pReq->first, pReq->last,
                      enc->m_nNackQueued.load(), static_cast<int>(enc->m_nNackWritePos));
      enc->m_nRetransRequests.fetch_add(1);
      return;
    }
  }
  if (pReq->type == kNackTypeKeyFrame) {
    enc->OnRemoteIdrRequest();
    ZQ_LOGF_THINNED(LOG_DEBUG, &enc->m_encThin.idrRequest, enc->LogTickMs(), "Recv remote idr request!");
    enc->m_nIdrRequests.fetch_add(1);
    return;
  }
  ZQ_LOGF_THINNED(LOG_ERROR, &enc->m_encThin.invalidType, enc->LogTickMs(),
                  "Recv remote nack request with invalid type:%d!", static_cast<int>(pReq->type));
}

void FecEncode_Destroy(CZQFecEncProcess* enc) {
  {
    CZQMutex guard(enc->m_pStateLock);
    // A stopped encoder holds no buffers; freeing again costs nothing.
    FecEncode_FreeGroup(enc);
    free(enc->m_pState);
    enc->m_pState = nullptr;
    if (enc->m_pVanderEnc != nullptr) {
      VanderEnc_Free(enc->m_pVanderEnc);
      free(enc->m_pVanderEnc);
      enc->m_pVanderEnc = nullptr;
    }
    free(enc->m_pSaveRing);
    enc->m_pSaveRing = nullptr;
  }
  CZQMutex guard(enc->m_pNackLock);
  free(enc->m_ptNackRequestFromRemote);
  enc->m_ptNackRequestFromRemote = nullptr;
  free(enc->m_ptNackRequestRecv);
  enc->m_ptNackRequestRecv = nullptr;
}
