/*
 * Puts one mutex and two flags around a single capture thread. Create builds the thread in
 * playback-loopback mode, StartAudio starts it once, StopAudio stops it and Close deletes it. Each
 * step checks the closed and started flags under the lock, so out-of-order calls are logged and
 * ignored.
 */
#include "engine/audio/CoreAudioCapture.h"

#include "base/zqlog/ZQLog.h"
#include "engine/audio/CoreAudioCaptureThread.h"

CCoreAudioCapture::CCoreAudioCapture()
    : m_pCaptureThread(nullptr), m_pSection(ZQ_CreateMutex()), m_bClosed(1), m_bStarted(0) {}

CCoreAudioCapture::~CCoreAudioCapture() {
  if (m_pSection != nullptr) {
    ZQ_DestroyMutex(m_pSection);
    m_pSection = nullptr;
  }
}

int CCoreAudioCapture::Create(const AudioCaptureParams* params, void* user) {
  CZQMutex lock(m_pSection);
  if (m_bClosed == 0) {
    LOGF_INFO("CCoreAudioCapture create failed, close first!");
    return 0;
  }
  if (params == nullptr || params->nBitsPerSample != 16 || params->nChannels != 2) {
    LOGF_INFO("CCoreAudioCapture create failed, bit per sample:%d channels:%d not support now!",
              params != nullptr ? params->nBitsPerSample : 0, params != nullptr ? params->nChannels : 0);
    return 0;
  }
  // Microphone flag 0 and render flag 1 select the loopback of the playback device alone.
  m_pCaptureThread = new CCoreAudioCaptureThread(params, user, 0, 1);
  m_bClosed = 0;
  m_bStarted = 0;
  return 1;
}

void CCoreAudioCapture::StartAudio() {
  CZQMutex lock(m_pSection);
  if (m_pCaptureThread == nullptr || m_bClosed != 0 || m_bStarted != 0) {
    LOGF_INFO("CCoreAudioCapture StartAudio failed, m_bClosed:%d  m_bStarted:%d!", m_bClosed, m_bStarted);
    return;
  }
  if (m_pCaptureThread->Start()) {
    m_bStarted = 1;
  } else {
    LOGF_INFO("CCoreAudioCapture StartAudio failed!");
  }
}

void CCoreAudioCapture::StopAudio() {
  CZQMutex lock(m_pSection);
  if (m_pCaptureThread != nullptr && m_bClosed == 0 && m_bStarted == 1) {
    // m_bStarted stays 1, so a later StartAudio is refused until Close and Create reset it.
    m_pCaptureThread->Stop();
    return;
  }
  LOGF_INFO("CCoreAudioCapture StopAudio failed, m_bClosed:%d  m_bStarted:%d!", m_bClosed, m_bStarted);
}

void CCoreAudioCapture::Close() {
  CZQMutex lock(m_pSection);
  // A repeated Close does nothing; the thread is stopped before it is deleted.
  if (m_bClosed == 1) return;
  m_bClosed = 1;
  m_bStarted = 0;
  if (m_pCaptureThread != nullptr) {
    m_pCaptureThread->Stop();
    delete m_pCaptureThread;
    m_pCaptureThread = nullptr;
  }
}
