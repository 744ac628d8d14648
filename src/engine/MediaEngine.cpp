// The media engine: construction, Create with the encoder choice, Close and
// the owner-interface slots the transport calls.
//
// Departures from the obvious:
// - Create on an open engine is refused before it touches anything: the
//   open connection keeps its frame-drop interval, frame counter, recording
//   start, key-frame gates and recording flags.
// - The encoded size is made even at construction. x264 rounds odd sizes
//   down by itself, and the scaler, the queue elements and the hardware
//   encoders must agree with it on the picture layout; an odd size would
//   also make FFmpeg's 4:2:0 encoders refuse to open.
// - The quality index is held within the preset tables (0..9).
// - A failed Create and Close share one release path (ReleaseConnection),
//   which also puts back every per-connection reading (re-blocking
//   capacities and fill counts, hardware format), so that nothing of a
//   closed connection can be written through a stale size.
// - The destructor closes an engine still open: the encode thread works on
//   the object, and must have ended before the object goes.
// - The engine's construction routes FFmpeg's log into the program's log
//   (ZQ_FFmpegRegister), so that what FFmpeg says in the hardware probes of
//   the first Create is logged like everything after it.
// - Close gives the heap's freed pages back to the system: the C library
//   would keep what the connection's threads freed resident in their
//   arenas, and the process would grow with every call.
// - Quick Sync and NVENC are never there on Linux: their probes say so and
//   x264 encodes. SetHardwareProbes lets tests take the hardware branch, in
//   which FFmpeg's open of the missing encoder fails and x264 takes over.
#include "engine/MediaEngine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "engine/video/ZQH264_Codec_Common.h"
#include "platform/PlatMemory.h"

CMediaEngine* g_pEngine = nullptr;

namespace {

constexpr int kImageAlign = 16;  // alignment of the hardware frame size

// The element's type word: the first 32-bit word of the element head.
void SetPackType(unsigned char* pack, uint32_t type) { std::memcpy(pack, &type, sizeof(type)); }

}  // namespace

CMediaEngine::CMediaEngine(int width, int height, int frameRate, int bitRateKbps, int quality, int hardware)
    : m_pTerminal(nullptr),
      m_bRunning(1),
      m_pVideoQueue(nullptr),
      m_nQuality(std::min(std::max(quality, 0), kEncoderQualityCount - 1)),
      m_bHardware(hardware),
      m_nWidth(width & ~1),
      m_nHeight(height & ~1),
      m_nPictureBufSize(0),
      m_nLastInWidth(0),
      m_nLastInHeight(0),
      m_pCanvas(nullptr),
      m_nCanvasRegionWidth(0),
      m_nCanvasRegionHeight(0),
      m_nCanvasWidth(0),
      m_nCanvasHeight(0),
      m_pVideoStreamBuf(nullptr),
      m_pAudioStreamBuf(nullptr),
      m_pX264(nullptr),
      m_bX264Open(0),
      m_bHwInUse(0),
      m_pQsv(nullptr),
      m_bQsvOpen(0),
      m_pNvenc(nullptr),
      m_bNvencOpen(0),
      m_nHwFrameSize(0),
      m_nHwPixelFormat(-1),
      m_pHwFrame(nullptr),
      m_nBitRate(bitRateKbps),
      m_nFrameRate(frameRate),
      m_nKeyPeriod(kEngineKeyPeriodSec),
      m_nHwBitRate(bitRateKbps),
      m_nHwFrameRate(frameRate),
      m_audioSink(this),
      m_pMainLock(ZQ_CreateMutex()),
      m_bClosed(1),
      m_pAudioLock(ZQ_CreateMutex()),
      m_pVideoLock(ZQ_CreateMutex()),
      m_bGateEnable(0),
      m_bUpRecording(0),
      m_nFrameDropInterval(0),
      m_nFrameCounter(0),
      m_nRecordStartMs(0),
      m_pfnFault(nullptr),
      m_pFaultUser(nullptr),
      m_pfnQsvProbe(nullptr),
      m_pfnNvencProbe(nullptr),
      m_pfnTick(nullptr),
      m_pTickUser(nullptr) {
  m_nPictureBufSize = m_nWidth * m_nHeight * 3;
  for (int i = 0; i < kEngineStreams; ++i) {
    m_pVideoDecOut[i] = nullptr;
    m_pAudioDecOut[i] = nullptr;
    m_nAudioDecOutCapacity[i] = 0;
    m_nAudioDecOutFill[i] = 0;
    m_pDecoders[i] = nullptr;
    m_bDecoderOpen[i] = 0;
    m_nDecodedWidth[i] = 0;
    m_nDecodedHeight[i] = 0;
    m_pAac[i] = nullptr;
    m_bAacOpen[i] = 0;
    m_nLastAudioTs[i] = 0;
    m_nKeyFrameGate[i] = 1;
    m_bDownRecording[i].store(0);
  }
  m_VideoQueued.SetName("VideoQueued");
  m_VideoQueued.Create();
  m_pTerminal = new (std::nothrow) CZQTerminal(this);
  // FFmpeg's messages go into the log from here on: the hardware probes of
  // the first Create speak before the engine has made a codec of its own.
  ZQ_FFmpegRegister();
}

CMediaEngine::~CMediaEngine() {
  // The owner closes first; an engine deleted open must still not leave its
  // encode thread or the terminal's threads working on freed memory.
  Close();
  delete m_pTerminal;
  m_pTerminal = nullptr;
  ZQ_DestroyMutex(m_pMainLock);
  m_pMainLock = nullptr;
  ZQ_DestroyMutex(m_pAudioLock);
  m_pAudioLock = nullptr;
  ZQ_DestroyMutex(m_pVideoLock);
  m_pVideoLock = nullptr;
  m_VideoQueued.Close();
}

uint32_t CMediaEngine::TickMs() const { return m_pfnTick != nullptr ? m_pfnTick(m_pTickUser) : ZQ_GetTickMs(); }

// ---- Create and Close ------------------------------------------------------------------------

// runs on the application's connect thread
int CMediaEngine::Create(const char* remoteIp, const char* localIp, uint16_t port, int fecMethod, int redundancy,
                         int groupSize, int nack) {
  CZQMutex main(m_pMainLock);
  // The refusal comes before any reset: the open connection goes on as it was.
  if (m_bClosed.load() == 0) {
    LOGF_INFO("MediaEngine create failed, should close:%d first!", m_bClosed.load());
    return 0;
  }
  m_nFrameDropInterval.store(0);
  m_nFrameCounter.store(0);
  m_nRecordStartMs.store(0);
  m_nLastAudioTs90k = -1;
  m_bUpRecording.store(0);
  for (int i = 0; i < kEngineStreams; ++i) {
    m_nKeyFrameGate[i] = 1;
    m_bDownRecording[i].store(0);
  }

  LOGF_INFO("MediaEngine create with VideoQuality:%s JittBuff:%d Fec:%s RedunRatio:%d Group:%d Nack:%d",
            kX264Presets[m_nQuality], 0, fecMethod != 0 ? "fix" : "auto", redundancy, groupSize, nack);

  if (!OpenConnection(remoteIp, localIp, port, fecMethod, redundancy, groupSize, nack)) {
    ReleaseConnection();
    return 0;
  }
  m_bClosed.store(0);
  return 1;
}

bool CMediaEngine::OpenConnection(const char* remoteIp, const char* localIp, uint16_t port, int fecMethod,
                                  int redundancy, int groupSize, int nack) {
  // Buffers.
  m_pVideoStreamBuf = Faulted(kEngineStepVideoStreamBuf)
                          ? nullptr
                          : static_cast<uint8_t*>(std::calloc(static_cast<size_t>(std::max(m_nPictureBufSize, 1)), 1));
  if (m_pVideoStreamBuf == nullptr) {
    LOGF_INFO("m_pVideoStreamBuf calloc failed");
    return false;
  }
  m_pAudioStreamBuf = Faulted(kEngineStepAudioStreamBuf)
                          ? nullptr
                          : static_cast<uint8_t*>(std::calloc(kEngineAudioStreamBufBytes, 1));
  if (m_pAudioStreamBuf == nullptr) {
    LOGF_INFO("m_pAudioStreamBuf calloc failed");
    return false;
  }
  for (int i = 0; i < kEngineStreams; ++i) {
    m_pVideoDecOut[i] = Faulted(kEngineStepVideoDecOut, i)
                            ? nullptr
                            : static_cast<uint8_t*>(std::calloc(kEngineVideoDecOutBytes, 1));
    if (m_pVideoDecOut[i] == nullptr) {
      LOGF_INFO("m_pVideoDecOut:%d calloc failed", i);
      return false;
    }
  }
  for (int i = 0; i < kEngineStreams; ++i) {
    m_nAudioDecOutFill[i] = 0;
    m_nAudioDecOutCapacity[i] = kEngineAudioDecOutBytes;
    m_pAudioDecOut[i] = Faulted(kEngineStepAudioDecOut, i)
                            ? nullptr
                            : static_cast<uint8_t*>(std::calloc(kEngineAudioDecOutBytes, 1));
    if (m_pAudioDecOut[i] == nullptr) {
      LOGF_INFO("m_pAudioDecOut:%d calloc failed", i);
      return false;
    }
  }

  // x264, always: the encoder that remains when no hardware encoder opens.
  m_bX264Open = 0;
  m_pX264 = new (std::nothrow) CX264_Encoder();
  m_nHwBitRate = m_nBitRate;
  m_nHwFrameRate = m_nFrameRate;
  ExternParams params;
  FillExternParams(&params, kX264Presets, m_nQuality);
  if (m_pX264 == nullptr || Faulted(kEngineStepX264Open) ||
      !m_pX264->Open(&params, m_nWidth, m_nHeight, m_nFrameRate, m_nBitRate, m_nKeyPeriod)) {
    LOGF_INFO("X264 Enc open failed!");
    return false;
  }
  m_bX264Open = 1;
  m_bHwInUse = 0;

  OpenHardwareEncoders();

  if (m_bHardware == 0) {
    LOGF_INFO("Hardware encode is disable! use x264 enc!");
    m_bHwInUse = 0;
  }

  m_nLastInWidth = 0;
  m_nLastInHeight = 0;
  m_nCanvasRegionWidth = 0;
  m_nCanvasRegionHeight = 0;
  m_pCanvas = nullptr;

  // The receiving side's decoders and AAC objects; AAC object 0 also encodes.
  for (int i = 0; i < kEngineStreams; ++i) {
    m_bDecoderOpen[i] = 0;
    m_pDecoders[i] = new (std::nothrow) CX264_Decoder();
    if (m_pDecoders[i] == nullptr || Faulted(kEngineStepDecoderOpen, i) || !m_pDecoders[i]->Open()) {
      LOGF_INFO("X264 Dec:%d open failed!", i);
      return false;
    }
    m_bDecoderOpen[i] = 1;
    m_nDecodedWidth[i] = 0;
    m_nDecodedHeight[i] = 0;
  }
  for (int i = 0; i < kEngineStreams; ++i) {
    m_bAacOpen[i] = 0;
    m_pAac[i] = new (std::nothrow) CZQAudioFdkAac();
    if (m_pAac[i] == nullptr || Faulted(kEngineStepAacOpen, i) || m_pAac[i]->Open() != 1) {
      LOGF_INFO("CZQAudioFdkAac:%d open fail...\n", i);
      return false;
    }
    m_bAacOpen[i] = 1;
    m_nLastAudioTs[i] = 0;
  }

  // The video queue, its elements sized for the encoder in use.
  if (m_bHwInUse != 0) {
    int format = -1;
    int w = 0;
    int h = 0;
    if (m_pQsv != nullptr) m_pQsv->GetInputFormat(&format, &w, &h);
    if (m_pNvenc != nullptr) m_pNvenc->GetInputFormat(&format, &w, &h);
    m_nHwPixelFormat = format;
    m_nHwFrameSize =
        format == -1 ? -1 : av_image_get_buffer_size(static_cast<AVPixelFormat>(format), w, h, kImageAlign);
    if (m_nHwFrameSize < 0 || format == -1) {
      LOGF_ERROR("av_image_get_buffer_size failed:%d! format:%d\n", m_nHwFrameSize, format);
      return false;
    }
    m_pVideoQueue = Faulted(kEngineStepVideoQueue)
                        ? nullptr
                        : CreateDualQueue(kEngineVideoPacks, m_nHwFrameSize + kEngineHwPackExtraBytes);
    if (m_pVideoQueue == nullptr) {
      LOGF_ERROR("MsgQCreate for video hw encode failed, size:%d!\n", m_nHwFrameSize);
      return false;
    }
  } else {
    m_pVideoQueue = Faulted(kEngineStepVideoQueue) ? nullptr : CreateDualQueue(kEngineVideoPacks, kEngineVideoPackBytes);
    if (m_pVideoQueue == nullptr) {
      LOGF_INFO("MsgQCreate for video encode failed!\n");
      return false;
    }
  }

  m_bRunning.store(1);
  m_EncodeThread.SetName("VideoEncodeThr");
  if (Faulted(kEngineStepEncodeThread) ||
      m_EncodeThread.Create(&CMediaEngine::VideoEncodeThreadProc, &CMediaEngine::OnVideoEncodeThreadStop, this) != 1) {
    LOGF_INFO("VideoEncodeThread create failed!.");
    return false;
  }

  const char* remoteText = remoteIp != nullptr ? remoteIp : "null";
  int online = -1;
  if (m_pTerminal != nullptr) {
    m_pTerminal->IFace_SetTransParams(fecMethod, redundancy, groupSize, nack);
    m_pTerminal->SetVideoFrameRateForSmoother(static_cast<uint32_t>(m_nFrameRate));
    online = m_pTerminal->IFace_OnlineUser(remoteIp, localIp, port);
  }
  if (online != 0) {
    LOGF_ERROR("IFace_OnlineUser failed with type:%d  Local ip:%s port:%d  Remote ip:%s port:%d!", kTerminalType,
               localIp != nullptr ? localIp : "null", 0, remoteText, port);
    return false;
  }
  LOGF_INFO("IFace_OnlineUser success with type:%d  Local ip:%s port:%d  Remote ip:%s port:%d!", kTerminalType,
            localIp, 0, remoteText, port);
  return true;
}

// Quick Sync first, then NVENC; each only while no hardware encoder is in
// use. Neither failing is a failure of Create.
void CMediaEngine::OpenHardwareEncoders() {
  const bool qsv = m_pfnQsvProbe != nullptr ? m_pfnQsvProbe() : CQsv264_Encoder::IsHardwareSupported();
  if (qsv && m_bHwInUse == 0) {
    LOGF_INFO("Qsv Hardware Encode is support by this machine!");
    m_nHwFrameSize = 0;
    m_bQsvOpen = 0;
    m_pQsv = m_pQsvVariant != nullptr ? new (std::nothrow) CQsv264_Encoder(*m_pQsvVariant)
                                      : new (std::nothrow) CQsv264_Encoder();
    ExternParams params;
    FillExternParams(&params, kQsvPresets, m_nQuality);
    if (m_pQsv == nullptr || !m_pQsv->Open(&params, m_nWidth, m_nHeight, m_nHwFrameRate, m_nHwBitRate)) {
      LOGF_ERROR("QsvH264 Enc open failed, will use other enc!");
      delete m_pQsv;
      m_pQsv = nullptr;
    } else {
      m_pHwFrame = av_frame_alloc();
      if (m_pHwFrame != nullptr) {
        LOGF_INFO("QsvH264 Enc open success!, support qsv hardware enc!");
        m_bQsvOpen = 1;
        m_bHwInUse = 1;
      } else {
        m_pQsv->Close();
        delete m_pQsv;
        m_pQsv = nullptr;
        LOGF_ERROR("QsvH264 av_frame_alloc failed!, use other enc!");
        m_bQsvOpen = 0;
        m_bHwInUse = 0;
      }
    }
  } else {
    LOGF_INFO("Qsv Hardware Encode is Not support by this machine!");
  }

  const bool nvenc = m_pfnNvencProbe != nullptr ? m_pfnNvencProbe() : CNvi264_Encoder::IsHardwareSupported();
  if (nvenc && m_bHwInUse == 0) {
    m_nHwFrameSize = 0;
    m_bNvencOpen = 0;
    m_pNvenc = m_pNvencVariant != nullptr ? new (std::nothrow) CNvi264_Encoder(*m_pNvencVariant)
                                          : new (std::nothrow) CNvi264_Encoder();
    ExternParams params;
    FillExternParams(&params, kNvencPresets, m_nQuality);
    if (m_pNvenc == nullptr || !m_pNvenc->Open(&params, m_nWidth, m_nHeight, m_nHwFrameRate, m_nHwBitRate)) {
      LOGF_ERROR("NviH264 Enc not support, will use other enc!");
      delete m_pNvenc;
      m_pNvenc = nullptr;
    } else {
      m_pHwFrame = av_frame_alloc();
      if (m_pHwFrame != nullptr) {
        LOGF_INFO("NviH264 Enc open success!, support nvi hardware enc!");
        m_bNvencOpen = 1;
        m_bHwInUse = 1;
      } else {
        m_pNvenc->Close();
        delete m_pNvenc;
        m_pNvenc = nullptr;
        LOGF_ERROR("NviH264 av_frame_alloc failed!, use other enc!");
        m_bNvencOpen = 0;
        m_bHwInUse = 0;
      }
    }
  } else if (m_bHwInUse == 0) {
    LOGF_INFO("Nvi Hardware Encode is Not support by this machine!");
  }
}

void CMediaEngine::ReleaseConnection() {
  // The encode thread ends at the quit element, or at running = 0 when no
  // element is free to carry it.
  if (m_pVideoQueue != nullptr) {
    unsigned char* quit = PopFreePack(m_pVideoQueue);
    if (quit != nullptr) {
      SetPackType(quit, kEnginePackQuit);
      PushFullPack(m_pVideoQueue, quit);
    }
  }
  m_bRunning.store(0);
  WakeEncodeThread();
  m_EncodeThread.Close();
  if (m_pVideoQueue != nullptr) DestroyDualQueue(&m_pVideoQueue);

  for (int i = 0; i < kEngineStreams; ++i) {
    std::free(m_pAudioDecOut[i]);
    m_pAudioDecOut[i] = nullptr;
    m_nAudioDecOutCapacity[i] = 0;
    m_nAudioDecOutFill[i] = 0;
  }
  for (int i = 0; i < kEngineStreams; ++i) {
    std::free(m_pVideoDecOut[i]);
    m_pVideoDecOut[i] = nullptr;
  }
  std::free(m_pVideoStreamBuf);
  m_pVideoStreamBuf = nullptr;
  std::free(m_pAudioStreamBuf);
  m_pAudioStreamBuf = nullptr;
  std::free(m_pCanvas);
  m_pCanvas = nullptr;

  if (m_pX264 != nullptr) {
    if (m_bX264Open != 0) m_pX264->Close();
    delete m_pX264;
    m_pX264 = nullptr;
  }
  m_bX264Open = 0;
  if (m_pQsv != nullptr) {
    if (m_bQsvOpen != 0) m_pQsv->Close();
    delete m_pQsv;
    m_pQsv = nullptr;
  }
  m_bQsvOpen = 0;
  if (m_pNvenc != nullptr) {
    if (m_bNvencOpen != 0) m_pNvenc->Close();
    delete m_pNvenc;
    m_pNvenc = nullptr;
  }
  m_bNvencOpen = 0;
  m_bHwInUse = 0;
  av_frame_free(&m_pHwFrame);
  m_nHwFrameSize = 0;
  m_nHwPixelFormat = -1;

  for (int i = 0; i < kEngineStreams; ++i) {
    if (m_pDecoders[i] != nullptr) {
      if (m_bDecoderOpen[i] != 0) m_pDecoders[i]->Close();
      delete m_pDecoders[i];
      m_pDecoders[i] = nullptr;
    }
    m_bDecoderOpen[i] = 0;
  }
  for (int i = 0; i < kEngineStreams; ++i) {
    if (m_pAac[i] != nullptr) {
      if (m_bAacOpen[i] != 0) m_pAac[i]->Close();
      delete m_pAac[i];
      m_pAac[i] = nullptr;
    }
    m_bAacOpen[i] = 0;
  }
}

void CMediaEngine::Close() {
  {
    CZQMutex main(m_pMainLock);
    CZQMutex audio(m_pAudioLock);
    CZQMutex video(m_pVideoLock);
    if (m_bClosed.load() != 0) return;
    m_bClosed.store(1);
    if (m_pTerminal != nullptr) {
      CZQMutex online(m_pTerminal->OnlineLock());
      m_pTerminal->IFace_OfflineUser();
    }
    ReleaseConnection();
    m_bUpRecording.store(0);
    m_UpRecorder.Close();
    for (int i = 0; i < kEngineStreams; ++i) {
      m_bDownRecording[i].store(0);
      m_DownRecorders[i].Close();
    }
    m_BmpZoom.Close();
    m_nRecordStartMs.store(0);
    m_nLastAudioTs90k = -1;
  }
  // The connection's buffers (the picture queue, the decoders' pictures, the
  // encoders' and the transport's) were taken and freed by its threads, each
  // in its own heap arena, where the freed pages stay resident: some tens of
  // MB more with every call. They go back to the system here, outside the
  // locks.
  plat::ReleaseFreeHeapMemory();
}

// ---- Owner interface ---------------------------------------------------------------------------

// runs on the network watch thread
int CMediaEngine::SetFrameDropInterval(int interval) {
  if (m_bClosed.load() != 0 || m_bX264Open == 0) return 0;
  m_nFrameDropInterval.store(static_cast<uint32_t>(interval));
  return 1;
}

// runs on the request channel's receive thread
void CMediaEngine::OnRemoteIdrRequest() {
  if (m_bClosed.load() != 0 || m_bX264Open == 0 || m_pX264 == nullptr) return;
  if (m_bHwInUse == 0) {
    m_pX264->ForceIdr();
    return;
  }
  if (m_pQsv != nullptr && m_bQsvOpen != 0) m_pQsv->ForceIdr();
  if (m_pNvenc != nullptr && m_bNvencOpen != 0) m_pNvenc->ForceIdr();
}

void CMediaEngine::OnVideoFrameDecoded(int, const uint8_t*, int, int, int, int) {}

void CMediaEngine::OnAudioFrameDecoded(int, const uint8_t*, int, int) {}

void CMediaEngine::GetLossRates(float* videoPeerLoss, float* videoLocalLoss, float* audioPeerLoss,
                                float* audioLocalLoss) {
  if (m_pTerminal != nullptr) {
    m_pTerminal->IFace_GetLossRates(videoPeerLoss, videoLocalLoss, audioPeerLoss, audioLocalLoss);
    return;
  }
  for (float* out : {videoPeerLoss, videoLocalLoss, audioPeerLoss, audioLocalLoss}) {
    if (out != nullptr) *out = 100.0f;
  }
}

void CMediaEngine::GetBitrate(float* videoSend, float* videoRecv, float* audioSend, float* audioRecv) {
  if (m_pTerminal != nullptr) {
    m_pTerminal->IFace_GetBitrate(videoSend, videoRecv, audioSend, audioRecv);
    return;
  }
  for (float* out : {videoSend, videoRecv, audioSend, audioRecv}) {
    if (out != nullptr) *out = 0.0f;
  }
}
