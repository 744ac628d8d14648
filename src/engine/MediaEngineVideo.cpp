// The video half of the media engine: for now only the encode thread's
// queue handling (elements are given back unencoded) and the canvas size;
// the picture input takes nothing yet.
#include <cstring>

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "engine/MediaEngine.h"

namespace {

uint32_t Ceil16(uint32_t x) { return (x + 15u) & ~15u; }
uint32_t Ceil8(uint32_t x) { return (x + 7u) & ~7u; }

uint32_t PackType(const unsigned char* pack) {
  uint32_t type = 0;
  std::memcpy(&type, pack, sizeof(type));
  return type;
}

}  // namespace

void MediaEngine_CanvasSize(uint32_t rw, uint32_t rh, uint32_t encW, uint32_t encH, uint32_t* canvasW,
                            uint32_t* canvasH) {
  uint32_t cw = Ceil16(rw);
  uint32_t ch = Ceil8(rh);
  if (encW != 0 && encH != 0) {
    // The products are taken in 64 bits so that no region size can wrap them.
    const uint32_t wc = Ceil16(static_cast<uint32_t>(static_cast<uint64_t>(rh) * encW / encH));
    if (wc > rw) {
      cw = wc;
      ch = Ceil8(rh);
    } else if (wc < rw) {
      cw = Ceil16(rw);
      ch = Ceil16(static_cast<uint32_t>(static_cast<uint64_t>(rw) * encH / encW));
    }
  }
  if (canvasW != nullptr) *canvasW = cw;
  if (canvasH != nullptr) *canvasH = ch;
}

void CMediaEngine::SendVideoData(const GdiFrameDesc*, uint32_t, uint32_t, uint32_t, const uint8_t*) {}

void CMediaEngine::SendVideoData(int, const AVFrame*) {}

int CMediaEngine::CopyRoiToCanvas(const uint8_t*, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t, uint8_t*,
                                  uint32_t, uint32_t) {
  return -1;
}

uint32_t CMediaEngine::VideoEncodeThreadProc(void* pEngine) {
  if (pEngine == nullptr) {
    LOGF_INFO("Point is NULL!\n");
    return static_cast<uint32_t>(-1);
  }
  return static_cast<CMediaEngine*>(pEngine)->EncodeLoop();
}

int CMediaEngine::OnVideoEncodeThreadStop(void* pEngine) {
  if (pEngine != nullptr) static_cast<CMediaEngine*>(pEngine)->m_bRunning.store(0);
  return 0;
}

// runs on "VideoEncodeThr"
uint32_t CMediaEngine::EncodeLoop() {
  while (m_bRunning.load() == 1 && m_pVideoQueue != nullptr) {
    unsigned char* pack = PopQueue(m_pVideoQueue->ptFullQueId);
    if (pack == nullptr) {
      ZQ_SleepMs(kEngineEncodeIdleMs);
      continue;
    }
    // The closing engine is about to destroy the queue.
    if (m_bRunning.load() == 0) return 0;
    const uint32_t type = PackType(pack);
    PushFreePack(m_pVideoQueue, pack);
    if (type == kEnginePackQuit) return 0;
  }
  return 0;
}
