// Picture scaler and JPEG snapshot writer.
//
// Departures from the obvious:
// - The context is keyed on formats, sizes and quality form; a repeated
//   Create with the same key keeps it, and a failed Create clears the key,
//   so a caller that caches "already created for this input" cannot keep
//   using a context made for another picture.
// - Zoom and ZoomFrame check the pictures against the key before libswscale
//   touches them; the same-size copy uses FFmpeg's own buffer size, which is
//   also right for odd I420 sizes.
// - Formats libswscale cannot convert from or to are refused before it sees
//   them (it would abort the process on a format it does not know).
// - The destructor closes what the owner left created.
// - libswscale's readers load whole vectors and run a few bytes past the
//   last pixel of a picture (up to 20 here, by format and width). Zoom
//   therefore scales a picture in two slices: the rows above the last two
//   (or three, so that the slice boundary falls on a chroma row) straight
//   from the caller's buffer, whose following rows lie behind them, and
//   those last rows from a copy with room behind it, made at Create. A
//   conversion without scaling takes the whole picture from the copy: its
//   converters work the last two rows of a slice differently, so slicing
//   would change the picture.
// - BGRx (bgr0, bgra) to I420, the camera's pictures, is converted by the
//   engine's own converter: libswscale's converter for these formats costs
//   several times as much (a captured 1920x1080 picture unscaled: about
//   5 ms against about 1.5 ms). Where the size changes, the picture is converted
//   at the source size first and its I420 planes are then scaled: scaling
//   the 4-byte pixels first and converting after costs about four times as
//   much. The camera form (fast bilinear) scales the planes with the
//   engine's own CZQPlaneScaler, at the sampling positions of libswscale's
//   fast bilinear and in about 60 % of its time (1920x1080 to 1280x720: about
//   0.4 ms against 0.7 ms) where the processor has AVX2; the desktop form
//   (Lanczos), and the camera form without AVX2, keep libswscale.
//   The alpha byte is ignored, as libswscale ignores it for I420.
#include "engine/picture/ZQBmpZoom.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/zqlog/ZQLog.h"
#include "engine/picture/BgrToI420.h"

namespace {

constexpr int kJpegTimeBaseDen = 25;
// Rows at the foot of a picture scaled from the padded copy, at least.
constexpr int kTailRows = 2;
// Room behind the copy, above what libswscale reads past a picture.
constexpr size_t kTailPaddingBytes = 64;

// libswscale converts packed BGR24 to I420 of the same, even size with a
// converter of its own (no filtering) that reads whole row pairs and works
// the last two rows of a slice byte by byte: it reads nothing past the
// picture, so such a picture needs no copy.
bool ConvertsInPlace(int srcFmt, int dstFmt, int srcW, int srcH, int dstW, int dstH) {
  return srcFmt == AV_PIX_FMT_BGR24 && dstFmt == AV_PIX_FMT_YUV420P && srcW == dstW && srcH == dstH &&
         srcW % 2 == 0 && srcH % 2 == 0;
}

// Packed BGRx formats the engine's converter takes to I420 itself.
bool IsBgrx(int format) { return format == AV_PIX_FMT_BGR0 || format == AV_PIX_FMT_BGRA; }

const char* ErrText(int err, char* buf, size_t size) {
  av_strerror(err, buf, size);
  return buf;
}

}  // namespace

CZQBmpZoom::CZQBmpZoom()
    : m_ptImgConvertCtx(nullptr),
      m_ptAVFrameSrc(nullptr),
      m_nSrcFormat(AV_PIX_FMT_NONE),
      m_ptAVFrameDes(nullptr),
      m_nDstFormat(AV_PIX_FMT_NONE),
      m_bCreated(0),
      m_nSrcW(0),
      m_nSrcH(0),
      m_nDstW(0),
      m_nDstH(0),
      m_bHighQuality(false),
      m_nTailRow(0),
      m_bOwnBgrx(false) {}

CZQBmpZoom::~CZQBmpZoom() { Close(); }

bool CZQBmpZoom::SameKey(int dstFmt, int srcFmt, int srcW, int srcH, int dstW, int dstH,
                         bool highQuality) const {
  return m_bCreated != 0 && m_nDstFormat == dstFmt && m_nSrcFormat == srcFmt && m_nSrcW == srcW &&
         m_nSrcH == srcH && m_nDstW == dstW && m_nDstH == dstH && m_bHighQuality == highQuality;
}

bool CZQBmpZoom::Create(int dstFmt, int srcFmt, int srcW, int srcH, int dstW, int dstH,
                        bool highQuality) {
  if (SameKey(dstFmt, srcFmt, srcW, srcH, dstW, dstH, highQuality)) return true;
  Close();

  m_ptAVFrameSrc = av_frame_alloc();
  if (m_ptAVFrameSrc == nullptr) {
    LOGF_ERROR("m_ptAVFrameSrc av_frame_alloc failed!");
    return false;
  }
  m_ptAVFrameDes = av_frame_alloc();
  if (m_ptAVFrameDes == nullptr) {
    LOGF_ERROR("m_ptAVFrameDes av_frame_alloc failed!");
    Close();
    return false;
  }
  // libswscale asserts, and ends the process, on a format it has no
  // description of; a camera can announce anything.
  if (sws_isSupportedInput(static_cast<AVPixelFormat>(srcFmt)) <= 0 ||
      sws_isSupportedOutput(static_cast<AVPixelFormat>(dstFmt)) <= 0) {
    LOGF_ERROR("img_convert_ctx create failed! format:%d->%d is not supported", srcFmt, dstFmt);
    Close();
    return false;
  }
  const int flags = highQuality ? SWS_LANCZOS : SWS_FAST_BILINEAR;
  if (IsBgrx(srcFmt) && dstFmt == AV_PIX_FMT_YUV420P && srcW > 0 && srcH > 0 && dstW > 0 && dstH > 0) {
    const bool scaled = srcW != dstW || srcH != dstH;
    // The plane scaler's plain form (a processor without AVX2) is slower
    // than libswscale's: there libswscale keeps the planes.
    if (scaled && !highQuality && PictureCpuHasAvx2()) {
      const int i420Bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, srcW, srcH, 1);
      const int cw = (srcW + 1) / 2, ch = (srcH + 1) / 2, dcw = (dstW + 1) / 2, dch = (dstH + 1) / 2;
      if (i420Bytes <= 0 || !m_lumaScaler.Create(srcW, srcH, dstW, dstH) ||
          !m_chromaScaler.Create(cw, ch, dcw, dch)) {
        LOGF_ERROR("img_convert_ctx create failed!");
        Close();
        return false;
      }
      m_i420.assign(static_cast<size_t>(i420Bytes), 0);
    } else if (scaled) {
      const int i420Bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, srcW, srcH, 1);
      m_ptImgConvertCtx = i420Bytes > 0 ? sws_getContext(srcW, srcH, AV_PIX_FMT_YUV420P, dstW, dstH,
                                                         AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr)
                                        : nullptr;
      if (m_ptImgConvertCtx == nullptr) {
        LOGF_ERROR("img_convert_ctx create failed!");
        Close();
        return false;
      }
      m_i420.assign(static_cast<size_t>(i420Bytes) + kTailPaddingBytes, 0);
    }
    m_bOwnBgrx = true;
    m_nTailRow = srcH;
    m_tail.clear();
  } else {
    m_ptImgConvertCtx =
        sws_getContext(srcW, srcH, static_cast<AVPixelFormat>(srcFmt), dstW, dstH,
                       static_cast<AVPixelFormat>(dstFmt), flags, nullptr, nullptr, nullptr);
    if (m_ptImgConvertCtx == nullptr) {
      LOGF_ERROR("img_convert_ctx create failed!");
      Close();
      return false;
    }
    // The last rows, from a row on which the source's chroma starts afresh.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(srcFmt));
    const int chromaRows = desc != nullptr ? 1 << desc->log2_chroma_h : 1;
    int head = srcH - kTailRows;
    head = head > 0 ? head - head % chromaRows : 0;
    // libswscale's converters between pictures of one size treat the last two
    // rows of every slice apart: there the whole picture is one slice, copied.
    if (srcW == dstW && srcH == dstH) head = 0;
    const int tailBytes =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(srcFmt), srcW, srcH - head, 1);
    if (tailBytes < 0 || (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_PAL) != 0) ||
        ConvertsInPlace(srcFmt, dstFmt, srcW, srcH, dstW, dstH)) {
      // No copy: a palette picture is not packed planes, and the desktop's
      // same-size conversion reads only the picture (a whole copy of it per
      // picture would cost as much as a third of the conversion).
      m_nTailRow = srcH;
      m_tail.clear();
    } else {
      m_nTailRow = head;
      m_tail.assign(static_cast<size_t>(tailBytes) + kTailPaddingBytes, 0);
    }
  }
  m_nSrcFormat = srcFmt;
  m_nDstFormat = dstFmt;
  m_nSrcW = srcW;
  m_nSrcH = srcH;
  m_nDstW = dstW;
  m_nDstH = dstH;
  m_bHighQuality = highQuality;
  m_bCreated = 1;
  return true;
}

void CZQBmpZoom::Close() {
  m_bCreated = 0;
  if (m_ptImgConvertCtx != nullptr) {
    sws_freeContext(m_ptImgConvertCtx);
    m_ptImgConvertCtx = nullptr;
  }
  av_frame_free(&m_ptAVFrameSrc);
  av_frame_free(&m_ptAVFrameDes);
  m_nSrcFormat = AV_PIX_FMT_NONE;
  m_nDstFormat = AV_PIX_FMT_NONE;
  m_nSrcW = m_nSrcH = m_nDstW = m_nDstH = 0;
  m_bHighQuality = false;
  m_nTailRow = 0;
  std::vector<uint8_t>().swap(m_tail);
  m_bOwnBgrx = false;
  std::vector<uint8_t>().swap(m_i420);
  m_lumaScaler = CZQPlaneScaler();
  m_chromaScaler = CZQPlaneScaler();
}

bool CZQBmpZoom::ConvertBgrx(const uint8_t* src, int stride, uint8_t* dst) {
  if (m_nSrcW == m_nDstW && m_nSrcH == m_nDstH) {
    BgrxToI420_Convert(src, stride, m_nSrcW, m_nSrcH, dst);
    return true;
  }
  BgrxToI420_Convert(src, stride, m_nSrcW, m_nSrcH, m_i420.data());
  if (m_lumaScaler.IsCreated()) {
    const size_t luma = static_cast<size_t>(m_nSrcW) * m_nSrcH;
    const size_t cw = (static_cast<size_t>(m_nSrcW) + 1) / 2, ch = (static_cast<size_t>(m_nSrcH) + 1) / 2;
    const size_t dLuma = static_cast<size_t>(m_nDstW) * m_nDstH;
    const size_t dcw = (static_cast<size_t>(m_nDstW) + 1) / 2, dch = (static_cast<size_t>(m_nDstH) + 1) / 2;
    const uint8_t* y = m_i420.data();
    m_lumaScaler.Scale(y, m_nSrcW, dst, m_nDstW);
    m_chromaScaler.Scale(y + luma, static_cast<ptrdiff_t>(cw), dst + dLuma, static_cast<ptrdiff_t>(dcw));
    m_chromaScaler.Scale(y + luma + cw * ch, static_cast<ptrdiff_t>(cw), dst + dLuma + dcw * dch,
                         static_cast<ptrdiff_t>(dcw));
    return true;
  }
  uint8_t* from[4] = {nullptr, nullptr, nullptr, nullptr};
  int fromLines[4] = {0, 0, 0, 0};
  uint8_t* to[4] = {nullptr, nullptr, nullptr, nullptr};
  int toLines[4] = {0, 0, 0, 0};
  if (av_image_fill_arrays(from, fromLines, m_i420.data(), AV_PIX_FMT_YUV420P, m_nSrcW, m_nSrcH, 1) < 0 ||
      av_image_fill_arrays(to, toLines, dst, AV_PIX_FMT_YUV420P, m_nDstW, m_nDstH, 1) < 0) {
    LOGF_ERROR("sws_scale av_image_fill_arrays failed!");
    return false;
  }
  const int rows = sws_scale(m_ptImgConvertCtx, from, fromLines, 0, m_nSrcH, to, toLines);
  if (rows > 0) return true;
  LOGF_ERROR("sws_scale failed:%d!", rows);
  return false;
}

bool CZQBmpZoom::Zoom(const uint8_t* src, uint8_t* dst, int srcW, int srcH, int dstW, int dstH) {
  if (m_bCreated == 0) return false;
  if (src == nullptr || dst == nullptr) {
    LOGF_ERROR("Zoom with null picture src:%d dst:%d!", src != nullptr, dst != nullptr);
    return false;
  }
  if (srcW != m_nSrcW || srcH != m_nSrcH || dstW != m_nDstW || dstH != m_nDstH) {
    LOGF_ERROR("Zoom size %dx%d->%dx%d differs from created %dx%d->%dx%d!", srcW, srcH, dstW, dstH,
               m_nSrcW, m_nSrcH, m_nDstW, m_nDstH);
    return false;
  }
  if (m_bOwnBgrx) return ConvertBgrx(src, srcW * 4, dst);
  if (srcW == dstW && srcH == dstH && m_nSrcFormat == m_nDstFormat &&
      (m_nSrcFormat == AV_PIX_FMT_BGR24 || m_nSrcFormat == AV_PIX_FMT_RGB24 ||
       m_nSrcFormat == AV_PIX_FMT_YUV420P)) {
    const int bytes =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(m_nSrcFormat), srcW, srcH, 1);
    if (bytes > 0) {
      memcpy(dst, src, static_cast<size_t>(bytes));
      return true;
    }
  }
  const int filledSrc =
      av_image_fill_arrays(m_ptAVFrameSrc->data, m_ptAVFrameSrc->linesize, src,
                           static_cast<AVPixelFormat>(m_nSrcFormat), srcW, srcH, 1);
  const int filledDst =
      av_image_fill_arrays(m_ptAVFrameDes->data, m_ptAVFrameDes->linesize, dst,
                           static_cast<AVPixelFormat>(m_nDstFormat), dstW, dstH, 1);
  int rows = 0;
  if (filledSrc > 0 && filledDst > 0) {
    const int head = m_nTailRow;
    if (head > 0) {
      rows = sws_scale(m_ptImgConvertCtx, m_ptAVFrameSrc->data, m_ptAVFrameSrc->linesize, 0, head,
                       m_ptAVFrameDes->data, m_ptAVFrameDes->linesize);
    }
    if (rows >= 0 && head < srcH) {
      // The rows from `head` on, copied to where libswscale may read past them.
      const AVPixelFormat format = static_cast<AVPixelFormat>(m_nSrcFormat);
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
      uint8_t* tail[4] = {nullptr, nullptr, nullptr, nullptr};
      int tailLines[4] = {0, 0, 0, 0};
      const uint8_t* from[4] = {nullptr, nullptr, nullptr, nullptr};
      av_image_fill_arrays(tail, tailLines, m_tail.data(), format, srcW, srcH - head, 1);
      for (int i = 0; i < 4; ++i) {
        if (m_ptAVFrameSrc->data[i] == nullptr) continue;
        const int row = (i == 1 || i == 2) ? head >> desc->log2_chroma_h : head;
        from[i] = m_ptAVFrameSrc->data[i] + static_cast<ptrdiff_t>(row) * m_ptAVFrameSrc->linesize[i];
      }
      av_image_copy(tail, tailLines, from, m_ptAVFrameSrc->linesize, format, srcW, srcH - head);
      const int more = sws_scale(m_ptImgConvertCtx, tail, tailLines, head, srcH - head,
                                 m_ptAVFrameDes->data, m_ptAVFrameDes->linesize);
      rows = more < 0 ? more : rows + more;
    }
  }
  if (rows > 0) return true;
  LOGF_ERROR("sws_scale failed!");
  return false;
}

bool CZQBmpZoom::ZoomFrame(const AVFrame* src, int dstW, int dstH, uint8_t* dst) {
  if (src == nullptr) {
    LOGF_ERROR("pAVFrameSrc is null!");
    return false;
  }
  if (m_ptAVFrameDes == nullptr || (m_ptImgConvertCtx == nullptr && !m_bOwnBgrx) || m_bCreated == 0) {
    LOGF_ERROR("m_ptAVFrameDes:%d m_ptImgConvertCtx:%d m_bCreated:%d is invalid!",
               m_ptAVFrameDes != nullptr, m_ptImgConvertCtx != nullptr, m_bCreated);
    return false;
  }
  if (src->width != m_nSrcW || src->height != m_nSrcH || src->format != m_nSrcFormat ||
      dstW != m_nDstW || dstH != m_nDstH) {
    LOGF_ERROR("ZoomFrame %dx%d format:%d->%dx%d differs from created %dx%d format:%d->%dx%d!",
               src->width, src->height, src->format, dstW, dstH, m_nSrcW, m_nSrcH, m_nSrcFormat,
               m_nDstW, m_nDstH);
    return false;
  }
  if (m_bOwnBgrx) {
    if (src->data[0] == nullptr || std::abs(src->linesize[0]) < src->width * 4 || dst == nullptr) {
      LOGF_ERROR("ZoomFrame BGRx frame data:%d linesize:%d for width:%d is invalid!", src->data[0] != nullptr,
                 src->linesize[0], src->width);
      return false;
    }
    return ConvertBgrx(src->data[0], src->linesize[0], dst);
  }
  const int filled = av_image_fill_arrays(m_ptAVFrameDes->data, m_ptAVFrameDes->linesize, dst,
                                          static_cast<AVPixelFormat>(m_nDstFormat), dstW, dstH, 1);
  if (filled < 1) {
    LOGF_ERROR("sws_scale av_image_fill_arrays failed:%d!", filled);
    return false;
  }
  m_ptAVFrameDes->width = dstW;
  m_ptAVFrameDes->height = dstH;
  m_ptAVFrameDes->format = m_nDstFormat;
  const int rows = sws_scale(m_ptImgConvertCtx, src->data, src->linesize, 0, src->height,
                             m_ptAVFrameDes->data, m_ptAVFrameDes->linesize);
  if (rows > 0) return true;
  LOGF_ERROR("sws_scale failed:%d!", rows);
  return false;
}

bool CZQBmpZoom::SaveJpeg(const uint8_t* picture, int width, int height, const char* path) {
  if (path == nullptr) path = "";
  char err[AV_ERROR_MAX_STRING_SIZE] = {0};
  bool ok = false;
  AVFrame* frame = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  bool headerWritten = false;
  const AVCodec* encoder = nullptr;
  AVStream* stream = nullptr;
  int ret = 0;

  frame = av_frame_alloc();
  if (frame == nullptr || picture == nullptr) {
    LOGF_ERROR("av_frame_alloc for jpeg file: %s failed!", path);
    goto done;
  }
  ret = av_image_fill_arrays(frame->data, frame->linesize, picture, AV_PIX_FMT_YUV420P, width,
                             height, 1);
  if (ret < 0) {
    LOGF_ERROR("av_image_fill_arrays for jpeg file: %s failed:%s!", path,
               ErrText(ret, err, sizeof(err)));
    goto done;
  }
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUVJ420P;  // same planes, full range
  frame->pts = 0;

  fmt = avformat_alloc_context();
  if (fmt == nullptr) {
    LOGF_ERROR("avformat_alloc_context for jpeg file: %s failed!", path);
    goto done;
  }
  fmt->oformat = av_guess_format("mjpeg", nullptr, nullptr);
  if (fmt->oformat == nullptr) {
    LOGF_ERROR("avformat_alloc_context for jpeg file: %s failed!", path);
    goto done;
  }
  ret = avio_open(&fmt->pb, path, AVIO_FLAG_READ_WRITE);
  if (ret < 0) {
    LOGF_ERROR("Couldn't open output jpeg file: %s because:%s!", path,
               ErrText(ret, err, sizeof(err)));
    goto done;
  }
  stream = avformat_new_stream(fmt, nullptr);
  if (stream == nullptr) {
    LOGF_ERROR("avformat_new_stream for jpeg file: %s failed!", path);
    goto done;
  }
  encoder = avcodec_find_encoder(fmt->oformat->video_codec);
  codec = encoder ? avcodec_alloc_context3(encoder) : nullptr;
  if (codec == nullptr) {
    LOGF_ERROR("avcodec_find_encoder for jpeg file: %s failed!", path);
    goto done;
  }
  codec->codec_type = AVMEDIA_TYPE_VIDEO;
  codec->pix_fmt = AV_PIX_FMT_YUVJ420P;
  codec->width = width;
  codec->height = height;
  codec->time_base = AVRational{1, kJpegTimeBaseDen};
  ret = avcodec_open2(codec, encoder, nullptr);
  if (ret < 0) {
    LOGF_ERROR("avcodec_open2 for jpeg file: %s failed:%s!", path, ErrText(ret, err, sizeof(err)));
    goto done;
  }
  avcodec_parameters_from_context(stream->codecpar, codec);
  stream->time_base = codec->time_base;
  ret = avformat_write_header(fmt, nullptr);
  if (ret < 0) {
    LOGF_ERROR("avformat_write_header for jpeg file: %s failed:%s!", path,
               ErrText(ret, err, sizeof(err)));
    goto done;
  }
  headerWritten = true;
  packet = av_packet_alloc();
  if (packet == nullptr) {
    LOGF_ERROR("avcodec_encode_video2 for jpeg file: %s failed:%s!", path,
               ErrText(AVERROR(ENOMEM), err, sizeof(err)));
    goto done;
  }
  ret = avcodec_send_frame(codec, frame);
  if (ret >= 0) ret = avcodec_send_frame(codec, nullptr);  // drain: one picture, one packet
  if (ret < 0) {
    LOGF_ERROR("avcodec_encode_video2 for jpeg file: %s failed:%s!", path,
               ErrText(ret, err, sizeof(err)));
    goto done;
  }
  while ((ret = avcodec_receive_packet(codec, packet)) >= 0) {
    packet->stream_index = stream->index;
    av_write_frame(fmt, packet);
    av_packet_unref(packet);
  }
  if (ret != AVERROR_EOF && ret != AVERROR(EAGAIN)) {
    LOGF_ERROR("avcodec_encode_video2 for jpeg file: %s failed:%s!", path,
               ErrText(ret, err, sizeof(err)));
    goto done;
  }
  ok = true;

done:
  if (headerWritten) av_write_trailer(fmt);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  if (fmt != nullptr) {
    if (fmt->pb != nullptr) avio_closep(&fmt->pb);
    avformat_free_context(fmt);
  }
  av_frame_free(&frame);
  return ok;
}
