/*
 * Converts 16-bit PCM with libswresample through two classes. CConversionStreamFFmpeg is opened by
 * OpenStream and then fed by ReSample, which copies equal-format input itself or wraps the
 * caller's bytes in an AVFrame for TransSample. AcmStream is a stereo-only rate converter whose
 * Convert first checks the capacity through GetDstSize. Each class holds one SwrContext that its
 * open method replaces and its close method frees, so the library's resampling delay carries over
 * from call to call until close. MaxInputFrames inverts TransSample's capacity test so a caller
 * can size its input to a given output buffer.
 */
#include "engine/audio/ConversionStreamFFmpeg.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "base/zqlog/ZQLog.h"

// The libraries of this FFmpeg generation need no registration call before
// use, so the constructors only set their fields.

CConversionStreamFFmpeg::CConversionStreamFFmpeg()
    : m_pSwrCtx(nullptr),
      m_nInChannels(0),
      m_nInSampleRate(0),
      m_nInSampleFmt(AV_SAMPLE_FMT_S16),
      m_nOutChannels(0),
      m_nOutSampleRate(0),
      m_bPassThrough(false),
      m_nOutSampleFmt(AV_SAMPLE_FMT_S16),
      m_bInit(0) {}

CConversionStreamFFmpeg::~CConversionStreamFFmpeg() { CloseStream(); }

bool CConversionStreamFFmpeg::OpenStream(int inChannels, int inRate, int outChannels, int outRate) {
  m_nInChannels = inChannels;
  m_nInSampleRate = inRate;
  m_nInSampleFmt = AV_SAMPLE_FMT_S16;
  m_nOutChannels = outChannels;
  m_nOutSampleRate = outRate;
  m_nOutSampleFmt = AV_SAMPLE_FMT_S16;
  // The fields are assigned before this check because CloseStream leaves them alone; closing here
  // only drops the old context and the flags.
  if (m_bInit == 1 || m_pSwrCtx != nullptr) {
    LOGF_INFO("OpenStream failed, please close module first! m_bInit:%d", m_bInit);
    CloseStream();
  }
  m_pSwrCtx = swr_alloc();
  if (m_pSwrCtx == nullptr) {
    m_bInit = 0;
    LOGF_INFO("OpenStream failed, swr_alloc failed!!");
    return false;
  }
  av_opt_set_int(m_pSwrCtx, "in_channel_count", m_nInChannels, 0);
  av_opt_set_int(m_pSwrCtx, "out_channel_count", m_nOutChannels, 0);
  av_opt_set_int(m_pSwrCtx, "in_sample_rate", m_nInSampleRate, 0);
  av_opt_set_int(m_pSwrCtx, "out_sample_rate", m_nOutSampleRate, 0);
  av_opt_set_sample_fmt(m_pSwrCtx, "in_sample_fmt", AV_SAMPLE_FMT_S16, 0);
  av_opt_set_sample_fmt(m_pSwrCtx, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
  if (swr_init(m_pSwrCtx) >= 0) {
    m_bInit = 1;
    // Pass-through is decided only after a successful init, and CloseStream clears it, so a closed
    // or failed converter never takes the copy path.
    m_bPassThrough = m_nInChannels == m_nOutChannels && m_nInSampleRate == m_nOutSampleRate;
    return true;
  }
  m_bInit = 0;
  LOGF_INFO("OpenStream failed, swr_init failed!!");
  return false;
}

bool CConversionStreamFFmpeg::ReSample(int inBytes, const uint8_t* in, uint8_t* out, uint32_t* outLen) {
  if (m_bInit == 0) return false;
  if (m_bPassThrough && in != nullptr && out != nullptr && m_nInChannels > 0) {
    // The library's result for equal sides, without its per-packet frame:
    // whole frames only, and the output buffer strictly larger than them.
    // Anything it would refuse takes the library's path and its log line.
    // The library is never fed here, so it holds no delay to account for.
    const int frameBytes = m_nInChannels * 2;
    // Whole frames only: for stereo, 1763 bytes give frameBytes 4 and bytes 1760, and the trailing
    // 3 bytes are dropped; input shorter than one frame gives 0 and falls through to the library.
    const int bytes = inBytes / frameBytes * frameBytes;
    if (bytes > 0 && static_cast<uint32_t>(bytes) < *outLen) {
      std::memcpy(out, in, static_cast<size_t>(bytes));
      *outLen = static_cast<uint32_t>(bytes);
      return true;
    }
  }
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) {
    LOGF_INFO("Audio ReSample failed, av_frame_alloc failed!!");
    return false;
  }
  // The sample count must be set before avcodec_fill_audio_frame, which derives the plane size
  // from it; a partial trailing frame is left out of the count.
  frame->nb_samples = m_nInChannels > 0 ? inBytes / (m_nInChannels * 2) : 0;
  // The frame only points at the caller's bytes; nothing is copied. The
  // alignment is 1: the default would round the sample count up to a
  // multiple of 32 and refuse every packet whose frames are not (441 frames
  // of a 44100 Hz device, a slice of a long packet).
  if (avcodec_fill_audio_frame(frame, m_nInChannels, AV_SAMPLE_FMT_S16, in, inBytes, 1) < 0) {
    LOGF_INFO("Audio ReSample failed, avcodec_fill_audio_frame failed!!");
    av_frame_free(&frame);
    return false;
  }
  // The frame is freed on both paths; the caller's bytes stay the caller's.
  const bool ok = TransSample(frame, out, outLen) == 0;
  av_frame_free(&frame);
  return ok;
}

int CConversionStreamFFmpeg::TransSample(AVFrame* frame, uint8_t* out, uint32_t* outLen) {
  if (m_pSwrCtx == nullptr || m_bInit != 1) {
    LOGF_INFO("Audio ReSample TransSample failed, m_pSwrCtx:%d!!",
              static_cast<int>(reinterpret_cast<intptr_t>(m_pSwrCtx)));
    return -1;
  }
  // Worst-case output frames: the delay held in the library plus this input, scaled from the input
  // rate to the output rate and rounded up; 44100 to 48000 Hz with no delay and 441 input frames
  // gives 480.
  const int64_t expected = av_rescale_rnd(swr_get_delay(m_pSwrCtx, m_nInSampleRate) + frame->nb_samples,
                                          m_nOutSampleRate, m_nInSampleRate, AV_ROUND_UP);
  const int needed = av_samples_get_buffer_size(nullptr, m_nOutChannels, static_cast<int>(expected),
                                                static_cast<AVSampleFormat>(m_nOutSampleFmt), 1);
  // Failing here leaves the library untouched, so the input is not taken: 480 stereo frames need
  // 1920 bytes, so *outLen must be at least 1921.
  if (needed < 1 || static_cast<uint32_t>(needed) >= *outLen) {
    LOGF_INFO("Audio ReSample failed, Out buff size:%d is not enough:%d!!", static_cast<int>(*outLen), needed);
    return -1;
  }
  // The input format is fixed at interleaved S16, so the second branch is taken and the one data
  // pointer carries every channel.
  const uint8_t** planes = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(m_nInSampleFmt))
                               ? const_cast<const uint8_t**>(frame->extended_data)
                               : const_cast<const uint8_t**>(&frame->data[0]);
  uint8_t* outPlanes[1] = {out};
  // swr_convert takes its capacity in output frames: bytes divided by channels times two.
  const int capacity = static_cast<int>(*outLen / static_cast<uint32_t>(m_nOutChannels * 2));
  const int converted = swr_convert(m_pSwrCtx, outPlanes, capacity, planes, frame->nb_samples);
  // A call that yields no output frames counts as failure too, so ReSample returns false for that
  // packet.
  if (converted <= 0) {
    LOGF_INFO("Audio ReSample failed, swr_convert failed!!");
    return -1;
  }
  const int bytes = av_samples_get_buffer_size(nullptr, m_nOutChannels, converted,
                                               static_cast<AVSampleFormat>(m_nOutSampleFmt), 1);
  if (bytes > 0 && static_cast<uint32_t>(bytes) < *outLen) {
    *outLen = static_cast<uint32_t>(bytes);
    return 0;
  }
  LOGF_INFO("Audio ReSample failed, Out buff size:%d is not enough:%d!!", static_cast<int>(*outLen), bytes);
  return -1;
}

int CConversionStreamFFmpeg::MaxInputFrames(uint32_t outBytes) {
  if (m_pSwrCtx == nullptr || m_bInit != 1 || m_nOutChannels < 1 || m_nInSampleRate < 1 || m_nOutSampleRate < 1) {
    return 0;
  }
  // TransSample takes an input of n frames when
  //   ceil((delay + n) * outRate / inRate) * outChannels * 2 < outBytes.
  const int64_t frameBytes = static_cast<int64_t>(m_nOutChannels) * 2;
  // The largest output frame count whose byte size stays strictly below outBytes: 1921 bytes of
  // stereo give 1920 / 4 = 480.
  const int64_t maxOut = (static_cast<int64_t>(outBytes) - 1) / frameBytes;
  // Rounding down here means TransSample's round-up cannot exceed maxOut: 480 frames at 48000 Hz
  // scale back to 441 at 44100 Hz, less any delay the library holds.
  const int64_t maxIn = av_rescale_rnd(maxOut, m_nInSampleRate, m_nOutSampleRate, AV_ROUND_DOWN) -
                        swr_get_delay(m_pSwrCtx, m_nInSampleRate);
  // A buffer too small even for the pending delay gives 0; the clamp keeps very large buffers
  // within int.
  if (maxIn <= 0) return 0;
  return maxIn > INT32_MAX ? INT32_MAX : static_cast<int>(maxIn);
}

void CConversionStreamFFmpeg::CloseStream() {
  // With the flags cleared, ReSample and TransSample refuse until the next OpenStream; the rates
  // and channel counts are kept.
  m_bInit = 0;
  m_bPassThrough = false;
  if (m_pSwrCtx != nullptr) swr_free(&m_pSwrCtx);
  m_pSwrCtx = nullptr;
}

AcmStream::AcmStream() : m_bOpen(0), m_pStream(nullptr), m_nSrcRate(0), m_nDstRate(0) {}

AcmStream::~AcmStream() { Close(); }

bool AcmStream::Open(int dstRate, int srcRate) {
  Close();
  m_nSrcRate = srcRate;
  m_nDstRate = dstRate;
  SwrContext* ctx = nullptr;
  // Non-positive rates leave ctx null: the object is still marked open, but Convert and GetDstSize
  // then see no stream.
  if (srcRate > 0 && dstRate > 0) {
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&ctx, &stereo, AV_SAMPLE_FMT_S16, dstRate, &stereo, AV_SAMPLE_FMT_S16, srcRate, 0,
                            nullptr) < 0 ||
        swr_init(ctx) < 0) {
      // On a failed setup or init, swr_free leaves ctx null, so null is stored below and false
      // returned.
      swr_free(&ctx);
    }
  }
  m_pStream = ctx;
  m_bOpen = 1;
  return ctx != nullptr;
}

uint32_t AcmStream::GetDstSize(uint32_t srcBytes) {
  if (m_pStream == nullptr) return 0;
  // Four bytes are one stereo 16-bit frame: at 44100 to 48000 Hz, 1764 source bytes are 441
  // frames, which with no delay give 480 frames, 1920 bytes.
  const int64_t frames =
      av_rescale_rnd(swr_get_delay(m_pStream, m_nSrcRate) + srcBytes / 4, m_nDstRate, m_nSrcRate, AV_ROUND_UP);
  return static_cast<uint32_t>(frames * 4);
}

bool AcmStream::Convert(uint32_t srcBytes, const uint8_t* src, uint8_t* dst, uint32_t* dstLen) {
  if (!m_bOpen || m_pStream == nullptr || dstLen == nullptr) return false;
  // Unlike CConversionStreamFFmpeg, a capacity equal to the estimate is enough here.
  if (GetDstSize(srcBytes) > *dstLen) return false;
  const uint8_t* in[1] = {src};
  uint8_t* out[1] = {dst};
  // Both counts are in four-byte frames, so a source length that is not a multiple of four loses
  // its tail bytes.
  const int converted = swr_convert(m_pStream, out, static_cast<int>(*dstLen / 4), in, static_cast<int>(srcBytes / 4));
  if (converted < 0) return false;
  *dstLen = static_cast<uint32_t>(converted) * 4;
  return true;
}

void AcmStream::Close() {
  if (m_pStream != nullptr) swr_free(&m_pStream);
  m_pStream = nullptr;
}
