#include "app/capture/AudioCollect.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "app/capture/MediaFeedRules.h"
#include "base/zqlog/ZQLog.h"
#include "engine/audio/CoreAudioCapture.h"
#include "engine/MediaEngine.h"

namespace {
constexpr int32_t kCollectSampleRate = 44100;
constexpr int32_t kCollectBitsPerSample = 16;
constexpr int32_t kCollectChannels = 2;
constexpr int32_t kCollectChunkBytes = 4096;

std::atomic<int64_t> g_nCallbackCalls{0};

// The PCM dump. Only this process writes it; other readers may open it
// while it grows.
constexpr const char* kBackPcmName = "back.pcm";
std::mutex g_backPcmLock;
FILE* g_hBackPcmOutfile = nullptr;        // guarded by g_backPcmLock
std::string g_backPcmPath = kBackPcmName;  // guarded by g_backPcmLock
}  // namespace

// The capture thread calls this by name once per chunk, with the
// CAudioCollect that opened the capture as user pointer.
int CallBack_AudioCollect(uint8_t* data, uint32_t length, void* user) {
  if (g_nCallbackCalls.fetch_add(1) == 0) {
    // The pointer goes out as a pointer: an int would cut it in half.
    LOGF_INFO("CallBack_AudioCollect first call with len=%d data=%p", static_cast<int>(length),
              static_cast<void*>(data));
  }
  if (user != nullptr) static_cast<CAudioCollect*>(user)->OnAudioChunk(data, length);
  return 0;
}

int64_t CAudioCollect::CallbackCalls() { return g_nCallbackCalls.load(); }

CAudioCollect::CAudioCollect(CMediaEngine* engine) : m_pEngine(engine) {}

CAudioCollect::~CAudioCollect() { CloseAudioCollect(); }

int CAudioCollect::OpenAudioCollect() {
  CloseAudioCollect();
  m_pAudioCapture = new CCoreAudioCapture();
  AudioCaptureParams params{};
  params.nSampleRate = kCollectSampleRate;
  params.nBitsPerSample = kCollectBitsPerSample;
  params.nChannels = kCollectChannels;
  params.nChunkBytes = kCollectChunkBytes;
  const int ret = m_pAudioCapture->Create(&params, this);
  if (ret == 1) {
    m_pAudioCapture->StartAudio();
    return 1;
  }
  LOGF_ERROR("OpenAudioCollect failed!!!!!!!!!!!!!");
  return ret;
}

void CAudioCollect::CloseAudioCollect() {
  m_bAudioSeen = 0;
  if (m_pAudioCapture != nullptr) {
    m_pAudioCapture->StopAudio();
    m_pAudioCapture->Close();
    delete m_pAudioCapture;
    m_pAudioCapture = nullptr;
  }
  // The capture thread is gone: a level left over would show on the next
  // connection's meter until its first chunk.
  m_nAudioLevel = 0;
}

// runs on "AudioCaptureThread"
void CAudioCollect::OnAudioChunk(const uint8_t* data, uint32_t length) {
  if (m_bAudioEnabled.load() == 0) return;
  m_nAudioLevel = AudioLevel_OfChunk(data, length);
  m_bAudioSeen = 1;
  if (m_bSending.load() == 1) {
    ++m_nChunksSent;
    if (m_pEngine != nullptr) m_pEngine->SendAudioData(data, length);
  }
}

void DumpBackPcm(const uint8_t* data, uint32_t len) {
  std::lock_guard<std::mutex> guard(g_backPcmLock);
  if (g_hBackPcmOutfile == nullptr) {
    // Created once and emptied, like CREATE_ALWAYS: a dump holds one run.
    g_hBackPcmOutfile = std::fopen(g_backPcmPath.c_str(), "wb");
    if (g_hBackPcmOutfile == nullptr) {
      LOGF_ERROR("g_hBackPcmOutfile == INVALID_HANDLE_VALUE");
      return;
    }
  }
  if (data == nullptr || len == 0) return;
  std::fwrite(data, 1, len, g_hBackPcmOutfile);
  // Flushed at once: what was dumped is on disk even when the process ends
  // without closing the file.
  std::fflush(g_hBackPcmOutfile);
}

void ResetBackPcm(const char* path) {
  std::lock_guard<std::mutex> guard(g_backPcmLock);
  if (g_hBackPcmOutfile != nullptr) std::fclose(g_hBackPcmOutfile);
  g_hBackPcmOutfile = nullptr;
  g_backPcmPath = path != nullptr ? path : kBackPcmName;
}
