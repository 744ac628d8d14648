// FEC decoder.
//
// Everything here reads bytes a peer sent, so every symbol is bounded before
// it is used. Beyond the obvious:
//  - A parity packet is stored only when its header's k is 1..76 and equals
//    the group's, its m matches the group's, L is 1..2012 (and the group's L
//    for later parity packets) and the datagram really holds 7 + L bytes;
//    otherwise it is passed on unstored (the channel drops parity).
//  - A slot that holds a packet is never overwritten: a duplicate media
//    packet of the group is dropped here (its first copy is held or already
//    passed on), and a media packet whose k differs from the group's is passed
//    on unstored. A media packet arriving after its group was rebuilt and
//    delivered is a duplicate as well.
//  - Every slot holding a buffer is released when a group ends, whatever k
//    and m the packets announced and also when only parity arrived.
//  - A rebuilt packet is passed on only when its header passes the same
//    check as a received datagram's (MDrtpMeasureHeader: version 2 without
//    padding, at most 32 bytes so that it fits beside the metadata), has no
//    CSRC, carries extension 18 of one word with the group's number, k and
//    its position, and the
//    watermark leaves at least the header.
//  - The watermark is looked for from the end of the symbol: the symbol is
//    the datagram, the watermark and zero padding, so the last non-zero byte
//    ends the watermark. A payload that itself contains the watermark bytes
//    is therefore delivered whole rather than cut at the first occurrence.
//  - A group that ends with media missing is reported lost, also when it
//    held enough symbols but could not be rebuilt (pool exhausted) and when
//    all its media were lost and only parity arrived.
#include "transport/fec/ZQFecDecProcess.h"

#include <cstdlib>
#include <cstring>

#include "base/ZQByteOrder.h"
#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "transport/rtp/ZQRtp.h"

namespace {

enum StoreResult {
  kStored,        // the slot holds the packet now
  kNotStored,     // not needed by the group; handled like a stored packet
  kPassUnstored,  // cannot be placed: passed on unchanged
  kDropped,       // a duplicate of a packet the group has already
};

constexpr int kLossLogSkipGroupSize = 8;  // groups of this size are not logged as lost

bool IsParity(const T_PacketBuffer* p) {
  return p->meta.payloadType == kRtpPtFecParity ||
         p->meta.payloadType == kRtpPtFecParity + kRtpPtRetransOffset;
}

bool IsReport(const T_PacketBuffer* p) {
  return p->meta.payloadType == kRtpPtQosReport ||
         p->meta.payloadType == kRtpPtQosReport + kRtpPtRetransOffset;
}

// The packet's FEC extension is usable: 1 <= k-or-m <= 76, position below it.
bool FecFieldsValid(const T_PacketBuffer* p) {
  const int K = p->meta.kOrM;
  return K != 0 && K <= MAX_GROUP_SIZE && p->meta.position < K;
}

void LogInvalid(CZQFecDecProcess* dec, const T_PacketBuffer* p) {
  ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.invalid, dec->LogTickMs(),
                  "FEC Dec recv invalid packet with group size:%d group pos:%d!", p->meta.kOrM, p->meta.position);
}

void ReleaseSlot(FecSymbolSlot* slot) {
  if (slot->buffer != nullptr) slot->buffer->Release(slot->buffer);
  *slot = FecSymbolSlot{};
}

void ReleaseAllSlots(T_FecDecState* s) {
  for (int i = 0; i < MAX_GROUP_SIZE; ++i) {
    ReleaseSlot(&s->media[i]);
    ReleaseSlot(&s->parity[i]);
  }
}

bool IsNextGroup(uint8_t current, uint8_t next) {
  return next == static_cast<uint8_t>(current + 1) || (current == 255 && next == 1);
}

// Group numbers strictly between `from` and `to` in the cycle 1..255.
int SkippedGroups(uint8_t from, uint8_t to) {
  if (to > from) return to - from - 1;
  return (255 - from) + (to >= 1 ? to - 1 : 0);
}

void GroupReset(T_FecDecState* s, const T_PacketBuffer* p) {
  ReleaseAllSlots(s);
  s->groupNo = p->meta.group;
  s->parityRecv = 0;
  s->mediaRecv = 0;
  s->pos0Seen = 0;
  s->lastPassed = 0;
  s->prepared = 0;
  s->outputDone = 0;
  s->gap = (!IsParity(p) && p->meta.position != 0) ? 1 : 0;
}

StoreResult StoreParity(CZQFecDecProcess* dec, T_PacketBuffer* p) {
  T_FecDecState* s = dec->m_pState;
  const int q = p->meta.position;
  const int m = p->meta.kOrM;
  if (p->nDataLen < kFecParityHeaderBytes) return kPassUnstored;
  const uint8_t* h = p->data;
  const uint32_t L = zqwire::GetBe16(h);
  const int k = h[6];
  if (L >= static_cast<uint32_t>(MAX_FEC_SRC_PKT_LEN)) {
    ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.maxLen, dec->LogTickMs(),
                    "FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow", static_cast<int>(L),
                    MAX_FEC_SRC_PKT_LEN);
    return kPassUnstored;
  }
  const bool groupKnown = s->mediaRecv + s->parityRecv > 0;
  if (L == 0 || k == 0 || k > MAX_GROUP_SIZE || p->nDataLen < kFecParityHeaderBytes + static_cast<int>(L))
    return kPassUnstored;
  if (groupKnown && k != s->k) return kPassUnstored;
  if (s->parityRecv > 0 && (L != s->L || m != s->m)) return kPassUnstored;
  if (s->parityRecv == 0) {
    s->L = L;
    s->k = static_cast<uint8_t>(k);
    s->parityHeaderSize = kFecParityHeaderBytes;
  }
  s->m = static_cast<uint8_t>(m);
  if (s->mediaRecv >= s->k) return kNotStored;
  s->gap = 1;
  // Without media and with fewer than k parity packets the group cannot be
  // rebuilt, but it still misses its media: the gap reports the loss when
  // the group ends.
  if (s->mediaRecv == 0 && m < s->k) return kNotStored;
  FecSymbolSlot* slot = &s->parity[q];
  if (slot->buffer != nullptr) return kDropped;
  slot->data = p->data + kFecParityHeaderBytes;
  slot->length = static_cast<int32_t>(L);
  slot->present = 1;
  slot->buffer = p;
  ++s->parityRecv;
  p->AddRef(p);
  return kStored;
}

StoreResult StoreMedia(CZQFecDecProcess* dec, T_PacketBuffer* p) {
  T_FecDecState* s = dec->m_pState;
  const int q = p->meta.position;
  const int K = p->meta.kOrM;
  if (s->outputDone) return kDropped;
  if (s->mediaRecv + s->parityRecv > 0 && K != s->k) return kPassUnstored;
  const int hdr = p->nHeaderLen;
  if (hdr < 0 || hdr > MAX_HEADER_LEN || p->nDataLen < 0 || p->nDataLen > p->nCapacity)
    return kPassUnstored;
  FecSymbolSlot* slot = &s->media[q];
  if (slot->buffer != nullptr) {
    if (slot->present) return kDropped;
    ReleaseSlot(slot);  // a rebuild buffer: the real packet takes its place
  }
  s->k = static_cast<uint8_t>(K);
  ++s->mediaRecv;
  if (q == 0) {
    s->pos0Seen = 1;
    s->gap = 0;
  } else if (!s->gap && q != s->lastPassed + 1) {
    s->gap = 1;
  }
  slot->data = p->data - hdr;
  slot->length = hdr + p->nDataLen;
  slot->present = 1;
  slot->buffer = p;
  if (slot->length + kFecWatermarkBytes < MAX_FEC_SRC_PKT_LEN &&
      p->nDataLen + kFecWatermarkBytes <= p->nCapacity) {
    memcpy(p->data + p->nDataLen, kFecWatermark, kFecWatermarkBytes);
    slot->length += kFecWatermarkBytes;
  } else {
    ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.maxLen, dec->LogTickMs(),
                    "FEC group max data len %d >= MAX_FEC_SRC_PKT_LEN(%d)!Maybe Overflow", slot->length,
                    MAX_FEC_SRC_PKT_LEN);
  }
  memcpy(s->heldMeta[q], p->headerRoom, MAX_HEADER_LEN);
  if (s->prepared) memcpy(s->asideMeta[q], p->headerRoom, MAX_HEADER_LEN);
  p->AddRef(p);
  return kStored;
}

StoreResult Store(CZQFecDecProcess* dec, T_PacketBuffer* p) {
  return IsParity(p) ? StoreParity(dec, p) : StoreMedia(dec, p);
}

// Takes a buffer for every missing media position and puts the header rooms
// the present packets came with back in place. 0, or -1.
int Prepare(CZQFecDecProcess* dec) {
  T_FecDecState* s = dec->m_pState;
  if (s->prepared) return 0;
  const int k = s->k;
  const int L = static_cast<int>(s->L);
  for (int i = 0; i < k; ++i) {
    FecSymbolSlot* slot = &s->media[i];
    if (slot->buffer != nullptr) {
      // A present packet is padded to L in its own buffer by the code.
      if (slot->present && slot->buffer->nHeaderLen + slot->buffer->nCapacity < L) return -1;
      continue;
    }
    T_PacketBuffer* b = dec->GetFreePacketBuffer();
    if (b == nullptr) {
      LOGF_ERROR("Fec Dec No enough packet buffer for RecoverParity!");
      return -1;
    }
    if (b->nCapacity < L) {
      b->Release(b);
      return -1;
    }
    slot->data = b->data;
    slot->length = L;
    slot->present = 0;
    slot->buffer = b;
    b->nDataLen = L;
  }
  for (int i = 0; i < k; ++i) {
    FecSymbolSlot* slot = &s->media[i];
    if (!slot->present) continue;
    memcpy(s->asideMeta[i], slot->buffer->headerRoom, MAX_HEADER_LEN);
    memcpy(slot->buffer->headerRoom, s->heldMeta[i], MAX_HEADER_LEN);
  }
  s->prepared = 1;
  return 0;
}

// Checks the rebuilt symbol in slot i and, when it is sound, moves its
// datagram so that the payload starts at the data area and passes it on.
void PassRebuilt(CZQFecDecProcess* dec, int i, T_PacketBuffer* b) {
  T_FecDecState* s = dec->m_pState;
  const uint8_t* sym = b->data;
  const int L = static_cast<int>(s->L);
  if (L < kRtpChannelHeaderBytes) {
    ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.watermark, dec->LogTickMs(),
                    "Fec Recover data error, not find watermark ");
    return;
  }
  // The same header check as a received datagram's (the header must fit in
  // front of the data area beside the metadata); beyond it, a rebuilt packet
  // must have the one header shape the encoder protects: no CSRC and the FEC
  // extension of one word.
  T_RtpHeaderShape shape;
  if (MDrtpMeasureHeader(sym, L, &shape) != 0 || shape.csrcCount != 0 || !shape.hasExt ||
      shape.extId != kRtpFecExtId || shape.extLen != kRtpFecExtWords) {
    ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.extension, dec->LogTickMs(), "Recover data error, exten =%d, not 18!\n",
                    zqwire::GetBe16(sym + kRtpFixedHeaderBytes));
    return;
  }
  const uint8_t* fec = sym + shape.extAt + 4;
  if (fec[0] != s->groupNo || fec[1] != s->k || fec[2] != i) {
    ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.fields, dec->LogTickMs(),
                    "Recover data error, group = %d(%d), size = %d(%d), pos = %d(%d)", fec[0], s->groupNo, fec[1], s->k,
                    fec[2], i);
    return;
  }
  const int hdr = shape.headerLen;
  const int len = FecDecode_FindWatermark(sym, L);
  if (len < hdr) {
    ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.watermark, dec->LogTickMs(),
                    "Fec Recover data error, not find watermark ");
    return;
  }
  uint8_t* start = b->data - hdr;
  memmove(start, b->data, static_cast<size_t>(len));
  b->nHeaderLen = hdr;
  b->nDataLen = len - hdr;
  b->meta.payloadLen = static_cast<uint16_t>(b->nDataLen);
  b->meta.seq = zqwire::GetBe16(start + 2);
  b->meta.timestamp = zqwire::GetBe32(start + 4);
  b->meta.payloadType = start[1] & 0x7F;
  b->meta.marker = start[1] >> 7;
  b->meta.group = s->groupNo;
  b->meta.kOrM = s->k;
  b->meta.position = static_cast<uint8_t>(i);
  ++dec->m_nRebuilt;
  dec->OnFecDecoded(b);
}

void OutputGroup(CZQFecDecProcess* dec) {
  T_FecDecState* s = dec->m_pState;
  if (s->outputDone) return;
  if (s->mediaRecv > 0) {
    for (int i = 0; i < s->k; ++i) {
      FecSymbolSlot* slot = &s->media[i];
      T_PacketBuffer* b = slot->buffer;
      if (b == nullptr) continue;
      if (s->prepared && slot->present) memcpy(b->headerRoom, s->asideMeta[i], MAX_HEADER_LEN);
      if (i > s->lastPassed || (i == 0 && !s->pos0Seen)) {
        if (slot->present) {
          dec->OnFecDecoded(b);
        } else if (!s->gap) {
          PassRebuilt(dec, i, b);
        }
      }
      ReleaseSlot(slot);
    }
    s->lastPassed = static_cast<uint8_t>(s->k - 1);
  }
  if (s->parityRecv > 0) {
    for (int j = 0; j < MAX_GROUP_SIZE; ++j) {
      FecSymbolSlot* slot = &s->parity[j];
      if (slot->buffer == nullptr) continue;
      dec->OnFecDecoded(slot->buffer);
      ReleaseSlot(slot);
    }
  }
  // Rebuild buffers of a group that was never rebuilt, or anything else left.
  ReleaseAllSlots(s);
  s->mediaRecv = 0;
  s->parityRecv = 0;
  s->outputDone = 1;
}

// A packet of a group other than the current one.
void NewGroup(CZQFecDecProcess* dec, T_PacketBuffer* p) {
  T_FecDecState* s = dec->m_pState;
  const uint8_t g = p->meta.group;
  if (s->gap && s->mediaRecv < s->k) {
    if (s->k != kLossLogSkipGroupSize)
      ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.groupLost, dec->LogTickMs(),
                      "Packet Lost....FEC Can not Recovery, Recv Data =%d Parity =%d GroupSize=%d, curr seq:%d",
                      s->mediaRecv, s->parityRecv, s->k, p->meta.seq);
    dec->m_nLost += static_cast<uint64_t>(s->k - s->mediaRecv);
    dec->OnFecUnrecoverable();
  }
  if (!IsNextGroup(s->groupNo, g) && s->groupNo != 0) {
    if (s->k != kLossLogSkipGroupSize)
      ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.groupChanged, dec->LogTickMs(),
                      "FEC GroupNo(GroupSize=%d) Changed UnNormal Last=%d, Now=%d(seq:%d)", s->k, s->groupNo, g,
                      p->meta.seq);
    dec->m_nLost += static_cast<uint64_t>(s->k) * static_cast<uint64_t>(SkippedGroups(s->groupNo, g));
    dec->OnFecUnrecoverable();
  }
  OutputGroup(dec);
  GroupReset(s, p);
  const StoreResult r = Store(dec, p);
  if (r == kPassUnstored) {
    dec->OnFecDecoded(p);
    return;
  }
  if (!IsParity(p) && s->pos0Seen && !s->gap) {
    dec->OnFecDecoded(p);
    s->lastPassed = p->meta.position;
  }
}

}  // namespace

CZQFecDecProcess::CZQFecDecProcess()
    : m_pState(nullptr),
      m_pVanderDec(nullptr),
      m_watermark{},
      m_nWatermarkLen(0),
      m_nParityCountSeen(0),
      m_bEnabled(0),
      m_nDelivered(0),
      m_nLost(0),
      m_nRebuilt(0) {
  FecDecode_CreateNew(this);
}

uint32_t CZQFecDecProcess::LogTickMs() { return ZQ_GetTickMs(); }

CZQFecDecProcess::~CZQFecDecProcess() {
  if (m_pState != nullptr) m_pState->started = 0;
  free(m_pState);
  m_pState = nullptr;
  if (m_pVanderDec != nullptr) {
    VanderDec_Free(m_pVanderDec);
    free(m_pVanderDec);
    m_pVanderDec = nullptr;
  }
}

void CZQFecDecProcess::OnFecUnrecoverable() {}

void FecDecode_CreateNew(CZQFecDecProcess* dec) {
  memcpy(dec->m_watermark, kFecWatermark, kFecWatermarkBytes);
  dec->m_nWatermarkLen = kFecWatermarkBytes;
  dec->m_pState = static_cast<T_FecDecState*>(calloc(1, sizeof(T_FecDecState)));
  if (dec->m_pState == nullptr) LOGF_ERROR("calloc return null when FecDecode_CreateNew!");
  dec->m_pVanderDec = static_cast<VanderDec*>(calloc(1, sizeof(VanderDec)));
  if (dec->m_pVanderDec != nullptr) {
    dec->m_pVanderDec->pIndex = static_cast<int32_t*>(calloc(kVanderMaxRows, sizeof(int32_t)));
    dec->m_pVanderDec->pWork = static_cast<uint8_t*>(calloc(1, kVanderMatrixBytes));
    VanderDec_CreateNew(dec->m_pVanderDec);
  } else {
    LOGF_ERROR("calloc failed in VanderDec_CreateNew!");
  }
  dec->m_bEnabled = 1;
}

int FecDecode_Start(CZQFecDecProcess* dec) {
  T_FecDecState* s = dec->m_pState;
  if (s == nullptr) return -1;
  if (s->started) return 0;
  s->started = 1;
  s->waiting = 1;
  s->pos0Seen = 0;
  s->groupNo = 0;
  s->gap = 0;
  s->lastPassed = 0;
  s->k = 0;
  s->m = 0;
  s->prepared = 0;
  s->outputDone = 0;
  s->L = 0;
  dec->m_nDelivered = 0;
  dec->m_nLost = 0;
  dec->m_nRebuilt = 0;
  dec->m_nParityCountSeen = 0;
  dec->m_bEnabled = 1;
  return 0;
}

int FecDecode_Stop(CZQFecDecProcess* dec) {
  T_FecDecState* s = dec->m_pState;
  if (s == nullptr) return -1;
  s->started = 0;
  FecDecode_ReleaseGroup(dec);
  return 0;
}

void FecDecode_ReleaseGroup(CZQFecDecProcess* dec) {
  T_FecDecState* s = dec->m_pState;
  if (s == nullptr) return;
  ReleaseAllSlots(s);
  s->mediaRecv = 0;
  s->parityRecv = 0;
}

void FecDecode_decode(CZQFecDecProcess* dec, T_PacketBuffer* p) {
  T_FecDecState* s = dec->m_pState;
  if (p == nullptr || s == nullptr) {
    LOGF_ERROR("Point is NULL!\n");
    return;
  }
  if (!s->started || p->nDataLen == 0 || !dec->m_bEnabled || IsReport(p)) {
    dec->OnFecDecoded(p);
    return;
  }
  if (!FecFieldsValid(p)) {
    LogInvalid(dec, p);
    dec->OnFecDecoded(p);
    return;
  }
  const int q = p->meta.position;
  if (s->waiting) {
    if (q != 0) {
      dec->OnFecDecoded(p);
      return;
    }
    GroupReset(s, p);
    s->waiting = 0;
  } else if (p->meta.group != s->groupNo) {
    NewGroup(dec, p);
    return;
  }

  const bool parity = IsParity(p);
  if (parity) {
    dec->m_nParityCountSeen = p->meta.kOrM;
    if (s->lastPassed + 1 == s->k) {
      dec->OnFecDecoded(p);
      return;
    }
  }
  const StoreResult r = Store(dec, p);
  if (r == kDropped) return;
  if (r == kPassUnstored) {
    dec->OnFecDecoded(p);
    return;
  }
  if (!s->gap) {
    dec->OnFecDecoded(p);
    if (!parity) s->lastPassed = static_cast<uint8_t>(q);
    return;
  }
  if (s->parityRecv > 0 && s->mediaRecv + s->parityRecv >= s->k && Prepare(dec) == 0) {
    const VanderDecParams params = {s->k, s->m, static_cast<int32_t>(s->L)};
    if (vandermonde_decode(dec->m_pVanderDec, s->media, s->parity, &params) == 0) {
      s->gap = 0;
      if (s->mediaRecv == 0) s->mediaRecv = s->k;
      OutputGroup(dec);
    }
  }
}

int FecDecode_checkPacket(T_PacketBuffer* p, CZQFecDecProcess* dec) {
  if (p == nullptr || dec->m_pState == nullptr) {
    LOGF_ERROR("Point is NULL!\n");
    return 1;
  }
  const T_FecDecState* s = dec->m_pState;
  if (IsReport(p)) return 1;
  if (!FecFieldsValid(p)) {
    LogInvalid(dec, p);
    return 1;
  }
  const uint8_t g = p->meta.group;
  if (g == s->groupNo) return (IsParity(p) && s->lastPassed + 1 == s->k) ? 0 : 1;
  if (g == static_cast<uint8_t>(s->groupNo + 1) && !IsParity(p) && p->meta.position == 0 &&
      s->mediaRecv + s->parityRecv >= s->k)
    return 0;
  return 1;
}

int FecDecode_cannotRecover(T_PacketBuffer* p, CZQFecDecProcess* dec) {
  if (p == nullptr || dec->m_pState == nullptr) {
    LOGF_ERROR("Point is NULL!\n");
    return 0;
  }
  const T_FecDecState* s = dec->m_pState;
  if (IsReport(p)) return 1;
  if (!FecFieldsValid(p)) {
    LogInvalid(dec, p);
    return 0;
  }
  const int M = dec->m_nParityCountSeen;
  const int k = s->k;
  const int q = p->meta.position;
  const uint8_t g = p->meta.group;
  if (g == s->groupNo) {
    if (!IsParity(p)) {
      const int d = static_cast<uint8_t>(q - s->mediaRecv);
      if (d > k) {
        ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.cannotRecoverPos, dec->LogTickMs(),
                        "FecDecode_cannotRecover failed, curr Meida packet pos:%d, recv:%d media packet!\n", q,
                        s->mediaRecv);
        return 0;
      }
      return (M != 0 && d >= M) ? 1 : 0;
    }
    const int e = static_cast<uint8_t>(q - s->parityRecv);
    const int f = static_cast<uint8_t>(k - s->mediaRecv);
    if (f > k) {
      ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.cannotRecover, dec->LogTickMs(),
                      "FecDecode_cannotRecover failed, %d-%d!\n", k, s->mediaRecv);
      return 0;
    }
    if (M == 0) return 0;
    if (e > M) {
      ZQ_LOGF_THINNED(LOG_ERROR, &dec->m_decThin.cannotRecover, dec->LogTickMs(),
                      "FecDecode_cannotRecover failed, %d-%d!\n", e, M);
      return 0;
    }
    if (e + f < M) return 0;
    if (e + f == M && q == M - 1) return 0;
    return 1;
  }
  if (IsNextGroup(s->groupNo, g)) {
    const int r = (s->mediaRecv + s->parityRecv < k) ? 1 : 0;
    if (!IsParity(p)) return (M != 0 && q >= M) ? 1 : r;
    return (k > M || q != 0) ? 1 : r;
  }
  return s->groupNo == 0 ? 0 : 1;
}

int FecDecode_GetStatistics(CZQFecDecProcess* dec, uint64_t* pDelivered, uint64_t* pTotal) {
  const uint64_t delivered = dec->m_nDelivered;
  uint64_t total = delivered + dec->m_nLost;
  if (total == 0) total = 1;
  if (pDelivered != nullptr) *pDelivered = delivered;
  if (pTotal != nullptr) *pTotal = total;
  return 1;
}

int FecDecode_GetGroupInfo(CZQFecDecProcess* dec, uint8_t* pK, uint8_t* pM) {
  if (dec->m_pState == nullptr || dec->m_pState->k == 0) return 0;
  if (pK != nullptr) *pK = dec->m_pState->k;
  if (pM != nullptr) *pM = dec->m_nParityCountSeen;
  return 1;
}

int FecDecode_SetParam(CZQFecDecProcess* dec, int type) {
  if (dec->m_pState != nullptr) LOGF_DEBUG("FEC Set Param type=%d", type);
  return 0;
}

int FecDecode_GetParam(CZQFecDecProcess* dec, int type) {
  if (dec->m_pState != nullptr) LOGF_DEBUG("FEC Get Param type=%d", type);
  return 0;
}

void FecDecode_Disable(CZQFecDecProcess* dec) { dec->m_bEnabled = 0; }

int FecDecode_FindWatermark(const uint8_t* pSymbol, int L) {
  if (pSymbol == nullptr || L < kFecWatermarkBytes) return 0;
  int end = L - 1;  // the watermark's last byte is the last non-zero byte
  while (end >= 0 && pSymbol[end] == 0) --end;
  const int start = end - (kFecWatermarkBytes - 1);
  if (start <= 0) return 0;
  if (memcmp(pSymbol + start, kFecWatermark, kFecWatermarkBytes) != 0) return 0;
  return start;
}
