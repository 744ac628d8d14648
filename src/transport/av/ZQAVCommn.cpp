// AV communication facade.
//
// Beyond the obvious:
// - Create clears the stopping flag before it starts "HandleForAvcom", whose
//   loop ends as soon as it sees the flag set: reports, round-trip averaging
//   and the video-flow mark run on every connection, not only the first.
// - Creation takes its locks in the global order (video send, audio send,
//   video post, audio post), like every other thread.
// - Destroy sets the stopping flag under all ten locks and leaves them again
//   before it waits for the report thread and deletes the delivery workers:
//   a worker's handler that is about to take its deliver lock gets it, sees
//   the flag and returns, so the wait for the worker always ends. Only then
//   are the channels destroyed, under all ten locks once more.
// - The peer's key-frame request reaches the owner after the request
//   channel's input lock is left: the Video channel's key-frame callback only
//   marks the request, and the input entry calls the owner afterwards.
// - Key-frame requests are limited by an unsigned tick difference and a
//   "none sent yet" mark, so the limit holds across the tick's upper half and
//   its wrap and the first request of a connection always goes out.
// - The report pass runs under a pass lock of its own and is decided by
//   ProcessNow from the injectable tick, so a test may drive the passes
//   while the thread runs.
// - A request from the peer wakes the report thread once: the repeated
//   copies that the FEC encoder filters out ask for no further pass.
#include "transport/av/ZQAVCommn.h"

#include <cstdint>
#include <new>

#include "base/ZQRandom.h"
#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "transport/fec/ZQFecDecProcess.h"
#include "transport/fec/ZQFecEncProcess.h"

// All ten locks of the facade in the global order, left in reverse.
class CZQAVCommn::AllLocks {
 public:
  explicit AllLocks(CZQAVCommn* f)
      : m_videoSend(f->m_pVideoSendLock),
        m_audioSend(f->m_pAudioSendLock),
        m_videoInput(f->m_pVideoInputLock),
        m_audioInput(f->m_pAudioInputLock),
        m_audioNackInput(f->m_pAudioNackInputLock),
        m_videoNackInput(f->m_pVideoNackInputLock),
        m_videoPost(f->m_pVideoPostLock),
        m_audioPost(f->m_pAudioPostLock),
        m_videoDeliver(f->m_pVideoDeliverLock),
        m_audioDeliver(f->m_pAudioDeliverLock) {}

 private:
  CZQMutex m_videoSend;
  CZQMutex m_audioSend;
  CZQMutex m_videoInput;
  CZQMutex m_audioInput;
  CZQMutex m_audioNackInput;
  CZQMutex m_videoNackInput;
  CZQMutex m_videoPost;
  CZQMutex m_audioPost;
  CZQMutex m_videoDeliver;
  CZQMutex m_audioDeliver;
};

// ---- Round-trip average ---------------------------------------------------------------

void AvcomRtt_Reset(T_AvcomRttRing* ring) {
  for (int i = 0; i < kAvcomRttRingSize; ++i) {
    ring->samples[i] = 0;
    ring->weights[i] = static_cast<float>(i + 1) / 15.0f;
  }
  ring->index = 0;
  ring->averageMs = 0;
}

int32_t AvcomRtt_Add(T_AvcomRttRing* ring, uint32_t sampleMs) {
  if (ring->index >= static_cast<uint32_t>(kAvcomRttRingSize)) ring->index = 0;
  ring->samples[ring->index] = sampleMs;
  ++ring->index;
  // Position index + j, j = 0..4, runs from the oldest sample to the newest.
  float sum = 0.0f;
  for (uint32_t j = 0; j < static_cast<uint32_t>(kAvcomRttRingSize); ++j) {
    sum += ring->weights[j] * static_cast<float>(ring->samples[(ring->index + j) % kAvcomRttRingSize]);
  }
  // The peer's echoed times can make a sample read up to 2^31 ms and more;
  // a sum past the signed range saturates instead of wrapping.
  constexpr float kAverageLimit = 2147483648.0f;  // 2^31
  ring->averageMs = sum >= kAverageLimit ? INT32_MAX : static_cast<int32_t>(sum);
  return ring->averageMs;
}

// ---- Construction ----------------------------------------------------------------------

CZQAVCommn::CZQAVCommn()
    : m_objAudioPros(0, kRtpPtAudio, "Audio"),
      m_objAudioNackPros(0, kRtpPtNack, "AudioNack"),
      m_objVideoPros(kFecVideoSaveRingEntries, kRtpPtVideo, "Video"),
      m_objVideoNackPros(0, kRtpPtNack, "VideoNack"),
      m_bAudioNackCreated(0),
      m_bVideoNackCreated(0),
      m_pAudioSink(nullptr),
      m_pAudioNackSink(nullptr),
      m_pAudioRequester(nullptr),
      m_pVideoSink(nullptr),
      m_pVideoNackSink(nullptr),
      m_pVideoRequester(nullptr),
      m_pAudioSendLock(ZQ_CreateMutex()),
      m_pVideoSendLock(ZQ_CreateMutex()),
      m_pAudioPostLock(ZQ_CreateMutex()),
      m_pVideoPostLock(ZQ_CreateMutex()),
      m_pAudioInputLock(ZQ_CreateMutex()),
      m_pVideoInputLock(ZQ_CreateMutex()),
      m_pAudioDeliverLock(ZQ_CreateMutex()),
      m_pVideoDeliverLock(ZQ_CreateMutex()),
      m_pAudioNackInputLock(ZQ_CreateMutex()),
      m_pVideoNackInputLock(ZQ_CreateMutex()),
      m_pPassLock(ZQ_CreateMutex()),
      m_bStopping(1),
      m_bCreated(0),
      RecvFuncA(nullptr),
      RecvFuncV(nullptr),
      RecvObj(nullptr),
      m_bNackRecordValid(0),
      m_bVideoNack(0),
      m_bAudioNack(0),
      m_bVideoSliced(1),
      m_bAudioSliced(0),
      m_rtt{},
      m_nRttAverage(0),
      m_nVideoSent(0),
      m_nVideoSentSeen(0),
      m_bVideoFlowed(0),
      m_nLastRetransRequests(0),
      m_nLastIdrRequests(0),
      m_nRequestCounter(0),
      m_nLastIdrMs(0),
      m_bIdrSent(0),
      m_pAudioWorker(nullptr),
      m_pVideoWorker(nullptr),
      m_nPassIntervalMs(kQosPeriodMs + kAvcomPassExtraMs),
      m_nNextPassMs(0),
      m_nNackPasses(0),
      m_bPassAsked(0),
      m_pfnIdrOwner(nullptr),
      m_pIdrOwnerUser(nullptr),
      m_nIdrPending(0),
      m_pfnTick(nullptr),
      m_pTickUser(nullptr) {
  m_event.SetName("AvcomEvent");
  m_event.Create();
  m_pAudioSink = new CZQAudioReciveProcess(&CZQAVCommn::OnAudioRecive, &CZQAVCommn::NotifyNothing, this);
  m_pAudioNackSink = new CZQAudioReciveProcess(&CZQAVCommn::OnAudioNackRequest, nullptr, this);
  m_pAudioRequester = new CZQNeedRemoteRetransRequest(&CZQAVCommn::SendAudioRetransRequest,
                                                      &CZQAVCommn::GetAudioNackRtt, this);
  m_pVideoSink = new CZQVideoReciveProcess(&CZQAVCommn::OnVideoRecive, &CZQAVCommn::NotifyNothing, this);
  m_pVideoNackSink = new CZQVideoReciveProcess(&CZQAVCommn::OnVideoNackRequest, nullptr, this);
  m_pVideoRequester = new CZQNeedRemoteRetransRequest(&CZQAVCommn::SendVideoRetransRequest,
                                                      &CZQAVCommn::GetVideoNackRtt, this);
  // The peer's key-frame requests are only marked on the receive path; the
  // owner hears of them once the input lock is left.
  m_objVideoPros.SetIdrRequestCallback(&CZQAVCommn::OnVideoIdrFromPeer, this);
  AvcomRtt_Reset(&m_rtt);
}

CZQAVCommn::~CZQAVCommn() {
  if (m_bCreated) Destroy();
  delete m_pAudioSink;
  delete m_pAudioNackSink;
  delete m_pAudioRequester;
  delete m_pVideoSink;
  delete m_pVideoNackSink;
  delete m_pVideoRequester;
  m_pAudioSink = m_pAudioNackSink = nullptr;
  m_pVideoSink = m_pVideoNackSink = nullptr;
  m_pAudioRequester = m_pVideoRequester = nullptr;
  for (ZQSection** s : {&m_pAudioSendLock, &m_pVideoSendLock, &m_pAudioPostLock, &m_pVideoPostLock,
                        &m_pAudioInputLock, &m_pVideoInputLock, &m_pAudioDeliverLock, &m_pVideoDeliverLock,
                        &m_pAudioNackInputLock, &m_pVideoNackInputLock, &m_pPassLock}) {
    ZQ_DestroyMutex(*s);
    *s = nullptr;
  }
  m_event.Close();
}

void CZQAVCommn::OnDefaultAudioData(int32_t, const uint8_t*) {}
void CZQAVCommn::OnDefaultVideoData(int32_t, const uint8_t*) {}

int32_t CZQAVCommn::NotifyNothing(void*) { return 0; }
int CZQAVCommn::StopNothing(void*) { return 0; }

uint32_t CZQAVCommn::TickMs() const { return m_pfnTick != nullptr ? m_pfnTick(m_pTickUser) : ZQ_GetTickMs(); }

// ---- Life cycle ---------------------------------------------------------------------------

int CZQAVCommn::Create(int FecMethod, int FecRatio, int FecGroupSize, ZQAvRecvFn RecvFuncVIn,
                       ZQAvRecvFn RecvFuncAIn, void* RecvObjIn, RtpSendCallback SendFuncV,
                       RtpSendCallback SendFuncA, void* SendObj, RtpSendCallback SendFuncNack,
                       void* SendNackObj) {
  if (m_bCreated) {
    LOGF_ERROR("CZQAVCommn::Create while created, Destroy first!");
    return 0;
  }
  CZQMutex videoSend(m_pVideoSendLock);
  CZQMutex audioSend(m_pAudioSendLock);
  CZQMutex videoPost(m_pVideoPostLock);
  CZQMutex audioPost(m_pAudioPostLock);

  ZQ_SeedRandom(TickMs());
  m_nRequestCounter.store(ZQ_Random32());
  m_nLastIdrMs.store(0);
  m_bIdrSent.store(0);

  // Audio.
  m_objAudioPros.SetPacketBufferCount(kAvcomAudioPoolCount);
  if (m_objAudioPros.Create(m_bAudioSliced, m_pAudioSink, m_pAudioRequester, SendFuncA, SendObj) != 1) {
    LOGF_ERROR("m_objAudioPros::Create error!!");
    return 0;
  }
  // No gap is waited for and no retransmission asked on audio.
  m_objAudioPros.ClearWaitFactor();
  m_objAudioPros.SetFecRedundancy(kAvcomAudioRedundancyPercent);
  m_objAudioPros.SetFecGroupSize(kAvcomAudioGroupSize);
  m_bAudioNackCreated.store(0);
  m_pAudioWorker = new (std::nothrow) CZQThreadProcessData2(&CZQAVCommn::DeliverAudio, this);

  // Video.
  m_objVideoPros.SetPacketBufferCount(kAvcomVideoPoolCount);
  m_objVideoPros.SetUnrecoverableCallback(&CZQAVCommn::SendIdrRequest, this);
  if (m_objVideoPros.Create(m_bVideoSliced, m_pVideoSink, m_pVideoRequester, SendFuncV, SendObj) != 1) {
    delete m_pAudioWorker;
    m_pAudioWorker = nullptr;
    m_objAudioPros.Destroy();
    LOGF_ERROR("m_objVideoPros::Create error!!");
    return 0;
  }
  if (FecMethod == kAvcomFecMethodFixed) {
    if (FecRatio != 0) {
      m_objVideoPros.SetFecRedundancy(FecRatio);
    } else {
      FecEncode_Enable(&m_objVideoPros, 0);
      FecEncode_Enable(&m_objAudioPros, 0);
    }
  } else {
    m_objVideoPros.EnableAutoFec();
  }
  m_objVideoPros.SetFecGroupSize(FecGroupSize);

  // The request channel.
  m_bVideoNackCreated.store(0);
  if (SendFuncNack != nullptr) {
    m_objVideoNackPros.SetPacketBufferCount(kAvcomNackPoolCount);
    if (m_objVideoNackPros.Create(0, m_pVideoNackSink, nullptr, SendFuncNack, SendNackObj) == 1) {
      m_objVideoNackPros.ClearWaitFactor();
      FecDecode_Disable(&m_objVideoNackPros);
      FecEncode_Enable(&m_objVideoNackPros, 0);
      m_bVideoNackCreated.store(1);
    } else {
      LOGF_ERROR("Create Video Nack Rtp Com Failed!!");
    }
  }

  m_pVideoWorker = new (std::nothrow) CZQThreadProcessData2(&CZQAVCommn::DeliverVideo, this);

  // Everything the report thread and the workers read is set before the
  // thread starts, the stopping flag last.
  {
    CZQMutex pass(m_pPassLock);
    AvcomRtt_Reset(&m_rtt);
    m_nRttAverage.store(0);
    m_nVideoSentSeen = 0;
    m_nNackPasses = 0;
    m_nPassIntervalMs = static_cast<uint32_t>(m_objVideoPros.GetQosPeriod()) + kAvcomPassExtraMs;
    m_nNextPassMs = TickMs();  // the first pass is due at once
  }
  if (RecvFuncVIn != nullptr) RecvFuncV = RecvFuncVIn;
  if (RecvFuncAIn != nullptr) RecvFuncA = RecvFuncAIn;
  RecvObj = RecvObjIn;
  m_nVideoSent.store(0);
  m_bVideoFlowed.store(0);
  m_nLastRetransRequests.store(0);
  m_nLastIdrRequests.store(0);
  m_bPassAsked.store(0);
  m_nIdrPending.store(0);
  m_event.Reset();
  m_bStopping.store(0);

  m_thdCreateHandle.SetName("HandleForAvcom");
  if (m_thdCreateHandle.Create(&CZQAVCommn::HandleThreadProc, &CZQAVCommn::StopNothing, this) != 1) {
    m_bStopping.store(1);
    delete m_pVideoWorker;
    m_pVideoWorker = nullptr;
    m_objVideoPros.Destroy();
    delete m_pAudioWorker;
    m_pAudioWorker = nullptr;
    m_objAudioPros.Destroy();
    LOGF_ERROR("m_thdCreateHandle::Create error!!");
    m_bAudioNackCreated.store(0);
    m_bVideoNackCreated.store(0);
    m_objVideoNackPros.Destroy();
    m_objAudioNackPros.Destroy();
    RecvFuncA = nullptr;
    RecvFuncV = nullptr;
    RecvObj = nullptr;
    return 0;
  }
  m_bCreated = 1;
  LOGF_INFO("Create AVCom with params: FecMethod:%d  FecRatio:%d  FecGroupSize:%d!", FecMethod, FecRatio,
            FecGroupSize);
  LOGF_DEBUG("RecvFuncV:%p RecvFuncA:%p RecvObj:%p SendFuncV:%p  SendFuncA:%p SendObj:%p!!",
             reinterpret_cast<void*>(RecvFuncVIn), reinterpret_cast<void*>(RecvFuncAIn), RecvObjIn,
             reinterpret_cast<void*>(SendFuncV), reinterpret_cast<void*>(SendFuncA), SendObj);
  return 1;
}

void CZQAVCommn::Destroy() {
  CZQThreadProcessData2* audioWorker = nullptr;
  CZQThreadProcessData2* videoWorker = nullptr;
  {
    AllLocks all(this);
    m_bStopping.store(1);
    audioWorker = m_pAudioWorker;
    videoWorker = m_pVideoWorker;
    m_pAudioWorker = nullptr;
    m_pVideoWorker = nullptr;
  }
  // With the locks left, every entry point that waited on one sees the flag
  // and returns; a pass in flight ends before the thread is told to go.
  { CZQMutex pass(m_pPassLock); }
  m_event.Post();
  m_thdCreateHandle.Close();
  // A handler that passed its first look at the flag takes its deliver lock,
  // which nobody holds now, and returns.
  delete videoWorker;
  delete audioWorker;
  {
    AllLocks all(this);
    m_objVideoPros.Destroy();
    m_objAudioPros.Destroy();
    m_bAudioNackCreated.store(0);
    m_bVideoNackCreated.store(0);
    m_objVideoNackPros.Destroy();
    m_objAudioNackPros.Destroy();
    RecvFuncA = nullptr;
    RecvFuncV = nullptr;
    RecvObj = nullptr;
    m_bCreated = 0;
  }
}

// ---- Sending ------------------------------------------------------------------------------

// runs on the audio send thread
int CZQAVCommn::SendAudio(int32_t nLen, const uint8_t* pData) {
  if (m_bStopping.load()) return 0;
  CZQMutex send(m_pAudioSendLock);
  if (m_bStopping.load()) return 0;
  return m_objAudioPros.SendData(nLen, pData, 0, 0);
}

// runs on the video send thread
int CZQAVCommn::SendVideo(int32_t nLen, const uint8_t* pData, uint32_t nPieces, uint32_t nIndex) {
  if (m_bStopping.load()) return 0;
  CZQMutex send(m_pVideoSendLock);
  if (m_bStopping.load()) return 0;
  m_nVideoSent.fetch_add(1, std::memory_order_relaxed);
  return m_objVideoPros.SendData(nLen, pData, nPieces, nIndex);
}

int CZQAVCommn::SendVideo(int32_t nLen, const uint8_t* pData) { return SendVideo(nLen, pData, 0, 0); }

// ---- Receiving ----------------------------------------------------------------------------

// runs on the audio receive thread
int CZQAVCommn::InputAudioPacket(int32_t nLen, uint8_t* pData) {
  return InputAudioPacketChecked(nLen, pData, nullptr);
}

int CZQAVCommn::InputAudioPacketChecked(int32_t nLen, uint8_t* pData, int* pValidated) {
  if (pValidated != nullptr) *pValidated = 0;
  if (m_bStopping.load() || pData == nullptr || nLen <= 0) return 0;
  CZQMutex input(m_pAudioInputLock);
  if (m_bStopping.load()) return 0;
  const int accepted = m_objAudioPros.InputPacket(pData, nLen) == 0 ? 1 : 0;
  if (pValidated != nullptr) *pValidated = m_objAudioPros.LastInputAccepted() != kRtpInputNone ? 1 : 0;
  return accepted;
}

// runs on the video receive thread
int CZQAVCommn::InputVideoPacket(int32_t nLen, uint8_t* pData) {
  return InputVideoPacketChecked(nLen, pData, nullptr);
}

int CZQAVCommn::InputVideoPacketChecked(int32_t nLen, uint8_t* pData, int* pValidated) {
  if (pValidated != nullptr) *pValidated = 0;
  if (m_bStopping.load() || pData == nullptr || nLen <= 0) return 0;
  CZQMutex input(m_pVideoInputLock);
  if (m_bStopping.load()) return 0;
  // Retransmissions are asked for only while the peer answers on the
  // request channel.
  const int32_t heard = m_bVideoNackCreated.load() ? m_objVideoNackPros.IsReportHeard() : 0;
  m_objVideoPros.SetNackUsable(heard);
  const int accepted = m_objVideoPros.InputPacket(pData, nLen) == 0 ? 1 : 0;
  if (pValidated != nullptr) *pValidated = m_objVideoPros.LastInputAccepted() != kRtpInputNone ? 1 : 0;
  return accepted;
}

int CZQAVCommn::InputAudioNackPacket(int32_t nLen, uint8_t* pData) {
  if (m_bStopping.load() || pData == nullptr || nLen <= 0) return 0;
  CZQMutex input(m_pAudioNackInputLock);
  if (m_bStopping.load() || !m_bAudioNackCreated.load()) return 0;
  return m_objAudioNackPros.InputPacket(pData, nLen) == 0 ? 1 : 0;
}

// runs on the request channel's receive thread
int CZQAVCommn::InputVideoNackPacket(int32_t nLen, uint8_t* pData) {
  return InputVideoNackPacketChecked(nLen, pData, nullptr);
}

int CZQAVCommn::InputVideoNackPacketChecked(int32_t nLen, uint8_t* pData, int* pValidated) {
  if (pValidated != nullptr) *pValidated = 0;
  if (m_bStopping.load() || pData == nullptr || nLen <= 0) return 0;
  int accepted = 0;
  {
    CZQMutex input(m_pVideoNackInputLock);
    if (m_bStopping.load() || !m_bVideoNackCreated.load()) return 0;
    m_bNackRecordValid = 0;
    accepted = m_objVideoNackPros.InputPacket(pData, nLen) == 0 ? 1 : 0;
    // A data block on the request channel counts only as a well-formed
    // request record (taken while video NACK is on).
    const int32_t kind = m_objVideoNackPros.LastInputAccepted();
    if (pValidated != nullptr) {
      *pValidated = kind == kRtpInputReport || (kind == kRtpInputData && m_bNackRecordValid) ? 1 : 0;
    }
  }
  // The owner's key-frame callback runs with no facade lock held.
  if (m_nIdrPending.exchange(0) != 0 && !m_bStopping.load() && m_pfnIdrOwner != nullptr) {
    m_pfnIdrOwner(m_pIdrOwnerUser);
  }
  return accepted;
}

int CZQAVCommn::IsAudioReport(int32_t nLen, const uint8_t* pData) const {
  return !m_bStopping.load() && m_objAudioPros.IsReportDatagram(pData, nLen) ? 1 : 0;
}

int CZQAVCommn::IsVideoReport(int32_t nLen, const uint8_t* pData) const {
  return !m_bStopping.load() && m_objVideoPros.IsReportDatagram(pData, nLen) ? 1 : 0;
}

int CZQAVCommn::IsVideoNackReport(int32_t nLen, const uint8_t* pData) const {
  return !m_bStopping.load() && m_bVideoNackCreated.load() && m_objVideoNackPros.IsReportDatagram(pData, nLen) ? 1
                                                                                                               : 0;
}

void CZQAVCommn::OnVideoIdrFromPeer(void* pUser) {
  static_cast<CZQAVCommn*>(pUser)->m_nIdrPending.fetch_add(1);
}

// ---- Delivery of media blocks ---------------------------------------------------------------

void CZQAVCommn::Post(int video, int nLen, const uint8_t* pData) {
  if (m_bStopping.load()) return;
  CZQMutex post(video ? m_pVideoPostLock : m_pAudioPostLock);
  CZQThreadProcessData2* worker = video ? m_pVideoWorker : m_pAudioWorker;
  if (worker != nullptr && !m_bStopping.load()) worker->PostData(nLen, pData);
}

void CZQAVCommn::OnAudioRecive(void* pUser, int nLen, const uint8_t* pData) {
  static_cast<CZQAVCommn*>(pUser)->Post(0, nLen, pData);
}

void CZQAVCommn::OnVideoRecive(void* pUser, int nLen, const uint8_t* pData) {
  static_cast<CZQAVCommn*>(pUser)->Post(1, nLen, pData);
}

// runs on a delivery worker
void CZQAVCommn::Deliver(int video, int32_t nLen, const uint8_t* pData) {
  if (m_bStopping.load()) return;
  BeforeDeliverLock(video);
  CZQMutex deliver(video ? m_pVideoDeliverLock : m_pAudioDeliverLock);
  if (m_bStopping.load()) return;
  const ZQAvRecvFn fn = video ? RecvFuncV : RecvFuncA;
  if (fn != nullptr) {
    fn(nLen, pData, RecvObj);
  } else if (video) {
    OnDefaultVideoData(nLen, pData);
  } else {
    OnDefaultAudioData(nLen, pData);
  }
}

int CZQAVCommn::DeliverAudio(int32_t nLen, unsigned char* pData, void* pUser) {
  static_cast<CZQAVCommn*>(pUser)->Deliver(0, nLen, pData);
  return 0;
}

int CZQAVCommn::DeliverVideo(int32_t nLen, unsigned char* pData, void* pUser) {
  static_cast<CZQAVCommn*>(pUser)->Deliver(1, nLen, pData);
  return 0;
}

// ---- Request records ------------------------------------------------------------------------

void CZQAVCommn::SendRequest(CZQRTPSliceCommn* channel, bool send, uint32_t type, uint16_t first,
                             uint16_t last) {
  const T_NackRequest r{kNackMagic, m_nRequestCounter.fetch_add(1), type, 1, first, last};
  if (!send) return;
  uint8_t record[kNackRequestBytes];
  NackRequest_Write(record, &r);
  for (int i = 0; i < kNackRequestRepeat; ++i) channel->SendData(kNackRequestBytes, record, 0, 0);
}

// runs on the video receive thread, inside the QoS pass
void CZQAVCommn::SendVideoRetransRequest(void* pUser, uint16_t first, uint16_t last) {
  CZQAVCommn* self = static_cast<CZQAVCommn*>(pUser);
  const bool send = !self->m_bStopping.load() && self->m_bVideoNackCreated.load();
  self->SendRequest(&self->m_objVideoNackPros, send, kNackTypeRetransmit, first, last);
}

void CZQAVCommn::SendAudioRetransRequest(void* pUser, uint16_t first, uint16_t last) {
  CZQAVCommn* self = static_cast<CZQAVCommn*>(pUser);
  const bool send = !self->m_bStopping.load() && self->m_bAudioNackCreated.load();
  self->SendRequest(&self->m_objAudioNackPros, send, kNackTypeRetransmit, first, last);
}

// runs on the video receive thread, inside the FEC decoder
void CZQAVCommn::SendIdrRequest(void* pUser) {
  CZQAVCommn* self = static_cast<CZQAVCommn*>(pUser);
  const uint32_t now = self->TickMs();
  if (self->m_bIdrSent.load() && now - self->m_nLastIdrMs.load() < kAvcomIdrMinIntervalMs) return;
  const bool send = !self->m_bStopping.load() && self->m_bVideoNackCreated.load();
  self->SendRequest(&self->m_objVideoNackPros, send, kNackTypeKeyFrame, 0, 0);
  LOGF_INFO("Send Idr request to remote!");
  self->m_nLastIdrMs.store(now);
  self->m_bIdrSent.store(1);
}

uint32_t CZQAVCommn::GetVideoNackRtt(void* pUser) {
  CZQAVCommn* self = static_cast<CZQAVCommn*>(pUser);
  return self->m_bVideoNackCreated.load() ? self->m_objVideoNackPros.GetRttMs() : 0;
}

uint32_t CZQAVCommn::GetAudioNackRtt(void* pUser) {
  CZQAVCommn* self = static_cast<CZQAVCommn*>(pUser);
  return self->m_bAudioNackCreated.load() ? self->m_objAudioNackPros.GetRttMs() : 0;
}

// ---- Requests from the peer -----------------------------------------------------------------

// runs on a request channel's receive thread under its input lock
void CZQAVCommn::OnNackRequest(int video, int nLen, const uint8_t* pData) {
  if (video) {
    if (!m_bVideoNack.load() || !m_bVideoNackCreated.load()) return;
  } else {
    if (!m_bAudioNack.load() || !m_bAudioNackCreated.load()) return;
  }
  T_NackRequest req{};
  const int rc = NackRequest_Check(pData, nLen, &req);
  if (rc == kNackErrLength) {
    if (video) {
      ZQ_LOGF_THINNED(LOG_ERROR, &m_thinNackLength[0], TickMs(), "Recv invalid video nack request len:%d!", nLen);
    } else {
      ZQ_LOGF_THINNED(LOG_ERROR, &m_thinNackLength[1], TickMs(), "Recv invalid audio nack request len:%d!", nLen);
    }
    return;
  }
  if (rc != 0) {
    if (video) {
      ZQ_LOGF_THINNED(LOG_ERROR, &m_thinNackCrc[0], TickMs(), "Recv invalid video nack request crc:%x!", req.magic);
    } else {
      ZQ_LOGF_THINNED(LOG_ERROR, &m_thinNackCrc[1], TickMs(), "Recv invalid audio nack request crc:%x!", req.magic);
    }
    return;
  }
  if (video) m_bNackRecordValid = 1;
  if (m_bStopping.load()) return;
  CZQFecEncProcess* enc = video ? static_cast<CZQFecEncProcess*>(&m_objVideoPros)
                                : static_cast<CZQFecEncProcess*>(&m_objAudioPros);
  uint32_t retransBefore = 0, idrBefore = 0, retransAfter = 0, idrAfter = 0;
  FecEncode_GetRequestCounts(enc, &retransBefore, &idrBefore);
  FecEncode_OnNackRequest(&req, enc);
  FecEncode_GetRequestCounts(enc, &retransAfter, &idrAfter);
  // A repeated copy was filtered: the first copy asked for the pass already.
  if (retransAfter == retransBefore && idrAfter == idrBefore) return;
  // The next report pass carries a queued retransmission out at once.
  m_bPassAsked.store(1);
  m_event.Post();
}

void CZQAVCommn::OnVideoNackRequest(void* pUser, int nLen, const uint8_t* pData) {
  static_cast<CZQAVCommn*>(pUser)->OnNackRequest(1, nLen, pData);
}

void CZQAVCommn::OnAudioNackRequest(void* pUser, int nLen, const uint8_t* pData) {
  static_cast<CZQAVCommn*>(pUser)->OnNackRequest(0, nLen, pData);
}

// ---- Report thread --------------------------------------------------------------------------

uint32_t CZQAVCommn::HandleThreadProc(void* pUser) {
  CZQAVCommn* self = static_cast<CZQAVCommn*>(pUser);
  if (self == nullptr) return 0;
  while (self->m_pAudioSink != nullptr && self->m_pVideoSink != nullptr && !self->m_bStopping.load()) {
    const uint32_t waitMs = self->ProcessNow();
    self->m_event.WaitTime(waitMs > 0 ? waitMs : 1);
  }
  return 0;
}

uint32_t CZQAVCommn::ProcessNow() {
  CZQMutex pass(m_pPassLock);
  if (m_bStopping.load()) return m_nPassIntervalMs;
  const uint32_t now = TickMs();
  const bool asked = m_bPassAsked.exchange(0) != 0;
  const int32_t left = static_cast<int32_t>(m_nNextPassMs - now);
  if (!asked && left > 0) return static_cast<uint32_t>(left);
  RunPass();
  m_nNextPassMs = now + m_nPassIntervalMs;
  return m_nPassIntervalMs;
}

// runs under the pass lock
void CZQAVCommn::RunPass() {
  if (m_bAudioNackCreated.load() && m_bAudioNack.load()) m_objAudioNackPros.SendReport();
  if (m_bVideoNackCreated.load() && m_bVideoNack.load()) {
    ++m_nNackPasses;
    if (m_nNackPasses % kAvcomNackSilentWarnPasses == 0 && !m_objVideoNackPros.IsReportHeard()) {
      LOGF_WARN("Remote maybe close video nack!!!");
    }
    m_objVideoNackPros.SendReport();
  }
  const uint32_t sent = m_nVideoSent.load(std::memory_order_relaxed);
  const bool flowed = sent != m_nVideoSentSeen;
  m_nVideoSentSeen = sent;
  m_bVideoFlowed.store(flowed ? 1 : 0);
  if (flowed) UpdateRttAverage();
  m_objAudioPros.SendReport();
  m_objVideoPros.SendReport();
}

// runs under the pass lock
void CZQAVCommn::UpdateRttAverage() { m_nRttAverage.store(AvcomRtt_Add(&m_rtt, GetRtt())); }

// ---- Readings -------------------------------------------------------------------------------

uint32_t CZQAVCommn::GetRtt() {
  if (m_objVideoPros.GetNackEnable() != 0 && m_bVideoNackCreated.load() && m_objVideoNackPros.IsReportHeard()) {
    return m_objVideoNackPros.GetRttMs();
  }
  return m_objVideoPros.GetRttMs();
}

// runs on the network watch thread
int CZQAVCommn::GetNetStatistics(T_NetStatistics* pStat) {
  if (pStat == nullptr || !m_bVideoFlowed.load()) return 0;
  const int32_t average = m_nRttAverage.load();
  pStat->rttMs = average != 0 ? static_cast<uint32_t>(average) : GetRtt();
  uint32_t retrans = 0;
  uint32_t idr = 0;
  FecEncode_GetRequestCounts(&m_objVideoPros, &retrans, &idr);
  pStat->retransRequests = retrans - m_nLastRetransRequests.exchange(retrans);
  pStat->idrRequests = idr - m_nLastIdrRequests.exchange(idr);
  return 1;
}

int32_t CZQAVCommn::GetVideoLocalLoss() {
  return static_cast<int32_t>(static_cast<double>(m_objVideoPros.GetLossRatio()) * 100.0);
}

int32_t CZQAVCommn::GetAudioLocalLoss() {
  return static_cast<int32_t>(static_cast<double>(m_objAudioPros.GetLossRatio()) * 100.0);
}

int CZQAVCommn::GetVideoFecParams(uint8_t* pK, uint8_t* pM) {
  if (pK == nullptr || pM == nullptr) return 0;
  // The video receive thread changes the decoder's state under this lock.
  CZQMutex input(m_pVideoInputLock);
  return FecDecode_GetGroupInfo(&m_objVideoPros, pK, pM);
}

// ---- Switches -------------------------------------------------------------------------------

void CZQAVCommn::SetVideoNack(int on) {
  LOGF_INFO("Nack for video is:%s!", on == 1 ? "enable" : "disable");
  m_bVideoNack.store(on);
  m_objVideoPros.SetNackEnable(on);
}

void CZQAVCommn::EnableDynamicFecGroupSize() {
  LOGF_INFO("Dynamic Fec Group size for video is:%s!", "enable");
  FecEncode_SetDynamicGroup(&m_objVideoPros, 1);
}

void CZQAVCommn::SetAudioNack() { LOGF_WARN("Nack for audio is no longer supported!"); }

void CZQAVCommn::EnableFec(int on) {
  FecEncode_Enable(&m_objVideoPros, static_cast<uint8_t>(on));
  FecEncode_Enable(&m_objAudioPros, static_cast<uint8_t>(on));
}

int CZQAVCommn::SetVideoLossSimulation(int mode, uint32_t param) {
  m_objVideoPros.MDrtpSetLossSimulation(mode, param);
  return 1;
}

void CZQAVCommn::SetVideoFrameRate(int rate) { m_objVideoPros.SetFrameRateForSmoother(rate); }

void CZQAVCommn::DisableVideoFua() { m_bVideoSliced = 0; }

void CZQAVCommn::SetIdrRequestCallback(ZQChannelNotifyFn fn, void* pUser) {
  m_pfnIdrOwner = fn;
  m_pIdrOwnerUser = pUser;
}

void CZQAVCommn::SetVideoRedundancyOffset(uint8_t percent) { m_objVideoPros.SetRedundancyOffset(percent); }

void CZQAVCommn::SetTickSource(ZQChannelTickFn fn, void* pUser) {
  m_pfnTick = fn;
  m_pTickUser = pUser;
  m_objAudioPros.SetTickSource(fn, pUser);
  m_objAudioNackPros.SetTickSource(fn, pUser);
  m_objVideoPros.SetTickSource(fn, pUser);
  m_objVideoNackPros.SetTickSource(fn, pUser);
}
