// The terminal object.
//
// Departures from the obvious:
// - The online flag is cleared before the AV process closes, so a send that
//   waited for the video or audio lock finds the terminal offline.
// - The picture size and the missing-key-frame counter belong to one
//   connection: going online resets them, while no output thread runs.
// - An SPS that does not parse teaches no size (its frames count as
//   missing), so a malformed stream never reaches the owner with a made-up
//   size.
#include "transport/av/ZQTerminal.h"

#include "base/zqlog/ZQLog.h"
#include "transport/av/ZQH264Bits.h"

CZQTerminal::CZQTerminal(CZQTermCmdIFace* owner)
    : m_pOwner(owner),
      m_nTermType(0),
      m_bOnline(0),
      m_pOnlineLock(ZQ_CreateMutex()),
      m_pVideoLock(ZQ_CreateMutex()),
      m_pAudioLock(ZQ_CreateMutex()),
      m_nWidth(0),
      m_nHeight(0),
      m_nMissingKeyFrames(0) {}

CZQTerminal::~CZQTerminal() {
  {
    CZQMutex online(m_pOnlineLock);
    IFace_OfflineUser();
  }
  ZQ_DestroyMutex(m_pOnlineLock);
  m_pOnlineLock = nullptr;
  m_pOwner = nullptr;
  ZQ_DestroyMutex(m_pVideoLock);
  m_pVideoLock = nullptr;
  ZQ_DestroyMutex(m_pAudioLock);
  m_pAudioLock = nullptr;
}

// ---- Hooks of the AV process -------------------------------------------------------------------

// runs on the video output thread
void CZQTerminal::OnVideoPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int ptsMs, int noLoss,
                                    int frameGap) {
  if (m_pOwner == nullptr) return;
  const int key = IsKeyNalu(nLen, pData, &m_nWidth, &m_nHeight);
  if (m_nWidth != 0 && m_nHeight != 0) {
    VideoPacketInfo info{};
    info.width = m_nWidth;
    info.height = m_nHeight;
    info.needKeyFrame = (noLoss == 0 || (frameGap == 1 && key == 0)) ? 1 : 0;
    info.keyFrame = key;
    m_pOwner->OnVideoPacketRecv(streamIndex, pData, nLen, ptsMs, info);
    m_nMissingKeyFrames = 0;
    return;
  }
  ++m_nMissingKeyFrames;
  if (m_nMissingKeyFrames % kMissingKeyFrameLogEvery == 0) LOGF_ERROR("Cannot recv idr frame for a long time!");
}

// runs on the audio output thread
void CZQTerminal::OnAudioPacketRecv(int streamIndex, const uint8_t* pData, int nLen, int timestampMs) {
  if (m_pOwner == nullptr) return;
  m_pOwner->OnAudioPacketRecv(streamIndex, pData, nLen, timestampMs, AudioPacketInfo{0, 0, 0});
}

// runs on the network watch thread
int CZQTerminal::SetFrameDropInterval(int interval) {
  return m_pOwner != nullptr ? m_pOwner->SetFrameDropInterval(interval) : 0;
}

// runs on the request channel's receive thread
void CZQTerminal::OnRemoteIdrRequest() {
  if (m_pOwner == nullptr) return;
  ZQ_LOGF_THINNED(LOG_INFO, &m_thinIdrRequest, TickMs(), "Remote IDR request!");
  m_pOwner->OnRemoteIdrRequest();
}

// ---- The engine's operations -------------------------------------------------------------------

void CZQTerminal::IFace_SetTransParams(int fecMethod, int redundancyPercent, int fecGroupSize, int nack) {
  m_params.fecMethod = fecMethod;
  m_params.redundancyPercent = redundancyPercent;
  m_params.fecGroupSize = fecGroupSize;
  m_params.jitterBufferMs = 0;
  m_Avcom.SetVideoNack(nack != 0 ? 1 : 0);
  LOGF_INFO("IFace_SetTransParams with buff:%d  fec method:%d ratio:%d group:%d nack:%d!", 0, fecMethod,
            redundancyPercent, fecGroupSize, nack);
}

int CZQTerminal::IFace_OnlineUser(const char* remoteIp, const char* localIp, uint16_t basePort) {
  CZQMutex online(m_pOnlineLock);
  if (localIp == nullptr || remoteIp == nullptr) {
    LOGF_ERROR("CZQOrvell::Create failed, Local ip:%p or Remote ip:%p is invalid!", static_cast<const void*>(localIp),
               static_cast<const void*>(remoteIp));
    return -1;
  }
  if (remoteIp[0] == '\0' || basePort == 0) {
    LOGF_ERROR("CZQOrvell::Create failed, type:%d must set remote ip and port:%d!", kTerminalType, basePort);
    return -1;
  }
  if (m_bOnline.load() != 0) {
    LOGF_WARN("user is still online when call IFace_OnlineUser, offline first!");
    IFace_OfflineUser();
  }
  m_bOnline.store(0);
  m_nWidth = 0;
  m_nHeight = 0;
  m_nMissingKeyFrames = 0;
  m_nTermType.store(kTerminalType);
  if (Create(remoteIp, m_params.jitterBufferMs, localIp, basePort, m_params.fecMethod, m_params.redundancyPercent,
             m_params.fecGroupSize) != 1) {
    LOGF_ERROR("CZQOrvell::Create failed type:%d Local ip:%s port:%d  Remote ip:%s port:%d", kTerminalType, localIp,
               0, remoteIp, basePort);
    return -1;
  }
  m_bOnline.store(1);
  return 0;
}

void CZQTerminal::IFace_OfflineUser() {
  if (m_bOnline.load() == 0) return;
  m_bOnline.store(0);
  CZQMutex video(m_pVideoLock);
  CZQMutex audio(m_pAudioLock);
  Close();
}

// runs on the engine's encode thread
void CZQTerminal::IFace_SendVideoData(const uint8_t* pData, uint32_t nLen) {
  CZQMutex video(m_pVideoLock);
  if (m_bOnline.load() != 0 && m_nTermType.load() != kTerminalTypeRecvOnly) SendVideoStreamData(pData, nLen);
}

// runs on the audio capture thread
void CZQTerminal::IFace_SendAudioData(const uint8_t* pData, uint32_t nLen) {
  CZQMutex audio(m_pAudioLock);
  if (m_bOnline.load() != 0 && m_nTermType.load() != kTerminalTypeRecvOnly) SendAudioStreamData(nLen, pData);
}

void CZQTerminal::IFace_GetLossRates(float* videoPeerLoss, float* videoLocalLoss, float* audioPeerLoss,
                                     float* audioLocalLoss) {
  CZQMutex online(m_pOnlineLock);
  if (m_bOnline.load() != 0) {
    GetLossRates(videoPeerLoss, videoLocalLoss, audioPeerLoss, audioLocalLoss);
    return;
  }
  for (float* out : {videoPeerLoss, videoLocalLoss, audioPeerLoss, audioLocalLoss}) {
    if (out != nullptr) *out = 100.0f;
  }
}

int CZQTerminal::IFace_GetRtt() {
  CZQMutex online(m_pOnlineLock);
  return m_bOnline.load() != 0 ? GetRtt() : 0;
}

void CZQTerminal::IFace_GetBitrate(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv) {
  CZQMutex online(m_pOnlineLock);
  if (m_bOnline.load() != 0) {
    GetBitrates(videoSend, videoRecv, audioSend, audioRecv);
    return;
  }
  for (float* out : {videoSend, videoRecv, audioSend, audioRecv}) {
    if (out != nullptr) *out = 0.0f;
  }
}
