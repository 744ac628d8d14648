// The QoS engine: reorder ring, gap waits, NACK processes and the output
// statistics.
//
// Departures from the obvious:
// - Every comparison of sequence numbers is taken modulo 65536 (ZQSeqNum), so
//   the "far" rule, the NACK range and the period statistics work across the
//   wrap. A gap whose range crosses the wrap is requested like any other.
// - Ages and waits are unsigned 32-bit tick differences, so nothing stalls
//   when the tick passes 2^31 or wraps. A slot keeps its arrival tick rather
//   than a (seconds, microseconds) pair; the pairs remain for the wire.
// - A packet that belongs before the head is stored only when its slot lies
//   in the free part of the ring; otherwise it is refused as old (-3), since
//   the slot would belong to a later sequence number.
// - A slot holds a packet while its buffer pointer is set, so a packet of
//   length 0 is released at output instead of being lost in an "empty" slot.
// - The period statistics know whether anything was output since the start
//   by a flag rather than by a previous sequence number of 0, so that a loss
//   right after number 0 is counted and a period may start at 0.
// - StartQos releases packets still held from an earlier stream.
// - The time-pair functions work on 64-bit microsecond counts: a quality
//   report's times come from the peer unchecked (the block CRC covers only the
//   nonce), so any two words must compare and subtract without overflow, and
//   a difference that does not fit a pair is refused like a negative one.
// - Counters, the loss ratio and the bit rate that other threads read are
//   atomics written by the one thread that runs the engine.
#include "transport/rtp/ZQQos.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "transport/rtp/ZQSeqNum.h"

namespace {

constexpr int kRtpPtMask = 0x7F;
constexpr int kRtpMarkerBit = 0x80;
constexpr int kRtpTypeByte = 1;
constexpr int kMsPerSecond = 1000;
constexpr int32_t kUsPerMs = 1000;
constexpr int32_t kUsPerSecond = 1000000;
// The RTT estimate keeps 7 tenths of itself and takes 3 tenths of a new
// sample, in integers: floating-point weights truncate exact results such as
// 52 * 0.7 + 12 * 0.3 = 40 to 39.
constexpr uint32_t kRttKeepTenths = 7;
constexpr uint32_t kRttTakeTenths = 3;
constexpr float kMeanLast = 0.2f;  // weight of the last inter-arrival
constexpr float kMeanAvg = 0.8f;   // weight of the running average
const char kDefaultName[] = "DefaultName";

uint32_t ProcessTick(void*) { return ZQ_GetTickMs(); }

// Sequence-number arithmetic modulo 65536; comparisons go through ZQSeqNum.
uint16_t SeqSub(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }
uint16_t SeqAdd(uint16_t a, int n) { return static_cast<uint16_t>(a + n); }

// The second byte (marker and payload type) of the RTP header that lies in
// front of the data area, or null when the buffer carries no whole header.
// The header room ends where the data area begins.
uint8_t* HeaderTypeByte(T_PacketBuffer* pBuf) {
  const int h = pBuf->nHeaderLen;
  if (h < kRtpFixedHeaderBytes || h > MAX_HEADER_LEN) return nullptr;
  return &pBuf->headerRoom[MAX_HEADER_LEN - h + kRtpTypeByte];
}

const uint8_t* HeaderTypeByte(const T_PacketBuffer* pBuf) {
  return HeaderTypeByte(const_cast<T_PacketBuffer*>(pBuf));
}

// Single-writer counters: the engine's thread is the only one that adds.
template <typename T>
void Bump(std::atomic<T>& a, T n = 1) {
  a.store(static_cast<T>(a.load(std::memory_order_relaxed) + n), std::memory_order_relaxed);
}

// Milliseconds from `from` to `to`; a tick before `from` gives 0.
uint32_t AgeMs(uint32_t to, uint32_t from) {
  const int32_t d = static_cast<int32_t>(to - from);
  return d < 0 ? 0u : static_cast<uint32_t>(d);
}

}  // namespace

// ---- Construction ------------------------------------------------------------

CZQQos::CZQQos()
    : m_pQosT(static_cast<T_QosTable*>(std::calloc(1, sizeof(T_QosTable)))),
      m_nWaitFactor(kQosDefaultWaitFactor),
      m_nPrevOutSeq(0),
      m_nCurOutSeq(0),
      m_nPeriodStartSeq(0),
      m_bOutputSeen(false),
      m_nPeriodMs(kQosPeriodMs),
      m_nExpectedLastPeriod(0),
      m_nLostInPeriod(0),
      m_nBytesInPeriod(0),
      m_fBitrateKbps(0.0f),
      m_fLossRatio(0.0f),
      m_nPeriodStartMs(0),
      m_nLateLastPeriod(0),
      m_nLateInPeriod(0),
      m_szName{},
      m_nRecvTotal(0),
      m_nLostTotal(0),
      m_nNackEnabled(0),
      m_nNackInProgress(0),
      m_nNackFirst(0),
      m_nNackLast(0),
      m_fRttFactor(kQosRttFactor),
      m_nPlusTimeMs(0),
      m_nRetransRecv(0),
      m_nRetransRequested(0),
      m_nWaitLineFlag(0),
      m_nNackStartMs(0),
      m_nRttEstimateMs(0),
      m_nRttSamples(0),
      m_nRttMaxMs(0),
      m_nRttSampled(0),
      m_pfnTick(nullptr),
      m_pTickUser(nullptr) {
  if (m_pQosT == nullptr) LOGF_ERROR("calloc return null for the QoS table of %d slots!", kQosSlotCount);
}

CZQQos::~CZQQos() {
  if (m_pQosT != nullptr) MDCloseQos();
  std::free(m_pQosT);
  m_pQosT = nullptr;
}

// ---- Hooks -----------------------------------------------------------------

int CZQQos::QosCheckPacket(T_PacketBuffer*) { return 1; }
int CZQQos::QosCannotRecover(T_PacketBuffer*) { return 0; }
void CZQQos::NeedRemoteRetrans(uint16_t, uint16_t) {}
uint32_t CZQQos::GetRemoteRtt() { return 0; }
int CZQQos::IsNackUsable() { return 0; }

// ---- Helpers -----------------------------------------------------------------

void CZQQos::SetTickSource(QosTickFn fn, void* pUser) {
  m_pfnTick = fn;
  m_pTickUser = pUser;
}

uint32_t CZQQos::NowMs() const {
  return m_pfnTick != nullptr ? m_pfnTick(m_pTickUser) : ProcessTick(nullptr);
}

int CZQQos::FreeSlots() const {
  return (m_pQosT->startPos - m_pQosT->endPos + kQosSlotCount - 1) % kQosSlotCount;
}

// The payload type in the packet's RTP header as received (a retransmitted
// copy keeps its type + 100 there); the metadata's type when the buffer
// carries no header.
int CZQQos::RawPayloadType(const T_PacketBuffer* pBuf) const {
  const uint8_t* typeByte = HeaderTypeByte(pBuf);
  if (typeByte != nullptr) return *typeByte & kRtpPtMask;
  return pBuf->meta.payloadType;
}

void CZQQos::CountLate() { Bump(m_nLateInPeriod); }

// ---- Start and close ---------------------------------------------------------

int CZQQos::StartQos(const char* name) {
  T_QosTable* t = m_pQosT;
  if (t == nullptr) {
    LOGF_ERROR("FATAL ERROR:m_pQosT is NULL at StartQos!");
    return -1;
  }
  t->started = 0;
  t->lastArrivalMs = 0;
  t->intervalSumMs = 0;
  t->intervalCount = 0;
  t->meanIntervalMs = kQosStartMeanIntervalMs;
  t->waitLimitSec = 0;
  t->waitLimitUsec = kQosStartWaitLimitUs;
  for (T_QosSlot& s : t->slots) {
    if (s.pBuf != nullptr) s.pBuf->Release(s.pBuf);
    s = T_QosSlot{};
  }

  m_fBitrateKbps.store(0.0f, std::memory_order_relaxed);
  m_nLateInPeriod.store(0, std::memory_order_relaxed);
  m_nLateLastPeriod.store(0, std::memory_order_relaxed);
  m_fRttFactor = kQosRttFactor;
  m_nRecvTotal.store(0, std::memory_order_relaxed);
  m_nLostTotal.store(0, std::memory_order_relaxed);
  m_bitrateSeen.reset();
  m_lossSeen.reset();
  m_nPrevOutSeq = 0;
  m_nCurOutSeq = 0;
  m_nPeriodStartSeq = 0;
  m_bOutputSeen = false;
  m_nExpectedLastPeriod.store(0, std::memory_order_relaxed);
  m_nLostInPeriod.store(0, std::memory_order_relaxed);
  m_nPeriodStartMs = 0;
  m_nBytesInPeriod = 0;
  m_nNackInProgress = 0;
  m_nRttSampled = 0;
  m_nNackFirst = 0;
  m_nNackLast = 0;
  m_nPlusTimeMs = 0;
  m_nRetransRecv.store(0, std::memory_order_relaxed);
  m_nRetransRequested.store(0, std::memory_order_relaxed);
  m_nWaitLineFlag = 0;
  m_nRttEstimateMs = 0;
  m_nRttSamples = 0;
  m_nRttMaxMs = 0;
  std::snprintf(m_szName, sizeof m_szName, "%s", name != nullptr ? name : kDefaultName);
  return 0;
}

int CZQQos::MDCloseQos() {
  T_QosTable* t = m_pQosT;
  if (t == nullptr) {
    LOGF_ERROR("FATAL ERROR:Invalid m_pQosT=NULL at MDCloseQos!");
    return -1;
  }
  for (int i = 0; i < kQosSlotCount; ++i) {
    T_QosSlot& s = t->slots[t->startPos];
    t->startPos = static_cast<uint16_t>((t->startPos + 1) % kQosSlotCount);
    if (s.pBuf != nullptr) s.pBuf->Release(s.pBuf);
    s = T_QosSlot{};
  }
  return 0;
}

// ---- Intake ------------------------------------------------------------------

void CZQQos::StartRing(T_PacketBuffer* pBuf, uint32_t nowMs) {
  T_QosTable* t = m_pQosT;
  const uint16_t n = pBuf->meta.seq;
  t->started = 1;
  t->startPos = 0;
  t->endPos = 0;
  t->slots[0] = T_QosSlot{pBuf, pBuf->nDataLen, n, nowMs};
  t->lastSeq = SeqAdd(n, -1);
  t->startSeq = n;
  t->endSeq = n;
}

int CZQQos::MDPutPacketToQos(T_PacketBuffer* pBuf) {
  T_QosTable* t = m_pQosT;
  if (t == nullptr) {
    LOGF_ERROR("FATAL ERROR:m_pQosT is NULL at MDPutPacketToQos!");
    return kQosPutNoTable;
  }
  if (pBuf == nullptr) {
    LOGF_ERROR("Point is NULL at MDPutPacketToQos!");
    return kQosPutNoTable;
  }
  const uint32_t now = NowMs();
  const uint16_t n = pBuf->meta.seq;
  if (t->started == 0) {
    StartRing(pBuf, now);
    return kQosPutKept;
  }

  if (t->lastArrivalMs != 0) {
    const uint32_t d = now - t->lastArrivalMs;
    if (d < kQosIntervalMaxMs) {
      if (t->intervalCount < kQosIntervalCountMax) {
        t->intervalSumMs += d;
        t->intervalCount += 1;
        const int32_t mean = static_cast<int32_t>(static_cast<float>(d) * kMeanLast +
                                                  static_cast<float>(t->intervalSumMs / t->intervalCount) * kMeanAvg);
        t->meanIntervalMs = mean < 1 ? 1 : mean;
      } else {
        t->intervalSumMs = 0;
        t->intervalCount = 0;
      }
    }
  }
  t->lastArrivalMs = now;

  const int free = FreeSlots();
  const uint16_t S = t->startSeq;
  const uint16_t E = t->endSeq;
  const uint16_t L = t->lastSeq;

  // At or beyond the tail.
  const uint16_t pastTail = SeqSub(n, E);
  if (pastTail <= free) {
    const uint16_t pos = static_cast<uint16_t>((t->endPos + pastTail) % kQosSlotCount);
    T_QosSlot& s = t->slots[pos];
    if (s.pBuf == nullptr) {
      s = T_QosSlot{pBuf, pBuf->nDataLen, n, now};
      t->endPos = pos;
      t->endSeq = n;
      return kQosPutKept;
    }
    ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.errorC, now,
                    "Qos: ErrorC: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
                    "Already packet seq:%d, len:%d",
                    L, S, E, n, t->startPos, t->endPos, s.seq, s.nLen);
    return kQosPutTaken;
  }

  // Inside the ring.
  const uint16_t fromHead = SeqSub(n, S);
  if (fromHead <= SeqSub(E, S)) {
    const uint16_t pos = static_cast<uint16_t>((t->startPos + fromHead) % kQosSlotCount);
    T_QosSlot& s = t->slots[pos];
    if (s.pBuf == nullptr) {
      s = T_QosSlot{pBuf, pBuf->nDataLen, n, now};
      CountLate();
      return kQosPutKept;
    }
    ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.errorB, now,
                    "Qos: ErrorB: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
                    "Already packet seq:%d, len:%d",
                    L, S, E, n, t->startPos, t->endPos, s.seq, s.nLen);
    return kQosPutTaken;
  }

  // After the last output, before the head.
  if (SeqSub(n, L) <= SeqSub(S, L) && n != L) {
    const uint16_t beforeHead = SeqSub(S, n);
    if (beforeHead > free) {
      // The slot lies inside the ring and belongs to a later number.
      ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.errorE, now,
                      "Qos: ErrorE: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
                      "free = %d",
                      L, S, E, n, t->startPos, t->endPos, free);
      CountLate();
      return kQosPutOld;
    }
    const uint16_t pos = static_cast<uint16_t>((t->startPos + kQosSlotCount - beforeHead) % kQosSlotCount);
    T_QosSlot& s = t->slots[pos];
    if (s.pBuf == nullptr) {
      s = T_QosSlot{pBuf, pBuf->nDataLen, n, now};
      t->startPos = pos;
      t->startSeq = n;
      CountLate();
      return kQosPutKept;
    }
    ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.errorA, now,
                    "Qos: ErrorA: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d, "
                    "Already packet seq:%d, len:%d",
                    L, S, E, n, t->startPos, t->endPos, s.seq, s.nLen);
    return kQosPutTaken;
  }

  const int type = RawPayloadType(pBuf);
  if (SeqAdd(SeqSub(n, L), free) <= free) {  // at most `free` behind the last output
    if (type < kRtpPtRetransOffset) {
      ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.errorD, now,
                      "Qos: ErrorD: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, endPos = %d",
                      L, S, E, n, t->startPos, t->endPos);
    }
    CountLate();
    return kQosPutOld;
  }
  if (type > kRtpPtRetransOffset) {
    ZQ_LOGF_THINNED(LOG_WARN, &m_qosThin.oldRetrans, now,
                    "Qos:%s recv old nack retrans packet!! lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d",
                    m_szName, L, S, E, n);
    return kQosPutOld;
  }
  if (fromHead >= kQosQueueFullMinSeq && fromHead <= kQosQueueFullMaxSeq) {
    ZQ_LOGF_THINNED(LOG_WARN, &m_qosThin.queueFull, now,
                    "Qos:%s queue is full: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d  NACK RTT:%d",
                    m_szName, L, S, E, n, static_cast<int>(m_nRttMaxMs));
    m_nRttSamples = 0;
    m_nRttMaxMs = 0;
    FlushAll(0);
  } else {
    ZQ_LOGF_THINNED(
        LOG_INFO, &m_qosThin.newStream, now,
        "Qos:%s found new stream start: lastSeq = %d, startSeq = %d, endSeq = %d, newSeq = %d, startPos = %d, "
        "endPos = %d",
        m_szName, L, S, E, n, t->startPos, t->endPos);
    FlushAll(1);
  }
  StartRing(pBuf, now);
  return kQosPutKept;
}

// ---- Flush -------------------------------------------------------------------

void CZQQos::FlushAll(int release) {
  T_QosTable* t = m_pQosT;
  if (t == nullptr) {
    LOGF_ERROR("FATAL ERROR:m_pQosT is NULL at FlushAll!");
    return;
  }
  for (int i = 0; i < kQosSlotCount; ++i) {
    T_QosSlot& s = t->slots[t->startPos];
    t->startPos = static_cast<uint16_t>((t->startPos + 1) % kQosSlotCount);
    if (s.pBuf != nullptr) {
      if (release != 0) {
        s.pBuf->Release(s.pBuf);
      } else {
        const uint16_t seq = s.seq;
        MDQosPacketOut(&s);
        t->lastSeq = seq;
        t->startSeq = SeqAdd(seq, 1);
      }
    }
    s = T_QosSlot{};
  }
  t->started = 0;
  m_nNackInProgress = 0;
  m_nRttSampled = 0;
  m_nWaitLineFlag = 0;
  m_nPlusTimeMs = 0;
  m_nNackFirst = 0;
  m_nNackLast = 0;
}

// ---- Output ------------------------------------------------------------------

void CZQQos::MDQosPacketOut(T_QosSlot* pSlot) {
  if (m_pQosT == nullptr || pSlot == nullptr) {
    LOGF_ERROR("FATAL ERROR:Invalid m_pQosT=%p  pData:%p at MDQosPacketOut!", static_cast<void*>(m_pQosT),
               static_cast<void*>(pSlot));
    return;
  }
  T_PacketBuffer* p = pSlot->pBuf;
  if (p == nullptr) {
    LOGF_ERROR("NULL Point, seq = %d\n", pSlot->seq);
    return;
  }
  if (pSlot->nLen == 0) {
    LOGF_ERROR("packet len invalid, seq = %d\n", pSlot->seq);
    p->Release(p);
    return;
  }

  const uint16_t seq = pSlot->seq;
  const int step = ZQSeq_Distance(m_nPrevOutSeq, seq);
  if (step > 1 && m_bOutputSeen) {
    Bump(m_nLostInPeriod, static_cast<uint16_t>(step - 1));
    Bump(m_nLostTotal, static_cast<uint64_t>(step - 1));
  }
  if (!m_bOutputSeen || step < 0) {
    m_nPeriodStartSeq = seq;
    m_nPeriodStartMs = 0;
  }
  Bump(m_nRecvTotal);
  m_bOutputSeen = true;
  m_nPrevOutSeq = seq;
  m_nCurOutSeq = seq;
  m_nBytesInPeriod += static_cast<uint32_t>(p->nDataLen) + kQosPacketOverheadBytes;

  const uint32_t now = NowMs();
  if (m_nPeriodStartMs == 0) m_nPeriodStartMs = now;
  const int32_t signedSpan = static_cast<int32_t>(now - m_nPeriodStartMs);
  const uint32_t span = signedSpan < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(signedSpan))
                                       : static_cast<uint32_t>(signedSpan);
  if (span > m_nPeriodMs) {
    const int expectedSigned = ZQSeq_Distance(m_nPeriodStartSeq, seq);
    const uint16_t expected = static_cast<uint16_t>(expectedSigned < 0 ? -expectedSigned : expectedSigned);
    m_nExpectedLastPeriod.store(expected, std::memory_order_relaxed);
    m_nPeriodStartSeq = seq;
    const uint16_t lost = m_nLostInPeriod.load(std::memory_order_relaxed);
    float ratio = 1.0f;
    if (expected != 0) {
      ratio = static_cast<float>(lost) / static_cast<float>(expected);
      if (ratio > 1.0f) ratio = 1.0f;
    }
    m_fLossRatio.store(ratio, std::memory_order_relaxed);
    m_fBitrateKbps.store(static_cast<float>(static_cast<double>(m_nBytesInPeriod) * 8000.0 /
                                            (static_cast<double>(span) * 1024.0)),
                         std::memory_order_relaxed);
    m_nPeriodStartMs = now;
    m_nBytesInPeriod = 0;
    m_nLateLastPeriod.store(m_nLateInPeriod.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_nLateInPeriod.store(0, std::memory_order_relaxed);
    m_nLostInPeriod.store(0, std::memory_order_relaxed);
  }

  // A retransmitted copy goes on with its original type, so that the FEC
  // decoder sees the datagram the sender protected.
  uint8_t* typeByte = HeaderTypeByte(p);
  if (typeByte != nullptr) {
    const int type = *typeByte & kRtpPtMask;
    if (type > kRtpPtRetransOffset) {
      *typeByte = static_cast<uint8_t>((*typeByte & kRtpMarkerBit) | ((type + 28) & kRtpPtMask));
    }
  }

  QosOutput(p);
  p->Release(p);
}

void CZQQos::OutputHead(bool last) {
  T_QosTable* t = m_pQosT;
  T_QosSlot& e = t->slots[t->startPos];
  const uint16_t seq = e.seq;
  MDQosPacketOut(&e);
  e = T_QosSlot{};
  t->lastSeq = seq;
  if (!last) {
    t->startPos = static_cast<uint16_t>((t->startPos + 1) % kQosSlotCount);
    t->startSeq = SeqAdd(seq, 1);
  } else {
    t->startSeq = SeqAdd(seq, 1);
    t->endSeq = t->startSeq;
  }
}

// ---- NACK --------------------------------------------------------------------

uint32_t CZQQos::GetNackWaitRtt() {
  uint32_t r = m_nRttSamples > 0 ? m_nRttEstimateMs : GetRemoteRtt();
  if (r < kQosRttMinMs) r = kQosRttMinMs;
  if (r > kQosRttMaxMs) r = kQosRttMaxMs;
  return r;
}

// Inside the range: not after its last number and at most 1000 below it.
bool CZQQos::PastNackRange(uint16_t seq) const {
  return SeqSub(m_nNackLast, seq) > kQosNackRangeSlackSeq;
}

bool CZQQos::NackConditionsHold(const T_QosSlot* e) {
  if (m_nNackInProgress != 0 || m_nWaitFactor == 0 || m_nNackEnabled.load(std::memory_order_relaxed) == 0) {
    return false;
  }
  if (IsNackUsable() != 1) return false;
  // The gap L + 1 .. e - 1 must hold at least one number.
  const uint16_t gap = SeqSub(SeqSub(e->seq, m_pQosT->lastSeq), 1);
  if (gap == 0 || gap >= 0x8000u) return false;
  return QosCannotRecover(e->pBuf) == 1;
}

int CZQQos::StartNack(const T_QosSlot* e, int32_t plusMs, uint32_t nowMs) {
  const uint16_t L = m_pQosT->lastSeq;
  const uint16_t first = SeqAdd(L, 1);
  const uint16_t last = SeqAdd(e->seq, -1);
  const uint16_t k = SeqSub(SeqSub(e->seq, L), 1);
  if (k >= kQosNackMaxPackets) {
    ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.nackTooMany, nowMs, "Too much packets:%d need retrans, nack not support!", k);
    return 0;
  }
  ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.nackStart, nowMs, "Lost seq [%d-%d], need retrans, start NACK!", first, last);
  NeedRemoteRetrans(first, last);
  m_nNackInProgress = 1;
  m_nRttSampled = 0;
  m_nNackStartMs = nowMs;
  m_nPlusTimeMs = plusMs;
  m_nWaitLineFlag = 1;
  m_nNackFirst = first;
  m_nNackLast = last;
  Bump(m_nRetransRequested, static_cast<uint32_t>(k));
  return 1;
}

void CZQQos::SampleRtt(uint32_t nowMs) {
  m_nRttSampled = 1;
  const int32_t signedD = static_cast<int32_t>(nowMs - m_nNackStartMs);
  if (signedD < 0) return;
  const uint32_t d = static_cast<uint32_t>(signedD);
  if (d < kQosRttSampleMinMs || d > kQosRttSampleMaxMs) return;
  if (m_nRttSamples == 0) {
    m_nRttEstimateMs = d;
  } else {
    m_nRttEstimateMs = (m_nRttEstimateMs * kRttKeepTenths + d * kRttTakeTenths) / 10;
  }
  m_nRttSamples += 1;
  if (d > m_nRttMaxMs) {
    LOGF_DEBUG("Nack Rtt Value update from:%d to:%d ms", static_cast<int>(m_nRttMaxMs), static_cast<int>(d));
    m_nRttMaxMs = d;
  }
}

// ---- Processing pass ---------------------------------------------------------

void CZQQos::MDQosProcess() {
  T_QosTable* t = m_pQosT;
  if (t == nullptr) {
    LOGF_ERROR("FATAL ERROR:m_pQosT is NULL at MDQosProcess!");
    return;
  }
  const uint32_t now = NowMs();
  int32_t waitMs = t->meanIntervalMs * m_nWaitFactor * 2;
  if (waitMs > kQosMaxWaitMs) waitMs = kQosMaxWaitMs;
  t->waitLimitSec = 0;
  t->waitLimitUsec = waitMs * kUsPerMs;

  const uint32_t requested = m_nRetransRequested.load(std::memory_order_relaxed);
  if (m_nNackInProgress == 0 && m_nNackEnabled.load(std::memory_order_relaxed) != 0 &&
      requested > kQosNackCutoffRequested) {
    const float ratio = static_cast<float>(m_nRetransRecv.load(std::memory_order_relaxed)) /
                        static_cast<float>(requested);
    if (ratio < kQosNackCutoffRatio) {
      LOGF_INFO("Nack success ratio:%f is too lower, Stop Local Nack Request!", static_cast<double>(ratio));
      m_nNackEnabled.store(0, std::memory_order_relaxed);
    }
  }

  for (;;) {
    const bool last = t->startPos == t->endPos;
    T_QosSlot* e = &t->slots[t->startPos];
    if (e->pBuf == nullptr) {
      if (last) return;
      t->startPos = static_cast<uint16_t>((t->startPos + 1) % kQosSlotCount);
      t->startSeq = SeqAdd(t->startSeq, 1);
      continue;
    }

    const uint16_t L = t->lastSeq;
    const uint32_t age = AgeMs(now, e->arrivalMs);
    int64_t limitUs = t->waitLimitUsec;
    const T_QosSlot& tail = t->slots[t->endPos];
    const bool far = m_nNackEnabled.load(std::memory_order_relaxed) == 0 && tail.pBuf != nullptr &&
                     ZQSeq_Before(SeqAdd(L, m_nWaitFactor + 1), tail.seq);

    if (m_nNackInProgress != 0 && e->seq == SeqAdd(m_nNackLast, 1)) {
      const uint32_t r = GetNackWaitRtt();
      limitUs = (static_cast<int64_t>(static_cast<float>(r) * m_fRttFactor) + m_nPlusTimeMs + r) * kUsPerMs;
      if (m_nWaitLineFlag != 0) {
        // Once per request the peer's gaps start: thinned with them.
        if (last) {
          ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.nackWait, now,
                          "RTT:%d  Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!",
                          static_cast<int>(r), static_cast<long>(limitUs), t->meanIntervalMs,
                          static_cast<long>(t->waitLimitUsec), m_nPlusTimeMs);
        } else {
          ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.nackWait, now,
                          "RTT:%d Nack Wait Time:%ld  packet interval:%d  lost Time:%ld  plus time:%d!",
                          static_cast<int>(r), static_cast<long>(limitUs), t->meanIntervalMs,
                          static_cast<long>(t->waitLimitUsec), m_nPlusTimeMs);
        }
        m_nWaitLineFlag = 0;
      }
    }

    const bool inOrder = e->seq == SeqAdd(L, 1);
    bool gapFree = false;
    if (!inOrder) gapFree = QosCheckPacket(e->pBuf) == 0;

    if (inOrder) {
      const uint16_t seq = e->seq;
      OutputHead(last);
      if (m_nNackInProgress != 0) {
        if (m_nRttSampled == 0) SampleRtt(now);
        if (PastNackRange(seq)) {
          ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.nackEnd, now, "End nack process, output seq:%d, [%d-%d]!", seq,
                          m_nNackFirst, m_nNackLast);
          m_nNackInProgress = 0;
        } else {
          ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.nackRecv, now, "Recv nack request seq:%d! [%d-%d]", seq, m_nNackFirst,
                          m_nNackLast);
          Bump(m_nRetransRecv);
        }
      }
      if (last) return;
      continue;
    }

    const bool timedOut = static_cast<int64_t>(age) * kUsPerMs >= limitUs;
    if (!gapFree && !timedOut && !far) {
      if (NackConditionsHold(e)) StartNack(e, 0, now);
      return;
    }

    if (m_nNackInProgress != 0 && PastNackRange(e->seq)) {
      const uint32_t r = GetNackWaitRtt();
      const int32_t sinceStart = static_cast<int32_t>(now - m_nNackStartMs);
      const int64_t holdMs = static_cast<int64_t>(static_cast<float>(r) * m_fRttFactor * m_fRttFactor) + r;
      if (sinceStart >= 0 && sinceStart < kMsPerSecond && sinceStart < holdMs) return;
    }

    if (!gapFree && !far && NackConditionsHold(e)) {
      if (StartNack(e, static_cast<int32_t>(limitUs / kUsPerMs), now) != 0) {
        if (last) return;
        continue;
      }
    }

    const uint16_t seq = e->seq;
    OutputHead(last);
    if (m_nNackInProgress != 0) {
      if (!PastNackRange(seq)) {
        if (m_nRttSampled == 0) SampleRtt(now);
        ZQ_LOGF_THINNED(LOG_DEBUG, &m_qosThin.nackRecv, now, "Recv nack request seq:%d! [%d-%d]", seq, m_nNackFirst,
                        m_nNackLast);
        Bump(m_nRetransRecv);
      } else {
        if (last) {
          ZQ_LOGF_THINNED(LOG_WARN, &m_qosThin.nackEnd, now, "End nack process, output seq:%d, [%d-%d], timeout:%d!",
                          seq, m_nNackFirst, m_nNackLast, timedOut ? 1 : 0);
        } else {
          ZQ_LOGF_THINNED(LOG_WARN, &m_qosThin.nackEnd, now,
                          "End nack process, output seq:%d, [%d-%d], timeout:%d! Rtt max:%d  avg:%d", seq, m_nNackFirst,
                          m_nNackLast, timedOut ? 1 : 0, static_cast<int>(m_nRttMaxMs),
                          static_cast<int>(m_nRttEstimateMs));
        }
        m_nNackInProgress = 0;
      }
    }
    if (last) return;
  }
}

// ---- Queries -----------------------------------------------------------------

bool CZQQos::IsStale(SeenMark& mark) {
  const uint64_t total = m_nRecvTotal.load(std::memory_order_relaxed);
  const uint32_t now = NowMs();
  if (total != mark.total.load(std::memory_order_relaxed)) {
    mark.total.store(total, std::memory_order_relaxed);
    mark.changedMs.store(now, std::memory_order_relaxed);
    return false;
  }
  return now - mark.changedMs.load(std::memory_order_relaxed) > kQosStaleMs;
}

float CZQQos::GetLossRatio() {
  return IsStale(m_lossSeen) ? 1.0f : m_fLossRatio.load(std::memory_order_relaxed);
}

float CZQQos::GetBitrate() {
  return IsStale(m_bitrateSeen) ? 0.0f : m_fBitrateKbps.load(std::memory_order_relaxed);
}

void CZQQos::SetNackEnable(int value) { m_nNackEnabled.store(value, std::memory_order_relaxed); }

int CZQQos::GetNackEnable() const { return m_nNackEnabled.load(std::memory_order_relaxed); }

float CZQQos::GetNackSuccessRatio() const {
  const uint32_t requested = m_nRetransRequested.load(std::memory_order_relaxed);
  if (requested == 0) return 0.0f;
  return static_cast<float>(m_nRetransRecv.load(std::memory_order_relaxed)) / static_cast<float>(requested);
}

int CZQQos::GetStatistics(uint64_t* pReceived, uint64_t* pTotal) const {
  const uint64_t received = m_nRecvTotal.load(std::memory_order_relaxed);
  const uint64_t lost = m_nLostTotal.load(std::memory_order_relaxed);
  if (pReceived != nullptr) *pReceived = received;
  if (pTotal != nullptr) *pTotal = (received == 0 && lost == 0) ? 1 : received + lost;
  return 1;
}

int CZQQos::GetPeriodStatistics(uint16_t* pLost, uint16_t* pExpected, uint16_t* pLate) const {
  if (pLost != nullptr) *pLost = m_nLostInPeriod.load(std::memory_order_relaxed);
  if (pExpected != nullptr) *pExpected = m_nExpectedLastPeriod.load(std::memory_order_relaxed);
  if (pLate != nullptr) *pLate = m_nLateLastPeriod.load(std::memory_order_relaxed);
  return 1;
}

uint16_t CZQQos::GetQosPeriod() const { return m_nPeriodMs; }

void CZQQos::ClearWaitFactor() { m_nWaitFactor = 0; }

// ---- Time pairs --------------------------------------------------------------

T_TimePair GetTimevalNow() { return TickToTimePair(ZQ_GetTickMs()); }

int TimevalIsZero(const T_TimePair* tv) { return (tv->sec == 0 && tv->usec == 0) ? 1 : 0; }

// A pair stands for sec * 1000000 + usec microseconds. Pairs made from a
// tick keep both parts in one sign with |usec| below a second, but a peer's
// report may carry any two words; as 64-bit microsecond counts every pair
// compares by the time it stands for and no difference overflows.
namespace {

int64_t PairMicroseconds(const T_TimePair* tv) {
  return static_cast<int64_t>(tv->sec) * kUsPerSecond + tv->usec;
}

}  // namespace

int TimevalCompare(const T_TimePair* a, const T_TimePair* b) {
  return PairMicroseconds(a) <= PairMicroseconds(b) ? 1 : 0;
}

// The difference comes out with microseconds in 0..999999. One whose seconds
// do not fit 32 bits is no sample: the caller keeps `b` as it was.
int TimevalSubtract(const T_TimePair* a, T_TimePair* b) {
  const int64_t diff = PairMicroseconds(b) - PairMicroseconds(a);
  if (diff < 0) return 0;
  const int64_t sec = diff / kUsPerSecond;
  if (sec > INT32_MAX) return 0;
  b->sec = static_cast<int32_t>(sec);
  b->usec = static_cast<int32_t>(diff % kUsPerSecond);
  return 1;
}
