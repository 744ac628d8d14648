// H.264 decoder wrapper.
//
// Departures from the obvious:
// - The work buffer keeps FFmpeg's input padding behind its 2 MiB, so an
//   input of exactly the limit still has zeroed padding for the parser. Only
//   the padding behind the data is zeroed per call; the parser never looks
//   further.
// - A picture is written only when it is 8-bit 4:2:0 and fits the caller's
//   capacity; otherwise the call logs and writes nothing.
// - The destructor closes what is still open, and Open closes an open
//   decoder first.
#include "engine/video/ZQX264_Decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "base/ZQThread.h"
#include "base/zqlog/ZQLog.h"
#include "engine/video/ZQH264_Codec_Common.h"

namespace {

// calloc zeroes the whole block once, padding included; Decode then re-zeroes only the padding
// right behind each input.
constexpr int kWorkAllocBytes = kX264DecoderWorkBytes + AV_INPUT_BUFFER_PADDING_SIZE;

// YUVJ420P has the same three-plane layout as YUV420P, so WritePicture's plane copy and the scaler
// input work for both.
bool Is8Bit420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

// The I420 selector maps to AV_PIX_FMT_NONE, but WritePicture calls this only for the four packed
// selectors.
AVPixelFormat PackedFormat(int selector) {
  switch (selector) {
    case kDecodeOutRgba:
      return AV_PIX_FMT_RGBA;
    case kDecodeOutBgra:
      return AV_PIX_FMT_BGRA;
    case kDecodeOutRgb24:
      return AV_PIX_FMT_RGB24;
    case kDecodeOutBgr24:
      return AV_PIX_FMT_BGR24;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

// If calloc fails, m_pWork stays null; Open and Decode both check for that and refuse rather than
// crash.
CX264_Decoder::CX264_Decoder()
    : m_ptCodec(nullptr),
      m_ptContext(nullptr),
      m_ptFrame(nullptr),
      m_ptParser(nullptr),
      m_ptPacket(nullptr),
      m_nOutput(kDecodeOutI420),
      m_pWork(static_cast<uint8_t*>(calloc(kWorkAllocBytes, 1))) {
  Register();
}

CX264_Decoder::~CX264_Decoder() {
  Close();
  free(m_pWork);
}

void CX264_Decoder::Register() { ZQ_FFmpegRegister(); }

void CX264_Decoder::Unregister() { ZQ_FFmpegUnregister(); }

bool CX264_Decoder::Open() {
  // A second open would otherwise drop the codec, frame and parser it has.
  Close();
  m_ptCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (m_ptCodec == nullptr) {
    LOGF_ERROR("avcodec_find_decoder find h264 failed!!");
    return false;
  }
  m_ptContext = avcodec_alloc_context3(m_ptCodec);
  m_ptFrame = av_frame_alloc();
  m_ptPacket = av_packet_alloc();
  m_nOutput = kDecodeOutI420;
  // One combined check: Close frees whichever of these did get allocated, and it also covers a
  // work buffer that failed in the constructor.
  if (m_ptContext == nullptr || m_ptFrame == nullptr || m_ptPacket == nullptr ||
      m_pWork == nullptr) {
    LOGF_ERROR("avcodec_open2 failed!!");
    Close();
    return false;
  }
  // This is only a starting size: Decode reports the context's size, which the decoder updates
  // from the stream.
  m_ptContext->width = kX264DecoderInitWidth;
  m_ptContext->height = kX264DecoderInitHeight;
  m_ptContext->pix_fmt = AV_PIX_FMT_YUV420P;
  if (avcodec_open2(m_ptContext, m_ptCodec, nullptr) < 0) {
    LOGF_ERROR("avcodec_open2 failed!!");
    Close();
    return false;
  }
  // The parser is created after the codec opens, so a failure here must also close the context
  // that is already open.
  m_ptParser = av_parser_init(AV_CODEC_ID_H264);
  if (m_ptParser == nullptr) {
    LOGF_ERROR("av_parser_init failed!!");
    Close();
    return false;
  }
  return true;
}

// The FFmpeg free calls null the pointers they are given, so Close can be repeated; the parser
// pointer is nulled by hand. m_pWork is kept because it lives as long as the object.
void CX264_Decoder::Close() {
  avcodec_free_context(&m_ptContext);
  av_frame_free(&m_ptFrame);
  av_packet_free(&m_ptPacket);
  if (m_ptParser != nullptr) {
    av_parser_close(m_ptParser);
    m_ptParser = nullptr;
  }
  m_ptCodec = nullptr;
}

bool CX264_Decoder::SetOutputSelector(int selector) {
  // The range check relies on the selectors being the consecutive values 0 to 4.
  if (selector < kDecodeOutRgba || selector > kDecodeOutI420) return false;
  m_nOutput = selector;
  return true;
}

int CX264_Decoder::DecodeSafe(const uint8_t* data, int size, uint8_t* out, int* outWidth,
                              int* outHeight, int outCapacity) {
  // The -1 lets a caller tell an escaped exception apart from the 0 returned for a refused input
  // or a call with no picture.
  try {
    return Decode(data, size, out, outWidth, outHeight, outCapacity);
  } catch (...) {
    LOGF_FATAL("decode1 Exception");
    return -1;
  }
}

int CX264_Decoder::Decode(const uint8_t* data, int size, uint8_t* out, int* outWidth,
                          int* outHeight, int outCapacity) {
  if (m_ptContext == nullptr || m_ptParser == nullptr || m_pWork == nullptr) {
    LOGF_ERROR("Decode on a decoder that is not open!");
    return 0;
  }
  // The size check comes before the memcpy so the copy stays inside the work buffer; an input of
  // exactly 2097152 bytes is still accepted.
  if (size > kX264DecoderWorkBytes) {
    LOGF_ERROR("Invalid NALU with too large size:%d!", size);
    return 0;
  }
  if (data == nullptr || size < kX264DecoderMinInput) {
    LOGF_ERROR("Invalid NALU with too short Head!!!");
    return 0;
  }
  // The input is copied because the parser needs zeroed padding after the data, and the caller's
  // buffer may not have it.
  memcpy(m_pWork, data, static_cast<size_t>(size));
  memset(m_pWork + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  // Reading four bytes is within bounds because inputs shorter than kX264DecoderMinInput were
  // refused above.
  const bool longCode = m_pWork[0] == 0 && m_pWork[1] == 0 && m_pWork[2] == 0 && m_pWork[3] == 1;
  const bool shortCode = m_pWork[0] == 0 && m_pWork[1] == 0 && m_pWork[2] == 1;
  if (!longCode && !shortCode) {
    LOGF_ERROR("Invalid NALU Head!!!");
    return 0;
  }

  int result = 0;
  const uint8_t* pos = m_pWork;
  int left = size;
  while (left >= 1) {
    uint8_t* pktData = nullptr;
    int pktSize = 0;
    const int used =
        av_parser_parse2(m_ptParser, m_ptContext, &pktData, &pktSize, pos, left, 0, 0, 0);
    if (used < 0) break;
    pos += used;
    left -= used;
    if (pktSize > 0) {
      m_ptPacket->data = pktData;
      m_ptPacket->size = pktSize;
      if (avcodec_send_packet(m_ptContext, m_ptPacket) >= 0) {
        while (avcodec_receive_frame(m_ptContext, m_ptFrame) >= 0) {
          // Frames smaller than the context's size are skipped. For example, with a 1920x1080
          // context, a 1280x720 frame has an area of 921600, which is less than 2073600, so it is
          // not written.
          const int64_t picArea = static_cast<int64_t>(m_ptFrame->width) * m_ptFrame->height;
          const int64_t ctxArea = static_cast<int64_t>(m_ptContext->width) * m_ptContext->height;
          if (picArea >= ctxArea) {
            const int written = WritePicture(out, outCapacity);
            // result keeps the last successful write; a later refused picture returns 0 and leaves
            // the earlier count standing.
            if (written > 0) result = written;
          }
          av_frame_unref(m_ptFrame);
        }
      }
      // The packet only borrows the parser's bytes; clearing it keeps it from pointing into parser
      // memory between calls.
      m_ptPacket->data = nullptr;
      m_ptPacket->size = 0;
    }
    // With nothing consumed and no packet produced, another pass would see the same input and loop
    // forever.
    if (used == 0 && pktSize == 0) break;  // the parser made no progress
  }
  if (outWidth != nullptr && outHeight != nullptr) {
    *outWidth = m_ptContext->width;
    *outHeight = m_ptContext->height;
  }
  return result;
}

int CX264_Decoder::WritePicture(uint8_t* out, int capacity) {
  const int w = m_ptContext->width;
  const int h = m_ptContext->height;
  if (!Is8Bit420(m_ptFrame->format)) {
    LOGF_ERROR("Decoded picture %dx%d has format:%d, only 8-bit 4:2:0 is written!", w, h,
               m_ptFrame->format);
    return 0;
  }
  // The copy takes the top-left w by h area of the frame at the context's size, so the frame must
  // be at least that large.
  if (m_ptFrame->width < w || m_ptFrame->height < h) {
    LOGF_ERROR("Decoded picture %dx%d is smaller than the stream's %dx%d!", m_ptFrame->width,
               m_ptFrame->height, w, h);
    return 0;
  }
  int64_t needed;
  if (m_nOutput == kDecodeOutI420) {
    // For 1920x1080 this is 2073600 + 2 × 960 × 540 = 3110400 bytes. An odd width drops the last
    // chroma column, because w / 2 truncates.
    needed = static_cast<int64_t>(w) * h + 2 * static_cast<int64_t>(w / 2) * (h / 2);
  } else {
    const int bpp = (m_nOutput == kDecodeOutRgba || m_nOutput == kDecodeOutBgra) ? 4 : 3;
    // At 1920x1080, RGBA needs 8294400 bytes, more than the default kX264DecoderOutBytes, so that
    // output is refused; RGB24 needs 6220800 bytes and fits exactly.
    needed = static_cast<int64_t>(w) * h * bpp;
  }
  if (out == nullptr || needed > capacity) {
    LOGF_ERROR("Decoded picture %dx%d needs %lld bytes, the buffer holds %d!", w, h,
               static_cast<long long>(needed), out ? capacity : 0);
    return 0;
  }

  if (m_nOutput == kDecodeOutI420) {
    uint8_t* dst = out;
    for (int row = 0; row < h; ++row) {
      // The copy goes row by row because linesize may be wider than the picture, while the output
      // rows are packed to exactly w bytes.
      memcpy(dst, m_ptFrame->data[0] + static_cast<ptrdiff_t>(row) * m_ptFrame->linesize[0], w);
      dst += w;
    }
    for (int plane = 1; plane <= 2; ++plane) {
      for (int row = 0; row < h / 2; ++row) {
        memcpy(dst,
               m_ptFrame->data[plane] + static_cast<ptrdiff_t>(row) * m_ptFrame->linesize[plane],
               w / 2);
        dst += w / 2;
      }
    }
    return static_cast<int>(needed);
  }

  const AVPixelFormat target = PackedFormat(m_nOutput);
  uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int lines[4] = {0, 0, 0, 0};
  // An alignment of 1 packs rows at w × bpp bytes, matching the needed size checked above.
  if (av_image_fill_arrays(planes, lines, out, target, w, h, 1) < 0) return 0;
  // A scaler is made and freed for each picture; the source and target sizes are equal, so it only
  // converts the pixel format.
  SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(m_ptFrame->format), w, h,
                                   target, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (sws == nullptr) return 0;
  const int rows = sws_scale(sws, m_ptFrame->data, m_ptFrame->linesize, 0, h, planes, lines);
  sws_freeContext(sws);
  return rows > 0 ? static_cast<int>(needed) : 0;
}

void CX264_Decoder::FlipVertical24(uint8_t* picture, int width, int height) {
  if (picture == nullptr || width <= 0 || height <= 1) return;
  // Rows are padded to a multiple of 4. For example, width 5 gives 15 bytes, rounded up to a
  // stride of 16.
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
  // Every row is written into a reversed-order copy first, and that copy then replaces the picture
  // in one block.
  std::vector<uint8_t> temp(stride * static_cast<size_t>(height));
  for (int row = 0; row < height; ++row) {
    memcpy(temp.data() + stride * static_cast<size_t>(height - 1 - row),
           picture + stride * static_cast<size_t>(row), stride);
  }
  memcpy(picture, temp.data(), temp.size());
}

int LockManagerCallback(void** slot, int op) {
  // A null slot is refused with 1 for every operation.
  if (slot == nullptr) return 1;
  switch (op) {
    case kLockCreate: {
      // With nothrow, a failed allocation stores null in the slot and returns 1 instead of
      // throwing.
      CZQMutexX* lock = new (std::nothrow) CZQMutexX();
      *slot = lock;
      return lock != nullptr ? 0 : 1;
    }
    case kLockObtain:
      if (*slot != nullptr) static_cast<CZQMutexX*>(*slot)->Lock();
      return 0;
    case kLockRelease:
      if (*slot != nullptr) static_cast<CZQMutexX*>(*slot)->Unlock();
      return 0;
    case kLockDestroy:
      // Deleting a null pointer does nothing, so destroying an empty slot is harmless and leaves
      // it null.
      delete static_cast<CZQMutexX*>(*slot);
      *slot = nullptr;
      return 0;
    default:
      return 1;
  }
}
