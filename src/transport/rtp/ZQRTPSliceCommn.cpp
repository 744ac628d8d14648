// Sliced RTP channel.
//
// Beyond the obvious:
// - A block head is read only after NetBlockHead_Check: the datagram must
//   hold the head and the size it announces, and a quality report must be
//   exactly 28 bytes. Anything else is dropped, logged and counted, so no
//   byte is ever read from what a pool buffer held before.
// - The round-trip time is computed from ticks: each time pair of a report
//   is turned back into the tick it came from and the differences are taken
//   in unsigned 32-bit arithmetic, so a clock that passes 2^31 ms (when the
//   pair's seconds turn negative) or wraps keeps giving the true value. A
//   difference that reads negative as a signed value leaves the RTT as it
//   was. The RTT crosses threads as one 64-bit atomic.
// - The report body is written by the report thread (fields 0-2) and the
//   receive thread (fields 3-6) under a short lock of its own, so a report
//   never goes out with half-written time pairs.
// - The smoother's divisor of 0 means no pacing rather than a division by 0.
#include "transport/rtp/ZQRTPSliceCommn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ZQByteOrder.h"
#include "base/zqlog/ZQLog.h"

namespace {

constexpr uint8_t kAutoLowLossMax = 15;   // loss up to this: 30 %
constexpr uint8_t kAutoMidLossMax = 25;   // up to this: 40 %
constexpr uint32_t kAutoHighLossMax = 99; // up to this: 50 %; beyond: unchanged
constexpr uint8_t kAutoLowRedundancy = 30;
constexpr uint8_t kAutoMidRedundancy = 40;
constexpr uint8_t kAutoHighRedundancy = 50;
constexpr int kRedundancyMaxFall = 10;

// The seconds are widened to 64 bits so sec * 1000 cannot overflow, and the final cast keeps only
// the low 32 bits. A tick turned into a pair and back therefore comes out the same modulo 2^32,
// even when the pair's seconds read negative.
uint32_t PairToTick(T_TimePair p) {
  const int64_t t = static_cast<int64_t>(p.sec) * 1000 + p.usec / 1000;
  return static_cast<uint32_t>(t);
}

// The report fields travel as unsigned words; they are reinterpreted bit for bit as the signed
// pair that PairToTick expects.
T_TimePair PairOf(uint32_t sec, uint32_t usec) {
  return T_TimePair{static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
}

// A difference from 0 up to 2^31 - 1 counts as non-negative. A larger one means the later tick
// came first.
bool NonNegative(uint32_t diff) { return static_cast<int32_t>(diff) >= 0; }

}  // namespace

uint8_t SliceCommn_NextRedundancy(uint32_t loss, int autoFec, uint8_t current, uint8_t fixed, uint8_t offset) {
  int chosen;
  // The automatic bands are inclusive. Loss 15 gives 30, 16 through 25 gives 40, 26 through 99
  // gives 50, and anything above 99 keeps the current value.
  if (autoFec) {
    if (loss <= kAutoLowLossMax) {
      chosen = kAutoLowRedundancy;
    } else if (loss <= kAutoMidLossMax) {
      chosen = kAutoMidRedundancy;
    } else if (loss <= kAutoHighLossMax) {
      chosen = kAutoHighRedundancy;
    } else {
      chosen = current;
    }
  } else {
    chosen = fixed;
  }
  // The offset is added in int before the clamp, so an offset of 255 still ends at
  // kFecMaxRedundancyPercent.
  chosen += offset;
  if (chosen > kFecMaxRedundancyPercent) chosen = kFecMaxRedundancyPercent;
  // Only falls are limited, and only from a current value above 10. With current 50 and chosen 30,
  // the result is 40. With current 50 and chosen 70, it rises to 70 at once.
  if (chosen != current && current > kRedundancyMaxFall && chosen < current - kRedundancyMaxFall) {
    chosen = current - kRedundancyMaxFall;
  }
  return static_cast<uint8_t>(chosen);
}

uint32_t SliceCommn_SmootherStep(uint32_t count, uint32_t intervalMs, uint32_t overrunMs) {
  // An interval of 5 ms or less leaves no room for a second step, so no pacing is done.
  if (intervalMs <= kSmootherStepMs) return 0;
  // Unsigned: when overrun + 5 exceeds the interval, the divisor wraps to a huge value and the
  // step rounds to 1 or 0, which the last check turns into no pacing.
  const uint32_t divisor = intervalMs - overrunMs - kSmootherStepMs;
  if (divisor == 0) return 0;
  // Ceiling division in 64 bits, since count * 5 + divisor can pass 2^32. With count 60 and
  // interval 40: divisor 35, step (300 + 34) / 35 = 9 slices per 5-ms step. With count 10 the step
  // is 2, which means no pacing.
  const uint64_t step = (static_cast<uint64_t>(count) * kSmootherStepMs + divisor - 1) / divisor;
  return step <= kSmootherMinStep ? 0 : static_cast<uint32_t>(step);
}

int SliceCommn_RttFromPairs(T_TimePair now, T_TimePair peerSend, T_TimePair send, T_TimePair peerRecv,
                            uint32_t* pRttMs) {
  // Our clock: the time from sending our report, echoed back as peerSend, to this receipt.
  // Example: sent at 1000 and now 1100 gives 100.
  const uint32_t total = PairToTick(now) - PairToTick(peerSend);
  if (!NonNegative(total)) return 0;
  // The peer's clock: how long the peer held our report before sending its own. Received at 5020
  // and sent at 5050 gives 30, so the RTT is 100 - 30 = 70.
  const uint32_t held = PairToTick(send) - PairToTick(peerRecv);
  if (!NonNegative(held)) return 0;
  // A hold longer than the total makes this wrap, and the check refuses it.
  const uint32_t rtt = total - held;
  if (!NonNegative(rtt)) return 0;
  *pRttMs = rtt;
  return 1;
}

// ---- Construction ----------------------------------------------------------------

CZQRTPSliceCommn::CZQRTPSliceCommn(uint32_t saveRingSize, int payloadType, const char* name)
    : CZQRTPBase(payloadType, saveRingSize, name),
      m_pSmoother(nullptr),
      m_nDataPayloadType(payloadType),
      m_szSliceName{},
      m_bAutoFec(0),
      m_nRedundancy(kSliceDefaultRedundancy),
      m_nFixedRedundancy(kSliceDefaultRedundancy),
      m_nRedundancyOffset(0),
      m_nPeerLoss(kSlicePeerLossUnknown),
      m_bReportHeard(0),
      m_report{},
      m_nRtt(0),
      m_bSliced(0),
      m_nFrameCount(0),
      m_bFirstSlice(1),
      m_nLastFrame(0),
      m_nLastCount(0),
      m_nLastIndex(0),
      m_nCollected(0),
      m_bSliceLost(0),
      m_bFrameLost(0),
      m_bFrameComplete(0),
      m_bNewFrame(0),
      m_pFrameDecStreamBuf(nullptr),
      m_nFrameIntervalMs(0),
      m_nPaceStep(0),
      m_nFrameStartMs(0),
      m_bPaceAllowed(1),
      m_nOverrunMs(0),
      m_pfnIdrRequest(nullptr),
      m_pIdrUser(nullptr),
      m_pfnUnrecoverable(nullptr),
      m_pUnrecoverableUser(nullptr),
      m_pReportLock(nullptr),
      m_nRejectedBlocks(0) {
  // A name that does not fit is cut to the buffer, and a null name gets the default.
  std::snprintf(m_szSliceName, sizeof m_szSliceName, "%s", name != nullptr ? name : "DefaultName");
  // The report lock exists before Create, because GetReportBody and Create both take it.
  m_pReportLock = ZQ_CreateMutex();
  m_smootherEvent.SetName("SmootherEvent");
  // The event is created once here; Create only resets it, and Destroy posts it.
  m_smootherEvent.Create();
}

CZQRTPSliceCommn::~CZQRTPSliceCommn() {
  // The smoother sends through the core: it stops before the core goes.
  delete m_pSmoother;
  m_pSmoother = nullptr;
  {
    // The create lock is taken before the send lock, so Release cannot run while a Create or a
    // send is inside the core.
    CZQMutex create(m_pCreateLock);
    CZQMutex send(m_pSendLock);
    Release();
  }
  // Freed only after the core is released, because reassembly writes into this buffer.
  free(m_pFrameDecStreamBuf);
  m_pFrameDecStreamBuf = nullptr;
  m_smootherEvent.Close();
  ZQ_DestroyMutex(m_pReportLock);
  m_pReportLock = nullptr;
}

// ---- Life cycle --------------------------------------------------------------------

int CZQRTPSliceCommn::Create(int sliced, CZQCommReciveProcess* pSink,
                             CZQNeedRemoteRetransRequestBase* pRequester, RtpSendCallback pfnSend,
                             void* pSendUser) {
  // The readings go back to their starting values, so a re-created channel reports no peer loss
  // and no RTT left from the last session.
  m_bAutoFec.store(0);
  m_nRedundancyOffset.store(0);
  m_nPeerLoss.store(kSlicePeerLossUnknown);
  m_bReportHeard.store(0);
  {
    // Cleared under the lock because the report thread may be copying the body at this moment. The
    // zeroed time pairs also keep ProcessReport from computing an RTT before both sides have
    // echoed.
    CZQMutex report(m_pReportLock);
    m_report = T_QosReport{};
  }
  m_nRtt.store(0);
  m_bSliced = sliced;
  m_nFrameCount.store(0);
  m_bFirstSlice = 1;
  m_nLastFrame = 0;
  m_nLastCount = 0;
  m_nLastIndex = 0;
  m_nCollected = 0;
  m_bSliceLost = m_bFrameLost = m_bFrameComplete = m_bNewFrame = 0;
  if (sliced) {
    // The reassembly buffer is kept across Create and Destroy pairs and allocated only when
    // missing.
    if (m_pFrameDecStreamBuf == nullptr) {
      m_pFrameDecStreamBuf = static_cast<uint8_t*>(calloc(1, kSliceFrameBufBytes));
    }
    if (m_pFrameDecStreamBuf == nullptr) {
      LOGF_ERROR("m_pFrameDecStreamBuf calloc failed");
      // A failed allocation returns before the core exists, so nothing is left to undo.
      return 0;
    }
    m_nPaceStep = 0;
    m_nOverrunMs = 0;
    m_bPaceAllowed = 1;
    m_nFrameStartMs = 0;
    m_smootherEvent.Reset();
    // The worker calls SmootherSendProc with this channel as its user pointer, once for each
    // posted slice.
    if (m_pSmoother == nullptr) m_pSmoother = new CZQThreadProcessData2(&CZQRTPSliceCommn::SmootherSendProc, this);
  }
  // When the core fails, the smoother and the buffer are dropped, so a failed Create leaves no
  // sliced parts behind.
  if (CZQRTPBase::Create(pSink, pRequester, pfnSend, pSendUser) == 1) return 1;
  delete m_pSmoother;
  m_pSmoother = nullptr;
  free(m_pFrameDecStreamBuf);
  m_pFrameDecStreamBuf = nullptr;
  return 0;
}

int CZQRTPSliceCommn::Create(CZQCommReciveProcess* pSink, CZQNeedRemoteRetransRequestBase* pRequester,
                             RtpSendCallback pfnSend, void* pSendUser) {
  // The base's Create always yields a channel without slicing.
  return Create(0, pSink, pRequester, pfnSend, pSendUser);
}

void CZQRTPSliceCommn::Destroy() {
  // Posting wakes a smoother that is waiting between steps, so the delete does not sit out the
  // wait.
  m_smootherEvent.Post();
  // The smoother sends through the core, so it is stopped before the core is destroyed.
  delete m_pSmoother;
  m_pSmoother = nullptr;
  CZQRTPBase::Destroy();
  free(m_pFrameDecStreamBuf);
  m_pFrameDecStreamBuf = nullptr;
}

// ---- Settings ----------------------------------------------------------------------------

int CZQRTPSliceCommn::SetFecRedundancy(int percent) {
  // Values outside the range change nothing: not the current value, the fixed value, or the
  // encoder's.
  if (percent < kFecMinRedundancyPercent || percent > kFecMaxRedundancyPercent) {
    LOGF_ERROR("SetFecRedundancy failed with invalid param:%d", percent);
    return 0;
  }
  const uint8_t v = static_cast<uint8_t>(percent);
  m_nRedundancy.store(v);
  // The fixed value is what SliceCommn_NextRedundancy returns when automatic FEC is off, so later
  // reports keep this setting.
  m_nFixedRedundancy.store(v);
  FecEncode_SetParam(&v, this, kFecParamRedundancy);
  return 1;
}

int CZQRTPSliceCommn::SetFecGroupSize(int size) {
  if (size < kFecMinGroupSize || size > MAX_GROUP_SIZE) {
    LOGF_ERROR("SetFecGroupSize failed with invalid param:%d", size);
    return 0;
  }
  const uint8_t v = static_cast<uint8_t>(size);
  FecEncode_SetParam(&v, this, kFecParamGroupSize);
  return 1;
}

void CZQRTPSliceCommn::EnableAutoFec() { m_bAutoFec.store(1); }

int CZQRTPSliceCommn::SetRedundancyOffset(uint8_t percent) {
  // Any value is taken; SliceCommn_NextRedundancy clamps the sum at 100 when the next report
  // arrives.
  m_nRedundancyOffset.store(percent, std::memory_order_relaxed);
  return 1;
}

uint32_t CZQRTPSliceCommn::GetRttMs() const {
  const uint64_t v = m_nRtt.load(std::memory_order_relaxed);
  // The atomic holds seconds in its high word and microseconds in its low one. 1234 ms is stored
  // as 1 and 234000 and read back as 1000 + 234.
  const uint32_t sec = static_cast<uint32_t>(v >> 32);
  const uint32_t usec = static_cast<uint32_t>(v);
  return sec * 1000u + usec / 1000u;
}

void CZQRTPSliceCommn::SetFrameRateForSmoother(int rate) {
  if (rate <= 0) {
    LOGF_ERROR("SetFrameRateForSmoother with invalid framerate:%d!", rate);
    return;
  }
  // Integer division: rate 30 gives 33 ms. Any rate above 200 gives 5 or less, which turns pacing
  // off in SmootherSend.
  m_nFrameIntervalMs.store(static_cast<uint32_t>(1000 / rate));
  LOGF_INFO("SetFrameRateForSmoother with framerate:%d!", rate);
}

void CZQRTPSliceCommn::SetIdrRequestCallback(ZQChannelNotifyFn fn, void* pUser) {
  m_pfnIdrRequest = fn;
  m_pIdrUser = pUser;
}

void CZQRTPSliceCommn::SetUnrecoverableCallback(ZQChannelNotifyFn fn, void* pUser) {
  m_pfnUnrecoverable = fn;
  m_pUnrecoverableUser = pUser;
}

void CZQRTPSliceCommn::OnRemoteIdrRequest() {
  if (m_pfnIdrRequest != nullptr) m_pfnIdrRequest(m_pIdrUser);
}

void CZQRTPSliceCommn::OnFecUnrecoverable() {
  if (m_pfnUnrecoverable != nullptr) m_pfnUnrecoverable(m_pUnrecoverableUser);
}

T_QosReport CZQRTPSliceCommn::GetReportBody() {
  CZQMutex report(m_pReportLock);
  return m_report;
}

// ---- Sending ------------------------------------------------------------------------------

// runs on the sending threads
int CZQRTPSliceCommn::SendData(int nLen, const uint8_t* pData, uint32_t nPieces, uint32_t nIndex) {
  // A zero-length block may come with a null pointer.
  if (nLen < 0 || (nLen > 0 && pData == nullptr)) return 0;
  if (!m_bSliced) {
    // Without slicing, one block must fit one receive block of the peer.
    if (nLen > RECIVE_BLOCK_SIZE) {
      LOGF_ERROR("Send Size:%d large than RECIVE_BLOCK_SIZE!!!!!!!!!!!!!!!!!!", nLen);
      return 0;
    }
    uint8_t head[kNetBlockHeadBytes];
    const T_NetBlockHead h{0, kNetBlockMagicData, static_cast<uint32_t>(nLen), NetBlock_DrawNonce()};
    NetBlockHead_Write(head, &h);
    // The CRC is packed into the head, so it covers the head just written with its fresh nonce.
    if (ZQRC_Pack_Netblock_CRC(head) != 1) {
      LOGF_ERROR("ZQRC_Pack_Netblock_CRC failed!!!!!!!!!!");
      return 0;
    }
    // The head and the data are passed as separate parts, so the data is not copied here. Only the
    // core's 1 counts as success.
    return SendPacketParts(head, kNetBlockHeadBytes, pData, nLen, 0, m_nDataPayloadType, nPieces, nIndex) == 1
               ? 1
               : 0;
  }
  // fetch_add gives every sending thread its own frame number, starting at 1. SmootherSend
  // measures its lag against this counter.
  const uint32_t frame = m_nFrameCount.fetch_add(1) + 1;
  // Ceiling division: 2500 bytes make 3 slices of 1000, 1000 and 500 bytes. A zero-length block
  // makes none, yet it still uses up a frame number and returns 1.
  const uint32_t count = static_cast<uint32_t>((nLen + kSliceBytes - 1) / kSliceBytes);
  uint8_t slice[kNetSliceHeadBytes + kSliceBytes];
  for (uint32_t i = 0; i < count; ++i) {
    const int off = static_cast<int>(i) * kSliceBytes;
    const int size = nLen - off < kSliceBytes ? nLen - off : kSliceBytes;
    const T_NetSliceHead h{0, kNetBlockMagicData, static_cast<uint32_t>(size), frame, count, i,
                           NetBlock_DrawNonce()};
    NetSliceHead_Write(slice, &h);
    ZQRC_Pack_Netblock_CRC_Fua(slice);
    if (m_pSmoother != nullptr) {
      // For the smoother, the head and the payload are joined into one buffer in the slice layout
      // that SmootherSend reads back.
      memcpy(slice + kNetSliceHeadBytes, pData + off, static_cast<size_t>(size));
      m_pSmoother->PostData(kNetSliceHeadBytes + size, slice);
    } else {
      SendPacketParts(slice, kNetSliceHeadBytes, pData + off, size, 0, m_nDataPayloadType, count, i);
    }
  }
  // Sliced sends report 1 whatever the core did with each slice.
  return 1;
}

// runs on the report thread
int CZQRTPSliceCommn::SendReport() {
  // The loss is read before the lock, so the report lock is never held while another is taken.
  const float loss = GetLossRatio();
  const T_TimePair now = TickToTimePair(TickMs());
  T_QosReport r;
  {
    CZQMutex report(m_pReportLock);
    // Truncated: a ratio of 0.257 is sent as 25.
    m_report.lossPercent = static_cast<uint32_t>(static_cast<double>(loss) * 100.0);
    m_report.sendSec = static_cast<uint32_t>(now.sec);
    m_report.sendUsec = static_cast<uint32_t>(now.usec);
    // The body is copied out under the lock. Fields 3 to 6, written by ProcessReport on the
    // receive thread, go out together with this send time.
    r = m_report;
  }
  uint8_t body[kQosReportBytes];
  QosReport_Write(body, &r);
  uint8_t head[kNetSliceHeadBytes];
  int headLen;
  // The head follows the channel's mode, so the peer's matching check accepts it. A report's
  // frame, count and index are 0.
  if (m_bSliced) {
    const T_NetSliceHead h{0, kNetBlockMagicQos, kQosReportBytes, 0, 0, 0, NetBlock_DrawNonce()};
    NetSliceHead_Write(head, &h);
    ZQRC_Pack_Netblock_CRC_Fua(head);
    headLen = kNetSliceHeadBytes;
  } else {
    const T_NetBlockHead h{0, kNetBlockMagicQos, kQosReportBytes, NetBlock_DrawNonce()};
    NetBlockHead_Write(head, &h);
    ZQRC_Pack_Netblock_CRC(head);
    headLen = kNetBlockHeadBytes;
  }
  // Flag 1 and the report payload type, which IsReportDatagram looks for on receipt.
  return SendPacketParts(head, headLen, body, kQosReportBytes, 1, kRtpPtQosReport, 0, 0);
}

int CZQRTPSliceCommn::SmootherSendProc(int32_t nLen, unsigned char* pData, void* pUser) {
  // The worker's return value carries nothing; every slice is handled the same way.
  static_cast<CZQRTPSliceCommn*>(pUser)->SmootherSend(pData, nLen);
  return 0;
}

// runs on the smoother worker
void CZQRTPSliceCommn::SmootherSend(const uint8_t* pData, int nLen) {
  // A slice shorter than its head is dropped unread.
  if (pData == nullptr || nLen < kNetSliceHeadBytes) return;
  T_NetSliceHead h;
  NetSliceHead_Read(pData, &h);
  const uint32_t interval = m_nFrameIntervalMs.load(std::memory_order_relaxed);
  if (interval <= kSmootherStepMs || !m_bPaceAllowed) {
    m_nPaceStep = 0;
  } else if (h.sliceIndex == 0) {
    m_nFrameStartMs = TickMs();
    m_nPaceStep = SliceCommn_SmootherStep(h.sliceCount, interval, m_nOverrunMs);
  }
  SendPacket(nLen, pData, 1, m_nDataPayloadType, h.sliceCount, h.sliceIndex);
  const uint32_t next = h.sliceIndex + 1;
  // After every step's worth of slices, except after the last slice, the worker waits for the next
  // 5-ms mark. With step 9 and start 1000, the wait after slice 8 lasts until 1005.
  if (m_nPaceStep != 0 && next % m_nPaceStep == 0 && next < h.sliceCount) {
    const uint32_t due = m_nFrameStartMs + next / m_nPaceStep * kSmootherStepMs;
    // Unsigned: when the mark has already passed, left reads negative and nothing waits.
    const uint32_t left = due - TickMs();
    if (NonNegative(left) && left > 0) {
      // Each wait is capped at 4 ms, and a Post from Destroy ends it early.
      m_smootherEvent.WaitTime(left < kSmootherMaxWaitMs ? left : kSmootherMaxWaitMs);
    }
  }
  if (next == h.sliceCount && interval > kSmootherStepMs) {
    const uint32_t elapsed = TickMs() - m_nFrameStartMs;
    // The time beyond the interval shrinks the next frame's divisor, so that frame is sent in
    // fewer, larger steps.
    m_nOverrunMs = (m_nPaceStep != 0 && elapsed > interval) ? elapsed - interval : 0;
    // The number of frames handed to the smoother after this one. A lag above 2 turns pacing off
    // until a frame ends with a lag of 2 or less.
    const uint32_t lag = m_nFrameCount.load(std::memory_order_relaxed) - h.frameCount;
    m_bPaceAllowed = lag <= kSmootherMaxLag ? 1 : 0;
    if (lag > kSmootherWarnLag) LOGF_WARN("Send speed is lower than request! speed up(%d)!", static_cast<int>(lag));
  }
}

// ---- Receiving ----------------------------------------------------------------------------

// runs on the receive thread under the owner's input lock
int CZQRTPSliceCommn::OnRecvData(int nLen, const uint8_t* pData) {
  if (m_bSliced) return RecvSliced(nLen, pData);
  T_NetBlockHead h{};
  // The head is read only through this check, so every field used below has been checked against
  // nLen.
  const int rc = NetBlockHead_Check(pData, nLen, &h);
  if (rc != kNetBlockOk) {
    m_nRejectedBlocks.fetch_add(1, std::memory_order_relaxed);
    uint32_t leftOut = 0;
    if (ZQLogThin_Take(&m_sliceThin.invalidBlock, TickMs(), &leftOut)) {
      // The CRC check runs only when a line is logged, so it adds cost only for logged blocks.
      if (rc == kNetBlockErrCrc) ZQRC_Check_Netblock_CRC(pData);
      // A short datagram has no trustworthy size, so its own length is logged instead.
      const int len = rc == kNetBlockErrShort ? nLen : static_cast<int>(h.size);
      if (leftOut == 0) {
        LOGF_ERROR("Recv invalid packet!, Len:%d", len);
      } else {
        LOGF_ERROR("Recv invalid packet!, Len:%d [%u like it left out]", len, leftOut);
      }
    }
    return 0;
  }
  if (h.magic == kNetBlockMagicData) {
    // Only the announced size after the head goes to the core, not any bytes beyond it.
    return CZQRTPBase::OnRecvData(static_cast<int>(h.size), pData + kNetBlockHeadBytes);
  }
  if (h.magic == kNetBlockMagicQos) {
    T_QosReport r;
    QosReport_Read(pData + kNetBlockHeadBytes, &r);
    ProcessReport(r);
    MarkInputAccepted(kRtpInputReport);
    return 1;
  }
  m_nRejectedBlocks.fetch_add(1, std::memory_order_relaxed);
  ZQ_LOGF_THINNED(LOG_ERROR, &m_sliceThin.invalidType, TickMs(),
                  "Recv Type invalid:%d, Our System donot support this type!!", static_cast<int32_t>(h.magic));
  return 0;
}

int CZQRTPSliceCommn::IsReportDatagram(const uint8_t* pData, int nLen) const {
  T_RtpHeaderShape shape{};
  if (pData == nullptr || MDrtpMeasureHeader(pData, nLen, &shape) != 0) return 0;
  // The low 7 bits are the payload type, and the marker bit is masked off.
  if ((pData[1] & 0x7F) != kRtpPtQosReport) return 0;
  const uint8_t* block = pData + shape.headerLen;
  const int blockLen = nLen - shape.headerLen;
  // The head is checked against the channel's current mode, the same way receipt would check it.
  if (m_bSliced.load()) {
    T_NetSliceHead h{};
    return NetSliceHead_Check(block, blockLen, &h) == kNetBlockOk && h.magic == kNetBlockMagicQos ? 1 : 0;
  }
  T_NetBlockHead h{};
  return NetBlockHead_Check(block, blockLen, &h) == kNetBlockOk && h.magic == kNetBlockMagicQos ? 1 : 0;
}

void CZQRTPSliceCommn::ProcessReport(const T_QosReport& r) {
  // Stored as received; the unknown value 100 stays until the first report arrives.
  m_nPeerLoss.store(static_cast<int32_t>(r.lossPercent), std::memory_order_relaxed);
  const uint8_t current = m_nRedundancy.load();
  const uint8_t next = SliceCommn_NextRedundancy(r.lossPercent, m_bAutoFec.load(), current,
                                                 m_nFixedRedundancy.load(), m_nRedundancyOffset.load());
  // The encoder is updated and the change logged only when the value changes.
  if (next != current) {
    ZQ_LOGF_THINNED(LOG_INFO, &m_sliceThin.redundancy, TickMs(),
                    "Remote Lost packet ratio: %d, Change Redundancy from %d to %d!",
                    static_cast<int32_t>(r.lossPercent), current, next);
    m_nRedundancy.store(next);
    FecEncode_SetParam(&next, this, kFecParamRedundancy);
  }
  const T_TimePair now = TickToTimePair(TickMs());
  {
    CZQMutex report(m_pReportLock);
    // Our receipt time and the peer's send time are echoed in our next report, so the peer can
    // take its own RTT.
    m_report.peerRecvSec = static_cast<uint32_t>(now.sec);
    m_report.peerRecvUsec = static_cast<uint32_t>(now.usec);
    m_report.peerSendSec = r.sendSec;
    m_report.peerSendUsec = r.sendUsec;
  }
  // Each pair must be filled in. A pair of zeros means one side has not yet heard from the other
  // since its Create.
  if ((r.peerRecvSec != 0 || r.peerRecvUsec != 0) && (r.sendSec != 0 || r.sendUsec != 0) &&
      (r.peerSendSec != 0 || r.peerSendUsec != 0)) {
    uint32_t rttMs = 0;
    if (SliceCommn_RttFromPairs(now, PairOf(r.peerSendSec, r.peerSendUsec), PairOf(r.sendSec, r.sendUsec),
                                PairOf(r.peerRecvSec, r.peerRecvUsec), &rttMs)) {
      const uint64_t sec = rttMs / 1000u;
      const uint64_t usec = (rttMs % 1000u) * 1000u;
      // A failed measurement leaves the previous RTT in place.
      m_nRtt.store(sec << 32 | usec, std::memory_order_relaxed);
    }
  }
  m_bReportHeard.store(1, std::memory_order_relaxed);
}

int CZQRTPSliceCommn::DeliverFrame() {
  int result = 0;
  // An empty buffer is not delivered, and the result is then 0.
  if (m_nCollected > 0) result = CZQRTPBase::OnRecvData(m_nCollected, m_pFrameDecStreamBuf);
  m_nCollected = 0;
  // From here on, only a slice with index 0 starts the next frame.
  m_bFirstSlice = 1;
  m_bSliceLost = 0;
  m_bFrameLost = 0;
  m_bFrameComplete = 0;
  return result;
}

int CZQRTPSliceCommn::RecvSliced(int nLen, const uint8_t* pData) {
  T_NetSliceHead h{};
  const int rc = NetSliceHead_Check(pData, nLen, &h);
  if (rc != kNetBlockOk) {
    m_nRejectedBlocks.fetch_add(1, std::memory_order_relaxed);
    uint32_t leftOut = 0;
    if (ZQLogThin_Take(&m_sliceThin.invalidBlock, TickMs(), &leftOut)) {
      if (rc == kNetBlockErrCrc) ZQRC_Check_Netblock_CRC_Fua(pData);
      const int len = rc == kNetBlockErrShort ? nLen : static_cast<int>(h.size);
      if (leftOut == 0) {
        LOGF_ERROR("Recv invalid packet!, Len:%d", len);
      } else {
        LOGF_ERROR("Recv invalid packet!, Len:%d [%u like it left out]", len, leftOut);
      }
    }
    return 0;
  }
  if (h.magic == kNetBlockMagicQos) {
    T_QosReport r;
    QosReport_Read(pData + kNetSliceHeadBytes, &r);
    ProcessReport(r);
    MarkInputAccepted(kRtpInputReport);
    return 1;
  }
  if (h.magic != kNetBlockMagicData) {
    m_nRejectedBlocks.fetch_add(1, std::memory_order_relaxed);
    ZQ_LOGF_THINNED(LOG_ERROR, &m_sliceThin.invalidType, TickMs(),
                    "Recv Type invalid:%d, Our System donot support this type!!", static_cast<int32_t>(h.magic));
    return 0;
  }
  if (m_pFrameDecStreamBuf == nullptr) {
    LOGF_ERROR("Fua mode but memory needed is not malloc!!");
    return 0;
  }
  bool lossLogged = false;
  // Example: frame 7 is held at slice 2 of 5 when a slice of frame 8 arrives. Frame 7's three
  // slices are delivered, then frame 8 is handled below as a first slice.
  if (!m_bFirstSlice && h.frameCount != m_nLastFrame) {
    // A slice of another frame: the current one goes out as it stands.
    ZQ_LOGF_THINNED(LOG_DEBUG, &m_sliceThin.sliceLost, TickMs(),
                    "packet lost, last packet:%d %d %d, curr packet:%d %d %d", m_nLastFrame, m_nLastCount, m_nLastIndex,
                    h.frameCount, h.sliceCount, h.sliceIndex);
    lossLogged = true;
    m_bFrameLost = 1;
    DeliverFrame();
    m_bNewFrame = 1;
  }
  if (m_bFirstSlice) {
    // After a cut-short frame, slices of the new frame are dropped until a frame's slice 0
    // arrives.
    if (h.sliceIndex != 0) return 0;  // nothing is taken before a frame's first slice
    if (h.sliceCount == 0 || h.size > static_cast<uint32_t>(kSliceFrameBufBytes)) {
      ZQ_LOGF_THINNED(LOG_ERROR, &m_sliceThin.invalidSlice, TickMs(),
                      "packet invalid, last packet:%d %d %d, curr packet:%d %d %d", m_nLastFrame, m_nLastCount,
                      m_nLastIndex, h.frameCount, h.sliceCount, h.sliceIndex);
      return 0;
    }
    // A frame that follows a taken one but not as the next: whole frames
    // were skipped (one line per gap, also when the last frame was cut short).
    if (!lossLogged && m_nLastCount != 0 && h.frameCount != m_nLastFrame + 1) {
      ZQ_LOGF_THINNED(LOG_DEBUG, &m_sliceThin.sliceLost, TickMs(),
                      "packet lost, last packet:%d %d %d, curr packet:%d %d %d", m_nLastFrame, m_nLastCount,
                      m_nLastIndex, h.frameCount, h.sliceCount, h.sliceIndex);
      m_bFrameLost = 1;
    }
    m_bFirstSlice = 0;
    m_nLastFrame = h.frameCount;
    m_nLastCount = h.sliceCount;
    m_nCollected = 0;
  } else {
    // Within a frame the count must not change and the index must rise and stay inside the count.
    // Duplicates and reordered slices fail here. The sum is taken in 64 bits so it cannot wrap
    // before the buffer check.
    if (h.sliceCount != m_nLastCount || h.sliceIndex <= m_nLastIndex || h.sliceIndex >= h.sliceCount ||
        static_cast<int64_t>(m_nCollected) + h.size > kSliceFrameBufBytes) {
      ZQ_LOGF_THINNED(LOG_ERROR, &m_sliceThin.invalidSlice, TickMs(),
                      "packet invalid, last packet:%d %d %d, curr packet:%d %d %d", m_nLastFrame, m_nLastCount,
                      m_nLastIndex, h.frameCount, h.sliceCount, h.sliceIndex);
      return 0;
    }
    // A skipped index is still taken: the data is appended and the frame is marked as not
    // complete.
    if (h.sliceIndex != m_nLastIndex + 1) {
      ZQ_LOGF_THINNED(LOG_DEBUG, &m_sliceThin.sliceLost, TickMs(),
                      "packet lost, last packet:%d %d %d, curr packet:%d %d %d", m_nLastFrame, m_nLastCount,
                      m_nLastIndex, h.frameCount, h.sliceCount, h.sliceIndex);
      m_bSliceLost = 1;
    }
  }
  // The buffer bound was checked on both paths, so this copy stays inside kSliceFrameBufBytes.
  memcpy(m_pFrameDecStreamBuf + m_nCollected, pData + kNetSliceHeadBytes, h.size);
  m_nCollected += static_cast<int32_t>(h.size);
  m_nLastIndex = h.sliceIndex;
  // The last slice delivers the frame. A frame whose last slice never comes is delivered when a
  // slice of another frame arrives.
  if (h.sliceIndex + 1 == h.sliceCount) {
    m_bFrameComplete = m_bSliceLost ? 0 : 1;
    return DeliverFrame() == 1 ? 1 : 0;
  }
  return 1;
}
