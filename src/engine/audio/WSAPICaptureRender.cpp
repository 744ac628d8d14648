/*
 * Opens a platform audio stream on the default device of the chosen type and turns its packets
 * into converted PCM in one fixed output buffer. CaptureCreate runs the set-up in order: device,
 * activated client, device period, mix format rewritten to 16-bit, converter from the device's
 * rate and channels to the record's, stream initialize, start. The capture thread then alternates
 * GetNextPacketSize and GetBuffer, which converts through ConvertPacket and reads OutputBuffer and
 * OutputLength. Every device call stores its result in m_hrLast. Release undoes the set-up and
 * must run before CaptureCreate is called again.
 */
#include "engine/audio/WSAPICaptureRender.h"

#include <algorithm>
#include <cstring>

#include "base/zqlog/ZQLog.h"
#include "engine/audio/CoreAudioCapture.h"

CWSAPICaptureRender::CWSAPICaptureRender()
    : m_bType(1),
      m_hnsDevicePeriod(0),
      m_nOutLen(0),
      m_pOutBuf(new uint8_t[kOutputCapacity]()),
      m_bStarted(0),
      m_pDevice(nullptr),
      m_pCaptureClient(nullptr),
      m_pMixFormat(nullptr),
      m_nOutCapacity(kOutputCapacity),
      m_dwFlags(0),
      m_hrLast(0),
      m_pAudioClient(nullptr),
      m_pData(nullptr),
      m_nFrames(0) {}

CWSAPICaptureRender::~CWSAPICaptureRender() {
  // An owner that forgot Release still gets the stream and device back.
  Release();
  delete[] m_pOutBuf;
  m_ConversionStreamFFmpeg.CloseStream();
}

// Any type other than 1 opens the recording flow. The error lands in m_hrLast, so a caller can
// tell a missing endpoint from other failures through LastResult.
plat::AudioDevice* CWSAPICaptureRender::GetDefaultDevice(int type) {
  int error = 0;
  plat::AudioDevice* device =
      plat::AudioDevice::OpenDefault(type == 1 ? plat::kAudioFlowRender : plat::kAudioFlowCapture, &error);
  if (device == nullptr) {
    m_hrLast = error;
    // A server that cannot be reached is the failure to reach the device
    // enumerator; a server without such a device is no default endpoint.
    if (error != plat::kAudioErrNoEntity) {
      LOGF_INFO("GetDefaultDevice failed:%d return:%d! bType:%d", 0, error, type);
    }
  }
  return device;
}

// Each failing step returns at once and keeps what was already acquired. Release, which the
// destructor also calls, frees those pieces, so a failed set-up needs no cleanup here.
bool CWSAPICaptureRender::CaptureCreate(const AudioCaptureParams* params) {
  m_pDevice = GetDefaultDevice(m_bType);
  if (m_pDevice == nullptr) {
    LOGF_INFO("GetDefaultDevice failed! bType:%d", m_bType);
    return false;
  }
  m_pAudioClient = m_pDevice->Activate();
  if (m_pAudioClient == nullptr) {
    m_hrLast = plat::kAudioErrBadState;
    LOGF_INFO("Device Activate failed! bType:%d", m_bType);
    return false;
  }
  m_hrLast = m_pAudioClient->GetDevicePeriod(&m_hnsDevicePeriod);
  if (m_hrLast != 0) {
    LOGF_INFO("GetDevicePeriod failed! bType:%d", m_bType);
    return false;
  }
  // The record is allocated before the query, so a failed GetMixFormat still leaves it for Release
  // to delete.
  m_pMixFormat = new WaveFormatEx;
  m_hrLast = m_pAudioClient->GetMixFormat(m_pMixFormat);
  if (m_hrLast != 0) {
    LOGF_INFO("GetMixFormat failed! bType:%d", m_bType);
    return false;
  }
  if (!AdjustFormatTo16Bits(m_pMixFormat)) return false;
  if (!m_ConversionStreamFFmpeg.OpenStream(m_pMixFormat->nChannels, static_cast<int>(m_pMixFormat->nSamplesPerSec),
                                           params->nChannels, params->nSampleRate)) {
    LOGF_INFO("m_ConversionStreamFFmpeg.OpenStream failed!! with params: IN:%d-%d OUT:%d-%d",
              m_pMixFormat->nChannels, static_cast<int>(m_pMixFormat->nSamplesPerSec), params->nChannels,
              params->nSampleRate);
    return false;
  }
  // The stream is initialized with the rewritten 16-bit format, so the device delivers samples the
  // converter opened above already expects; type 1 asks for loopback.
  m_hrLast = m_pAudioClient->Initialize(m_bType == 1, *m_pMixFormat);
  if (m_hrLast != 0) {
    LOGF_INFO("CaptureCreate Initialize failed! bType:%d", m_bType);
    return false;
  }
  // The audio client hands its packets out itself: its capture side is the
  // same object once the stream exists.
  m_pCaptureClient = m_pAudioClient;
  m_hrLast = m_pAudioClient->Start();
  if (m_hrLast != 0) {
    LOGF_INFO("CaptureCreate Start failed! bType:%d", m_bType);
    return false;
  }
  // The started flag tells Release to stop the stream before deleting it.
  m_bStarted = 1;
  m_pData = nullptr;
  return true;
}

// Example: float stereo at 48000 Hz becomes PCM with nBlockAlign 2*16/8 = 4 and nAvgBytesPerSec
// 4*48000 = 192000.
bool CWSAPICaptureRender::AdjustFormatTo16Bits(WaveFormatEx* format) {
  if (format->wFormatTag == plat::kWaveFormatIeeeFloat) {
    format->wFormatTag = plat::kWaveFormatPcm;
  } else if (format->wFormatTag == plat::kWaveFormatExtensible) {
    if (format->SubFormat == plat::WaveSubFormat::kIeeeFloat) {
      format->SubFormat = plat::WaveSubFormat::kPcm;
      format->wValidBitsPerSample = 16;
    } else if (format->SubFormat == plat::WaveSubFormat::kPcm && format->wBitsPerSample == 16 &&
               format->wValidBitsPerSample == 16) {
      return true;  // already what the stream delivers
    } else {
      return false;
    }
  } else if (format->wFormatTag == plat::kWaveFormatPcm && format->wBitsPerSample == 16) {
    // A device that mixes in 16-bit PCM already delivers what the converter takes.
    return true;
  } else {
    LOGF_INFO("AdjustFormatTo16Bits failed! unsupport format:%d", format->wFormatTag);
    return false;
  }
  // Only the two float branches reach here; formats accepted unchanged returned earlier with their
  // fields untouched.
  format->nBlockAlign = static_cast<uint16_t>(format->nChannels * 16 / 8);
  format->wBitsPerSample = 16;
  format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
  return true;
}

bool CWSAPICaptureRender::GetNextPacketSize(uint32_t* frames) {
  if (m_pCaptureClient == nullptr) return false;
  m_hrLast = m_pCaptureClient->GetNextPacketSize(frames);
  return m_hrLast == 0;
}

// The output length is cleared first, so a failed read never leaves the previous packet's length
// behind. Only the frames ConvertPacket took are released, and the rest of the packet stays for
// the next read.
bool CWSAPICaptureRender::GetBuffer() {
  m_nOutLen = 0;
  if (m_pCaptureClient == nullptr) return false;
  m_hrLast = m_pCaptureClient->GetBuffer(&m_pData, &m_nFrames, &m_dwFlags);
  if (m_hrLast != 0) return false;
  const uint32_t taken = ConvertPacket(m_pData, m_nFrames, m_dwFlags);
  m_pCaptureClient->ReleaseBuffer(taken);
  return true;
}

// Example: a stereo 960-frame packet with block align 4, where MaxInputFrames gives 512, converts
// 512*4 = 2048 bytes and returns 512. A fit of 0 or less applies no limit.
uint32_t CWSAPICaptureRender::ConvertPacket(const uint8_t* data, uint32_t frames, uint32_t flags) {
  m_nOutLen = 0;
  if (frames == 0) return 0;
  const int channels = m_ConversionStreamFFmpeg.InChannels();
  const uint32_t blockAlign = m_pMixFormat != nullptr ? m_pMixFormat->nBlockAlign
                                                      : static_cast<uint32_t>(channels > 0 ? channels * 2 : 0);
  // Only as much as fits the output buffer; the rest stays for the next read.
  uint32_t slice = frames;
  const int fit = m_ConversionStreamFFmpeg.MaxInputFrames(static_cast<uint32_t>(m_nOutCapacity));
  if (fit > 0 && slice > static_cast<uint32_t>(fit)) slice = static_cast<uint32_t>(fit);
  const uint32_t bytes = slice * blockAlign;
  const uint8_t* src = data;
  if ((flags & plat::kAudioPacketSilent) != 0) {
    // A silent packet's bytes mean nothing; it stands for zeros.
    if (m_silence.size() < bytes) m_silence.assign(bytes, 0);
    src = m_silence.data();
  }
  // outLen goes in as the buffer's capacity and comes back as the bytes written.
  uint32_t outLen = static_cast<uint32_t>(m_nOutCapacity);
  if (m_ConversionStreamFFmpeg.ReSample(static_cast<int>(bytes), src, m_pOutBuf, &outLen)) {
    m_nOutLen = static_cast<int>(outLen);
  }
  return slice;
}

// The capture alias is cleared first because it points at the audio client deleted below. Every
// pointer is nulled, so Release can run repeatedly, including from the destructor after an
// explicit call.
void CWSAPICaptureRender::Release() {
  m_pCaptureClient = nullptr;
  if (m_pAudioClient != nullptr) {
    if (m_bStarted == 1) m_pAudioClient->Stop();
    delete m_pAudioClient;
    m_pAudioClient = nullptr;
  }
  m_bStarted = 0;
  delete m_pMixFormat;
  m_pMixFormat = nullptr;
  m_ConversionStreamFFmpeg.CloseStream();
  delete m_pDevice;
  m_pDevice = nullptr;
}
