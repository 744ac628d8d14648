// The video half of the media engine: the two picture inputs (desktop
// pictures, placed on a black canvas of the encoder's aspect ratio, and
// camera frames), the frame-drop rule, and "VideoEncodeThr", which encodes
// the queued pictures, records each access unit while recording and hands it
// to the terminal.
//
// Departures from the obvious:
// - The desktop picture is checked against the length it comes with, and
//   its region on all four edges, in 64-bit arithmetic before anything is
//   read or sized from them: an empty, negative or out-of-range region drops
//   the picture with a line. (A region past an edge would be read outside
//   the buffer; a negative width would size a canvas of gigabytes.)
// - The scaler is keyed on the source's format and size, not on the input
//   picture's size alone: a camera that changes its pixel format at the same
//   size, or a desktop picture after a camera frame of the same size, gets a
//   scaler of its own instead of a conversion failure for every later
//   picture. CZQBmpZoom::Create keeps the context while the key stands, so
//   asking for it at every picture costs a comparison.
// - A picture larger than the queue element (an encoder size above the
//   element's 1920 x 1080) is dropped with a line, never written past the
//   element.
// - A recorded access unit is stamped with the tick at which its picture was
//   handed in (kept in the element head), not the tick at which it left the
//   encoder: pictures that waited in the queue and were encoded back to back
//   keep the spacing they were taken at, so the recording plays at the pace
//   of the capture. The timestamps strictly increase: one that would not
//   gets the previous timestamp + 1 (90 kHz). A recording start taken at
//   tick 0 is kept as 2^32, which reads as set and is 0 in the 32 bits the
//   timestamps use.
// - The desktop input works on the engine it is called on; the program has
//   one (g_pEngine).
// - A region that is the whole picture and exactly the canvas's size (a
//   desktop of the encoder's aspect ratio) is scaled straight from the
//   caller's picture: copying it onto the canvas first would give the same
//   pixels at the cost of a full-picture copy per picture.
// - With nothing queued, "VideoEncodeThr" waits on an event that every
//   queued picture and the stop post, rather than polling the queue every
//   2 ms: the poll woke the thread about fifteen times per picture at 30
//   pictures per second, for a few percent of its CPU, and held each picture
//   up to 2 ms before its encode began.
// - A desktop picture (or canvas) of the encoder's own even size is
//   converted to I420 by BgrToI420 rather than libswscale: there is nothing
//   to scale, and libswscale's same-size converter costs about a sixth of
//   the send path's CPU. Its output is within one level of libswscale's.
// - The camera's x11grab pictures (bgr0) are converted by the same
//   converter's 4-byte form inside CZQBmpZoom, which scales the I420 planes
//   with libswscale where the size changes; other camera formats and a
//   hardware encoder's input format stay with libswscale.
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "engine/picture/BgrToI420.h"
#include "engine/MediaEngine.h"

namespace {

constexpr uint32_t kBgrBytesPerPixel = 3;
// The largest canvas: the scaler's row and picture sizes are ints.
constexpr uint64_t kCanvasMaxBytes = 0x7FFFFFFFu;
// Offsets of the element head's words.
constexpr size_t kPackTypeOffset = 0;
constexpr size_t kPackLengthOffset = 4;
constexpr size_t kPackWordOffset = 8;
constexpr size_t kPackInputTickOffset = 12;  // in the head's unused bytes: the tick the picture came in at
// The recording start of a first access unit taken at tick 0 (see above).
constexpr int64_t kRecordStartAtTickZero = int64_t{1} << 32;

uint32_t Ceil16(uint32_t x) { return (x + 15u) & ~15u; }
uint32_t Ceil8(uint32_t x) { return (x + 7u) & ~7u; }

// The element head's words are the engine's own, in the machine's order.
uint32_t GetPackWord(const unsigned char* pack, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, pack + offset, sizeof(v));
  return v;
}

void SetPackWord(unsigned char* pack, size_t offset, uint32_t v) { std::memcpy(pack + offset, &v, sizeof(v)); }

// Whether the region (rx, ry, rw x rh) is non-empty and lies inside a w x h
// picture; 64 bits, so that no sum can wrap.
bool RegionInside(int64_t rx, int64_t ry, int64_t rw, int64_t rh, uint32_t w, uint32_t h) {
  return rw > 0 && rh > 0 && rx >= 0 && ry >= 0 && rx + rw <= static_cast<int64_t>(w) &&
         ry + rh <= static_cast<int64_t>(h);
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

// ---- Picture input ---------------------------------------------------------------------------

// Under the video lock.
bool CMediaEngine::DropThisPicture() {
  const uint32_t n = m_nFrameDropInterval.load();
  const uint32_t k = m_nFrameCounter.load();
  m_nFrameCounter.store(k + 1);
  return n != 0 && k % n == 0;
}

uint32_t CMediaEngine::PicturePayloadBytes() const {
  return m_bHwInUse != 0 ? static_cast<uint32_t>(m_nHwFrameSize)
                         : static_cast<uint32_t>(m_nWidth) * static_cast<uint32_t>(m_nHeight) * 3u / 2u;
}

uint32_t CMediaEngine::PackBytes() const {
  return m_bHwInUse != 0 ? static_cast<uint32_t>(m_nHwFrameSize + kEngineHwPackExtraBytes)
                         : static_cast<uint32_t>(kEngineVideoPackBytes);
}

// Under the video lock.
unsigned char* CMediaEngine::TakeFreePack() {
  if (m_pVideoQueue == nullptr) return nullptr;
  const uint32_t payload = PicturePayloadBytes();
  if (static_cast<uint64_t>(payload) + kEngineVideoPackHeadBytes > PackBytes()) {
    LOGF_ERROR("Video pack of %u bytes cannot hold a %dx%d picture of %u bytes!\n", PackBytes(), m_nWidth, m_nHeight,
               payload);
    return nullptr;
  }
  unsigned char* pack = PopFreePack(m_pVideoQueue);
  if (pack == nullptr) {
    LOGF_INFO("Empty pack is exhaust when call SendVideoData!");
    return nullptr;
  }
  SetPackWord(pack, kPackTypeOffset, kEnginePackPicture);
  SetPackWord(pack, kPackLengthOffset, payload);
  SetPackWord(pack, kPackWordOffset, 0);
  SetPackWord(pack, kPackInputTickOffset, TickMs());
  return pack;
}

// Under the video lock.
bool CMediaEngine::PrepareScaler(int srcFormat, int srcW, int srcH, bool highQuality) {
  const int dstFormat = m_bHwInUse != 0 ? m_nHwPixelFormat : static_cast<int>(AV_PIX_FMT_YUV420P);
  return m_BmpZoom.Create(dstFormat, srcFormat, srcW, srcH, m_nWidth, m_nHeight, highQuality);
}

// Under the video lock.
bool CMediaEngine::PrepareCanvas(uint32_t rw, uint32_t rh, bool* reallocated) {
  *reallocated = false;
  if (m_pCanvas != nullptr && rw == m_nCanvasRegionWidth && rh == m_nCanvasRegionHeight) return true;
  uint32_t cw = 0;
  uint32_t ch = 0;
  MediaEngine_CanvasSize(rw, rh, static_cast<uint32_t>(m_nWidth), static_cast<uint32_t>(m_nHeight), &cw, &ch);
  m_nCanvasRegionWidth = rw;
  m_nCanvasRegionHeight = rh;
  std::free(m_pCanvas);
  m_pCanvas = nullptr;
  m_nCanvasWidth = 0;
  m_nCanvasHeight = 0;
  const uint64_t bytes = static_cast<uint64_t>(cw) * ch * kBgrBytesPerPixel;
  if (bytes > 0 && bytes <= kCanvasMaxBytes) m_pCanvas = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
  if (m_pCanvas == nullptr) {
    LOGF_INFO("Video ROI Memory alloc failed!!!!!!!!!!!!!!!!!");
    return false;
  }
  // Black once: the region always lands on the same place, the border stays.
  std::memset(m_pCanvas, 0, static_cast<size_t>(bytes));
  m_nCanvasWidth = cw;
  m_nCanvasHeight = ch;
  *reallocated = true;
  LOGF_INFO("Cap ROI Width:%d Height:%d, Extern Width:%d  Height:%d, Trans Width:%d Trans Height:%d!\n",
            static_cast<int>(rw), static_cast<int>(rh), static_cast<int>(cw), static_cast<int>(ch), m_nWidth,
            m_nHeight);
  return true;
}

int CMediaEngine::CopyRoiToCanvas(const uint8_t* src, uint32_t w, uint32_t h, int32_t rx, int32_t ry, uint32_t rw,
                                  uint32_t rh, uint8_t* canvas, uint32_t cw, uint32_t ch) {
  if (rw > cw || rh > ch) {
    LOGF_ERROR("ROI width:%d, height:%d! DST width:%d, height:%d\n", static_cast<int>(rw), static_cast<int>(rh),
               static_cast<int>(cw), static_cast<int>(ch));
    return -1;
  }
  if (src == nullptr || canvas == nullptr || !RegionInside(rx, ry, rw, rh, w, h)) {
    LOGF_ERROR("ROI width:%d, height:%d, X:%d, Y:%d! SRC width:%d, height:%d\n", static_cast<int>(rw),
               static_cast<int>(rh), rx, ry, static_cast<int>(w), static_cast<int>(h));
    return -1;
  }
  const size_t srcRow = static_cast<size_t>(w) * kBgrBytesPerPixel;
  const size_t dstRow = static_cast<size_t>(cw) * kBgrBytesPerPixel;
  const size_t top = (ch - rh) / 2;
  const size_t left = (cw - rw) / 2;
  const size_t rowBytes = static_cast<size_t>(rw) * kBgrBytesPerPixel;
  for (uint32_t i = 0; i < rh; ++i) {
    std::memcpy(canvas + (top + i) * dstRow + left * kBgrBytesPerPixel,
                src + (static_cast<size_t>(ry) + i) * srcRow + static_cast<size_t>(rx) * kBgrBytesPerPixel, rowBytes);
  }
  return 0;
}

// runs on the main thread (the desktop capture timer)
void CMediaEngine::SendVideoData(const GdiFrameDesc* desc, uint32_t width, uint32_t height, uint32_t len,
                                 const uint8_t* buf) {
  CZQMutex video(m_pVideoLock);
  // Closed first: Create sets up the rest under the main lock alone and opens
  // the engine last, so nothing else may be read before closed reads 0.
  if (m_bClosed.load() != 0 || m_bX264Open == 0) return;
  // Everything below reads width x height x 3 bytes of `buf`.
  if (len < 1 || buf == nullptr || width < 1 || height < 1 ||
      static_cast<uint64_t>(width) * height * kBgrBytesPerPixel > len) {
    LOGF_ERROR("unLen:%d, buf:%d, unWidth:%d, unHeight:%d!\n", static_cast<int>(len),
               static_cast<int>(reinterpret_cast<uintptr_t>(buf)), static_cast<int>(width), static_cast<int>(height));
    return;
  }
  if (DropThisPicture()) return;

  const uint8_t* source = buf;
  uint32_t srcW = width;
  uint32_t srcH = height;
  if (desc != nullptr) {
    if (!RegionInside(desc->x, desc->y, desc->width, desc->height, width, height)) {
      LOGF_ERROR("ROI width:%d, height:%d, X:%d, Y:%d! SRC width:%d, height:%d\n", desc->width, desc->height, desc->x,
                 desc->y, static_cast<int>(width), static_cast<int>(height));
      return;
    }
    const uint32_t rw = static_cast<uint32_t>(desc->width);
    const uint32_t rh = static_cast<uint32_t>(desc->height);
    bool reallocated = false;
    if (!PrepareCanvas(rw, rh, &reallocated)) return;
    srcW = m_nCanvasWidth;
    srcH = m_nCanvasHeight;
    if (rw == width && rh == height && rw == srcW && rh == srcH) {
      // The whole picture fills the canvas without a border: it is the
      // canvas already, and is scaled where it lies rather than copied first.
      source = buf;
    } else {
      // A failed copy leaves the canvas as it was, and that is queued.
      CopyRoiToCanvas(buf, width, height, desc->x, desc->y, rw, rh, m_pCanvas, m_nCanvasWidth, m_nCanvasHeight);
      source = m_pCanvas;
    }
  }
  m_nLastInWidth = width;
  m_nLastInHeight = height;
  if (!PrepareScaler(AV_PIX_FMT_BGR24, static_cast<int>(srcW), static_cast<int>(srcH), true)) {
    if (m_bHwInUse == 0) {
      LOGF_ERROR("BmpZoom create failed with input:%dx%d output:%dx%d!\n", static_cast<int>(width),
                 static_cast<int>(height), m_nWidth, m_nHeight);
    } else {
      LOGF_ERROR("BmpZoom create failed with input:%dx%d format:%d output:%dx%d format:%d!\n", static_cast<int>(width),
                 static_cast<int>(height), static_cast<int>(AV_PIX_FMT_BGR24), m_nWidth, m_nHeight, m_nHwPixelFormat);
    }
    return;
  }

  unsigned char* pack = TakeFreePack();
  if (pack == nullptr) return;
  if (m_bHwInUse == 0 && static_cast<int>(srcW) == m_nWidth && static_cast<int>(srcH) == m_nHeight &&
      srcW % 2 == 0 && srcH % 2 == 0) {
    // Nothing to scale: the engine's own converter, about three times as
    // fast as libswscale's same-size one and within a level of it.
    BgrToI420_Convert(source, m_nWidth, m_nHeight, pack + kEngineVideoPackHeadBytes);
  } else if (!m_BmpZoom.Zoom(source, pack + kEngineVideoPackHeadBytes, static_cast<int>(srcW),
                             static_cast<int>(srcH), m_nWidth, m_nHeight)) {
    LOGF_ERROR("BmpZoom process failed!\n");
    SetPackWord(pack, kPackTypeOffset, kEnginePackConvertFailed);
  }
  PushFullPack(m_pVideoQueue, pack);
  WakeEncodeThread();
}

// runs on "VideoCaptureThr"
void CMediaEngine::SendVideoData(int pixelFormat, const AVFrame* frame) {
  CZQMutex video(m_pVideoLock);
  if (m_bClosed.load() != 0 || m_bX264Open == 0) return;
  if (DropThisPicture()) return;
  if (frame == nullptr) {
    LOGF_ERROR("Point is NULL!! %d\n", 0);
    return;
  }
  m_nLastInWidth = static_cast<uint32_t>(frame->width);
  m_nLastInHeight = static_cast<uint32_t>(frame->height);
  if (!PrepareScaler(pixelFormat, frame->width, frame->height, false)) {
    if (m_bHwInUse == 0) {
      LOGF_ERROR("BmpZoom create failed with input:%dx%d format:%d output:%dx%d yuv420p!\n", frame->width,
                 frame->height, pixelFormat, m_nWidth, m_nHeight);
    } else {
      LOGF_ERROR("BmpZoom create failed with input:%dx%d format:%d output:%dx%d format:%d!\n", frame->width,
                 frame->height, pixelFormat, m_nWidth, m_nHeight, m_nHwPixelFormat);
    }
    return;
  }

  unsigned char* pack = TakeFreePack();
  if (pack == nullptr) return;
  if (!m_BmpZoom.ZoomFrame(frame, m_nWidth, m_nHeight, pack + kEngineVideoPackHeadBytes)) {
    LOGF_ERROR("BmpZoom process failed!\n");
    SetPackWord(pack, kPackTypeOffset, kEnginePackConvertFailed);
  }
  PushFullPack(m_pVideoQueue, pack);
  WakeEncodeThread();
}

// ---- "VideoEncodeThr" ------------------------------------------------------------------------

void CMediaEngine::WakeEncodeThread() {
  if (m_VideoQueued.HasHandle()) m_VideoQueued.Post();
}

uint32_t CMediaEngine::VideoEncodeThreadProc(void* pEngine) {
  if (pEngine == nullptr) {
    LOGF_INFO("Point is NULL!\n");
    return static_cast<uint32_t>(-1);
  }
  return static_cast<CMediaEngine*>(pEngine)->EncodeLoop();
}

int CMediaEngine::OnVideoEncodeThreadStop(void* pEngine) {
  if (pEngine != nullptr) {
    CMediaEngine* engine = static_cast<CMediaEngine*>(pEngine);
    engine->m_bRunning.store(0);
    engine->WakeEncodeThread();
  }
  return 0;
}

// runs on "VideoEncodeThr"; no engine lock (Close joins this thread under all three)
uint32_t CMediaEngine::EncodeLoop() {
  while (m_bRunning.load() == 1 && m_pVideoQueue != nullptr) {
    unsigned char* pack = PopQueue(m_pVideoQueue->ptFullQueId);
    if (pack == nullptr) {
      // Woken by the next queued picture or the stop; a picture pushed
      // between the pop above and this wait has set the event already.
      if (m_VideoQueued.HasHandle()) {
        m_VideoQueued.WaitTime(kEngineEncodeIdleMs);
      } else {
        ZQ_SleepMs(kEngineEncodePollMs);  // the event could not be made
      }
      continue;
    }
    // The closing engine is about to destroy the queue with every element.
    if (m_bRunning.load() == 0) return 0;
    const uint32_t type = GetPackWord(pack, kPackTypeOffset);
    if (type == kEnginePackPicture) {
      if (m_bHwInUse == 0) {
        EncodeWithX264(pack);
      } else {
        EncodeWithHardware(pack);
      }
      continue;
    }
    PushFreePack(m_pVideoQueue, pack);
    if (type == kEnginePackQuit) return 0;
  }
  return 0;
}

// runs on "VideoEncodeThr"
void CMediaEngine::EncodeWithX264(unsigned char* pack) {
  if (m_pX264 == nullptr) {
    PushFreePack(m_pVideoQueue, pack);
    return;
  }
  uint32_t nalSizes[kX264MaxNals] = {};
  int64_t pts = 0;
  int64_t dts = 0;
  const int len =
      m_pX264->Encode(pack + kEngineVideoPackHeadBytes, m_pVideoStreamBuf, nalSizes, &pts, &dts, m_nPictureBufSize);
  const uint32_t inputTick = GetPackWord(pack, kPackInputTickOffset);
  // x264 has copied the picture: the element goes back before the send.
  PushFreePack(m_pVideoQueue, pack);
  if (len < 1) return;
  DeliverAccessUnit(len, inputTick);
}

// runs on "VideoEncodeThr"
void CMediaEngine::EncodeWithHardware(unsigned char* pack) {
  if (m_pHwFrame == nullptr) {
    PushFreePack(m_pVideoQueue, pack);
    return;
  }
  const AVPixelFormat format = static_cast<AVPixelFormat>(m_nHwPixelFormat);
  const int filled = av_image_fill_arrays(m_pHwFrame->data, m_pHwFrame->linesize, pack + kEngineVideoPackHeadBytes,
                                          format, m_nWidth, m_nHeight, 1);
  if (filled < 1) {
    LOGF_ERROR("av_image_fill_arrays failed:%d!!!!", filled);
    PushFreePack(m_pVideoQueue, pack);
    return;
  }
  m_pHwFrame->width = m_nWidth;
  m_pHwFrame->height = m_nHeight;
  m_pHwFrame->format = format;
  int64_t pts = 0;
  int64_t dts = 0;
  int len = 0;
  if (m_pQsv != nullptr && m_bQsvOpen != 0) {
    len = m_pQsv->Encode(m_pHwFrame, m_pVideoStreamBuf, m_nPictureBufSize, &pts, &dts);
  }
  if (m_pNvenc != nullptr && m_bNvencOpen != 0) {
    len = m_pNvenc->Encode(m_pHwFrame, m_pVideoStreamBuf, m_nPictureBufSize, &pts, &dts);
  }
  if (len > 0) DeliverAccessUnit(len, GetPackWord(pack, kPackInputTickOffset));
  // The frame points into the element until the encoder is done with it.
  PushFreePack(m_pVideoQueue, pack);
}

// runs on "VideoEncodeThr"
void CMediaEngine::DeliverAccessUnit(int len, uint32_t inputTick) {
  RecordVideo(m_pVideoStreamBuf, len, inputTick);
  if (m_pTerminal != nullptr) m_pTerminal->IFace_SendVideoData(m_pVideoStreamBuf, static_cast<uint32_t>(len));
}

// runs on "VideoEncodeThr"
void CMediaEngine::RecordVideo(const uint8_t* au, int len, uint32_t inputTick) {
  if (m_bUpRecording.load() != 1) return;
  const uint32_t now = inputTick;
  int64_t start = m_nRecordStartMs.load();
  uint64_t ts = 0;
  if (start == 0) {
    // The first recorded access unit sets the time base for video and audio.
    start = static_cast<int64_t>(static_cast<int32_t>(now));
    if (start == 0) start = kRecordStartAtTickZero;
    m_nRecordStartMs.store(start);
  } else {
    ts = MediaEngine_RecordingTs90k(now, start);
    if (ts <= m_nLastVideoTs90k) ts = m_nLastVideoTs90k + 1;
  }
  m_nLastVideoTs90k = ts;
  m_UpRecorder.PutVideoEsPacket(au, static_cast<uint32_t>(len), ts);
}
