// Shared body of the FFmpeg-driven H.264 encoders.
//
// Departures from the obvious:
// - Each encode call sends one frame through FFmpeg's send/receive pair and
//   takes back at most one packet, so "no packet yet" is the receive side's
//   EAGAIN.
// - Every log line names the variant's own source file, so the Quick Sync
//   and NVENC encoders keep their own file names in the log although the
//   code is shared.
// - The first frame after an open is a key frame whatever the tick reads (a
//   flag, not a zero tick, marks "no key frame yet"), and tick differences
//   are taken modulo 2^32 so the clock may wrap.
// - A packet that does not fit the caller's buffer is dropped and the next
//   frame is made a key frame: the pictures after it would refer to one the
//   peer never gets.
// - Quick Sync's frame-size cap is left out when the frame rate is not
//   positive (it divides by the frame rate; the open then fails on the time
//   base anyway).
// - An option the encoder does not offer is skipped; refusals the variant
//   does not name an error line for are written at DEBUG level.
// - The destructor frees a codec context the owner left open.
#include "engine/video/ZQFFmpegH264_Encoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "base/ZQTime.h"
#include "base/zqlog/ZQLog.h"
#include "engine/video/ZQH264_Codec_Common.h"

namespace {

constexpr int kErrTextBytes = 512;  // av_strerror's text, NUL included

uint32_t DefaultTick(void*) { return ZQ_GetTickMs(); }

// One line on logger 0 under the variant's own source file name. Fixed
// formats are checked by the compiler; the variant's texts are formats chosen
// at run time and pass through unchecked.
void LogAs(const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void LogAs(const char* file, int line, int level, const char* format, ...) {
  ILogManager* mgr = logManagerInstance();
  if (!mgr->willAccept(0, level)) return;
  LogRecord* rec = mgr->allocRecord(0, level);
  if (rec == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  zqlog_formatRecord(rec, "%s", text);
  mgr->submitRecord(rec, file, line);
}

#define HW_LOG(variant, level, ...) LogAs((variant).sourceFile, __LINE__, (level), __VA_ARGS__)

std::string ErrText(int err) {
  char text[kErrTextBytes] = {0};
  av_strerror(err, text, sizeof(text));
  return text;
}

int PickPixelFormat(const AVCodec* codec, const FFmpegH264Variant& variant) {
  if (variant.pixelFormat >= 0) return variant.pixelFormat;
  return (codec->pix_fmts != nullptr) ? codec->pix_fmts[0] : AV_PIX_FMT_NONE;
}

void ApplyOptions(AVCodecContext* ctx, const FFmpegEncoderOptions& options,
                  const FFmpegH264Variant& variant) {
  for (FFmpegEncoderOption option : options) {
    if (variant.mapOption != nullptr && !variant.mapOption(&option)) continue;
    const int ret = (ctx->priv_data != nullptr)
                        ? av_opt_set(ctx->priv_data, option.name.c_str(), option.value.c_str(), 0)
                        : AVERROR_OPTION_NOT_FOUND;
    if (ret >= 0) continue;
    if (option.failLine != nullptr) {
      HW_LOG(variant, LOG_ERROR, option.failLine, ret);
    } else {
      HW_LOG(variant, LOG_DEBUG, "%s does not take option %s=%s: %d", variant.encoderName,
             option.name.c_str(), option.value.c_str(), ret);
    }
  }
}

// Frees the packet's payload on every way out of Encode.
struct PacketUnref {
  AVPacket* packet;
  ~PacketUnref() { av_packet_unref(packet); }
};

}  // namespace

CFFmpegH264Encoder::CFFmpegH264Encoder(const FFmpegH264Variant& variant)
    : m_variant(variant),
      m_bClosed(1),
      m_pLock(ZQ_CreateMutex()),
      m_ptCodecCtx(nullptr),
      m_ptPacket(nullptr),
      m_nTsOffset(0),
      m_bHaveFirstEncode(false),
      m_nFirstEncodeMs(0),
      m_nKeyPeriodSec(kHwEncoderDefaultKeyPeriodSec),
      m_nInputPixelFormat(-1),
      m_nWidth(0),
      m_nHeight(0),
      m_bHaveKey(false),
      m_nLastKeyMs(0),
      m_stParams(),
      m_nLastPacketBytes(0),
      m_bForceKeyFrame(0),
      m_pTick(DefaultTick),
      m_pTickUser(nullptr) {
  SetDefaultExternParams(&m_stParams);
}

CFFmpegH264Encoder::~CFFmpegH264Encoder() {
  {
    CZQMutex guard(m_pLock);
    FreeCodec();
  }
  ZQ_DestroyMutex(m_pLock);
}

bool CFFmpegH264Encoder::Probe(const FFmpegH264Variant& variant) {
  const AVCodec* codec = avcodec_find_encoder_by_name(variant.encoderName);
  if (codec == nullptr) {
    HW_LOG(variant, LOG_INFO, "%s", variant.notSupportLine);
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) {
    HW_LOG(variant, LOG_INFO, "%s", variant.notSupportLine);
    return false;
  }
  ctx->codec_id = codec->id;
  ctx->time_base = AVRational{1, kHwProbeFrameRate};
  ctx->pix_fmt = static_cast<AVPixelFormat>(PickPixelFormat(codec, variant));
  ctx->width = kHwProbeWidth;
  ctx->height = kHwProbeHeight;
  ctx->bit_rate = kHwProbeBitRate;
  if (variant.zeroMaxRate) ctx->rc_max_rate = 0;
  if (variant.probeOptions != nullptr) {
    // The probe looks at no option's result.
    FFmpegEncoderOptions options = variant.probeOptions();
    for (FFmpegEncoderOption& option : options) option.failLine = nullptr;
    ApplyOptions(ctx, options, variant);
  }
  const int ret = avcodec_open2(ctx, codec, nullptr);
  avcodec_free_context(&ctx);
  if (ret < 0) {
    HW_LOG(variant, LOG_INFO, "%s", variant.notSupportLine);
    return false;
  }
  HW_LOG(variant, LOG_INFO, "%s", variant.supportLine);
  return true;
}

void CFFmpegH264Encoder::SetTickSource(ZQTickSource tick, void* user) {
  CZQMutex guard(m_pLock);
  m_pTick = tick ? tick : DefaultTick;
  m_pTickUser = tick ? user : nullptr;
}

bool CFFmpegH264Encoder::Open(const ExternParams* pExternParams, int width, int height,
                              int frameRate, int bitRateKbps) {
  CZQMutex guard(m_pLock);
  if (m_bClosed == 0) {
    HW_LOG(m_variant, LOG_ERROR, "Already opened then call open, should closed first!");
    return false;
  }
  if (pExternParams == nullptr) {
    HW_LOG(m_variant, LOG_ERROR, "pExternParams is invalid NULL!");
    return false;
  }
  m_bHaveFirstEncode = false;
  m_nFirstEncodeMs = 0;
  return OpenCodec(pExternParams, width, height, frameRate, bitRateKbps, kHwEncoderKeyPeriodSec);
}

bool CFFmpegH264Encoder::OpenCodec(const ExternParams* params, int width, int height,
                                   int frameRate, int bitRateKbps, int keyPeriodSec) {
  // Copy first: Control passes the stored parameters themselves.
  const ExternParams wanted = *params;

  int gop = frameRate * keyPeriodSec;
  if (gop < kHwEncoderMinGop) gop = kHwEncoderMinGop;
  if (gop > kHwEncoderMaxGop) gop = kHwEncoderMaxGop;
  m_nKeyPeriodSec = keyPeriodSec;

  const AVCodec* codec = avcodec_find_encoder_by_name(m_variant.encoderName);
  if (codec == nullptr) {
    HW_LOG(m_variant, LOG_ERROR, "%s", m_variant.notFoundLine);
    return false;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  if (ctx == nullptr || packet == nullptr) {
    HW_LOG(m_variant, LOG_ERROR, "avcodec_alloc_context3 for %s failed!", m_variant.encoderName);
    avcodec_free_context(&ctx);
    av_packet_free(&packet);
    return false;
  }
  ctx->gop_size = gop;
  ctx->max_b_frames = 0;
  ctx->has_b_frames = 0;
  ctx->codec_id = codec->id;
  ctx->time_base = AVRational{1, frameRate};
  ctx->pix_fmt = static_cast<AVPixelFormat>(PickPixelFormat(codec, m_variant));
  ctx->width = width;
  ctx->height = height;
  ctx->bit_rate = static_cast<int64_t>(bitRateKbps) * 1000;
  if (m_variant.zeroMaxRate) ctx->rc_max_rate = 0;
  if (m_variant.openOptions != nullptr) {
    ApplyOptions(ctx, m_variant.openOptions(wanted, frameRate, bitRateKbps), m_variant);
  }

  const int ret = avcodec_open2(ctx, codec, nullptr);
  if (ret < 0) {
    HW_LOG(m_variant, LOG_ERROR, m_variant.openFailLine, ret, ErrText(ret).c_str());
    avcodec_free_context(&ctx);
    av_packet_free(&packet);
    return false;
  }
  m_ptCodecCtx = ctx;
  m_ptPacket = packet;
  m_nInputPixelFormat = ctx->pix_fmt;
  m_nWidth = width;
  m_nHeight = height;
  m_stParams = wanted;
  m_bHaveKey = false;
  m_nLastKeyMs = 0;
  m_nLastPacketBytes = 0;
  m_bForceKeyFrame.store(0);
  m_bClosed = 0;
  return true;
}

void CFFmpegH264Encoder::FreeCodec() {
  avcodec_free_context(&m_ptCodecCtx);
  av_packet_free(&m_ptPacket);
}

bool CFFmpegH264Encoder::GetInputFormat(int* pixelFormat, int* width, int* height) {
  CZQMutex guard(m_pLock);
  if (m_bClosed != 0) {
    HW_LOG(m_variant, LOG_ERROR, "Already closed then call GetInputFormat!");
    return false;
  }
  if (pixelFormat != nullptr) *pixelFormat = m_nInputPixelFormat;
  if (width != nullptr) *width = m_nWidth;
  if (height != nullptr) *height = m_nHeight;
  return true;
}

bool CFFmpegH264Encoder::Control(int frameRate, int bitRateKbps, int keyPeriodSec, int width,
                                 int height) {
  CZQMutex guard(m_pLock);
  if (m_bClosed != 0) {
    HW_LOG(m_variant, LOG_ERROR, "Already closed then call Control!");
    return false;
  }
  m_bClosed = 1;
  FreeCodec();
  return OpenCodec(&m_stParams, width, height, frameRate, bitRateKbps, keyPeriodSec);
}

void CFFmpegH264Encoder::Close() {
  CZQMutex guard(m_pLock);
  m_bClosed = 1;
  FreeCodec();
}

int64_t CFFmpegH264Encoder::PtsAt(uint32_t now) {
  if (!m_bHaveFirstEncode) {
    m_bHaveFirstEncode = true;
    m_nFirstEncodeMs = now;
  }
  return m_nTsOffset + static_cast<uint32_t>(now - m_nFirstEncodeMs);
}

int CFFmpegH264Encoder::Encode(AVFrame* frame, uint8_t* out, int outCapacity, int64_t* pts,
                               int64_t* dts) {
  CZQMutex guard(m_pLock);
  if (m_bClosed != 0 || m_ptCodecCtx == nullptr) {
    HW_LOG(m_variant, LOG_ERROR, "Already closed then call encode!");
    return -1;
  }
  if (frame == nullptr || out == nullptr) {
    HW_LOG(m_variant, LOG_ERROR, "(ptEncFrame == %x) || (pRetData == %x)",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(frame)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)));
    return -1;
  }
  AVCodecContext* ctx = m_ptCodecCtx;
  if (frame->width != ctx->width || frame->height != ctx->height || frame->format != ctx->pix_fmt) {
    HW_LOG(m_variant, LOG_ERROR, "Input format %dx%d-%d is invalid(request: %dx%d-%d)!",
           frame->width, frame->height, frame->format, ctx->width, ctx->height, ctx->pix_fmt);
    return -1;
  }

  const int64_t stamp = PtsAt(Tick());
  frame->pts = stamp;
  if (pts != nullptr) *pts = stamp;
  if (dts != nullptr) *dts = stamp;

  const uint32_t now = Tick();
  const bool periodOver = static_cast<int32_t>(now - m_nLastKeyMs) >= m_nKeyPeriodSec * 1000;
  if (!m_bHaveKey || periodOver || m_bForceKeyFrame.load() == 1) {
    m_bForceKeyFrame.store(0);
    m_bHaveKey = true;
    m_nLastKeyMs = Tick();
    frame->pict_type = AV_PICTURE_TYPE_I;
  } else {
    frame->pict_type = AV_PICTURE_TYPE_NONE;
  }

  m_nLastPacketBytes = 0;
  int ret = avcodec_send_frame(ctx, frame);
  if (ret >= 0) ret = avcodec_receive_packet(ctx, m_ptPacket);
  if (ret == AVERROR(EAGAIN)) return 0;  // nothing out yet
  if (ret < 0) {
    if (m_variant.encodeFailText) {
      HW_LOG(m_variant, LOG_ERROR, m_variant.encodeFailLine, ret, ErrText(ret).c_str());
    } else {
      HW_LOG(m_variant, LOG_ERROR, m_variant.encodeFailLine, ret);
    }
    return ret;
  }
  PacketUnref unref{m_ptPacket};
  const int size = m_ptPacket->size;
  m_nLastPacketBytes = size;
  if (size >= outCapacity) {
    HW_LOG(m_variant, LOG_ERROR, "Output stream buf is too small:%d (%d)!", outCapacity, size);
    m_bForceKeyFrame.store(1);
    return -1;
  }
  int written = 0;
  if (!AVCFilterNalUnits(m_ptPacket->data, size, out, &written)) {
    HW_LOG(m_variant, LOG_ERROR, "AVCFilterNalUnits failed!!");
    return 0;
  }
  return written;
}

bool CFFmpegH264Encoder::ForceIdr() {
  m_bForceKeyFrame.store(1);
  return true;
}

void CFFmpegH264Encoder::ResetTimestamps() {
  // Both under the lock: a frame being encoded now must not take the key
  // frame meant for the first frame of the restarted timestamps.
  CZQMutex guard(m_pLock);
  m_bForceKeyFrame.store(1);
  m_bHaveFirstEncode = false;
  m_nFirstEncodeMs = 0;
}

int64_t CFFmpegH264Encoder::GetPts() {
  CZQMutex guard(m_pLock);
  return PtsAt(Tick());
}

bool CFFmpegH264Encoder::IsOpen() {
  CZQMutex guard(m_pLock);
  return m_bClosed == 0;
}

bool CFFmpegH264Encoder::GetCodecSettings(CodecSettings* out) {
  CZQMutex guard(m_pLock);
  if (m_bClosed != 0 || m_ptCodecCtx == nullptr || out == nullptr) return false;
  const AVCodecContext* ctx = m_ptCodecCtx;
  out->gopSize = ctx->gop_size;
  out->maxBFrames = ctx->max_b_frames;
  out->timeBaseNum = ctx->time_base.num;
  out->timeBaseDen = ctx->time_base.den;
  out->bitRate = ctx->bit_rate;
  out->maxRate = ctx->rc_max_rate;
  out->pixelFormat = ctx->pix_fmt;
  out->width = ctx->width;
  out->height = ctx->height;
  return true;
}

int CFFmpegH264Encoder::LastPacketBytes() {
  CZQMutex guard(m_pLock);
  return m_nLastPacketBytes;
}

ExternParams CFFmpegH264Encoder::StoredParams() {
  CZQMutex guard(m_pLock);
  return m_stParams;
}
