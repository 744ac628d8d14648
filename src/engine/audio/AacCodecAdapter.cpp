// AAC encoder and decoder over libavcodec.
//
// libavcodec's "aac" encoder takes planar float and returns raw AAC frames;
// the PCM is converted here and every frame gets its ADTS header. The
// decoder hands libavcodec whole ADTS frames (it reads the header itself)
// and converts its planar float back to interleaved 16-bit PCM.
//
// Buffers and codec contexts are made when the encoder or decoder opens;
// encoding and decoding a frame allocate nothing of their own.
#include "engine/audio/AacCodecAdapter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/zqlog/ZQLog.h"
#include "engine/video/ZQH264_Codec_Common.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace {

constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kMinBitrate = 8000;
constexpr int kMaxBitrate = 512000;
constexpr int kMaxAdtsFrameBytes = 8191;  // 13-bit frame_length
// Largest raw frame: the decoder input buffer of 6144 bits per channel.
constexpr int kMaxRawFrameBytesPerChannel = 6144 / 8;

inline int16_t FloatToS16(float v) {
  const float scaled = v * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrintf(scaled));
}

// FFmpeg's messages go through the program's one log bridge. The encoder's
// context is quiet below errors (it warns about the frames it still holds at
// every close); the decoder's is quiet altogether: a failed frame is
// reported by the decoder's result alone, since a damaged stream would
// otherwise write an error line for every frame. Only these two contexts are
// demoted; every other FFmpeg message of the program keeps its level.
void QuietCodecLog(const AVCodecContext* ctx, bool keepErrors) {
  ZQ_FFmpegRegister();
  ZQ_FFmpegQuietContext(ctx, keepErrors);
}

// Frees the context, then ends its quiet mark (freeing may still log).
void FreeQuietContext(AVCodecContext** ctx) {
  const void* const was = *ctx;
  avcodec_free_context(ctx);
  ZQ_FFmpegUnquietContext(was);
}

std::mutex g_faultLock;
AacFault g_fault = AacFault::kNone;  // guarded by g_faultLock
int g_faultSkip = 0;                 // guarded by g_faultLock

// True when this call of kind `f` is the one to fail.
bool TakeFault(AacFault f) {
  std::lock_guard<std::mutex> lock(g_faultLock);
  if (g_fault != f) return false;
  if (g_faultSkip > 0) {
    --g_faultSkip;
    return false;
  }
  g_fault = AacFault::kNone;
  return true;
}

}  // namespace

void AacInjectFault(AacFault fault, int skip) {
  std::lock_guard<std::mutex> lock(g_faultLock);
  g_fault = fault;
  g_faultSkip = skip;
}

int AacSampleRateOfIndex(int index) {
  return (index >= 0 && index < 13) ? kSampleRates[index] : 0;
}

int AacIndexOfSampleRate(int sampleRate) {
  for (int i = 0; i < 13; ++i) {
    if (kSampleRates[i] == sampleRate) return i;
  }
  return -1;
}

// ADTS header, 56 bits, most significant first:
//   syncword 12 (0xFFF) | ID 1 (0: MPEG-4) | layer 2 (0) | protection_absent 1 (1)
//   profile 2 (object type - 1) | sampling_frequency_index 4 | private 1 (0)
//   channel_configuration 3 | original 1 | home 1 | copyright_id bit 1 | start 1
//   frame_length 13 | buffer_fullness 11 (0x7FF) | raw_data_blocks 2 (0)
void AacWriteAdtsHeader(uint8_t* p, int objectType, int sampleRateIndex, int channels,
                        int frameBytes) {
  p[0] = 0xFF;
  p[1] = 0xF1;
  p[2] = static_cast<uint8_t>((((objectType - 1) & 3) << 6) | ((sampleRateIndex & 15) << 2) |
                              ((channels >> 2) & 1));
  p[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameBytes >> 11) & 3));
  p[4] = static_cast<uint8_t>((frameBytes >> 3) & 0xFF);
  p[5] = static_cast<uint8_t>(((frameBytes & 7) << 5) | 0x1F);
  p[6] = 0xFC;
}

// ---------------------------------------------------------------- encoder

struct AacEncoder {
  // Parameters.
  int objectType = AOT_AAC_LC;
  int sampleRate = 44100;
  int channels = 2;
  int bitrate = 64000;
  int maxChannels = 2;

  // Codec state; ctx is null until the encoder is initialised.
  bool reopen = false;  // a parameter changed since the codec opened
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<int16_t> pending;  // interleaved samples of the frame being filled
  int pendingCount = 0;          // samples in `pending`
  int64_t nextPts = 0;
  bool flushSent = false;        // the end of input was given to libavcodec
  uint8_t conf[2] = {0, 0};
};

namespace {

void EncoderCloseCodec(AacEncoder* e) {
  FreeQuietContext(&e->ctx);
  av_frame_free(&e->frame);
  av_packet_free(&e->pkt);
  e->pendingCount = 0;
  e->nextPts = 0;
  e->flushSent = false;
}

AACENC_ERROR EncoderOpenCodec(AacEncoder* e) {
  EncoderCloseCodec(e);
  e->reopen = false;
  const int srIndex = AacIndexOfSampleRate(e->sampleRate);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr || srIndex < 0) return AACENC_INIT_ERROR;
  e->ctx = avcodec_alloc_context3(codec);
  if (e->ctx != nullptr) QuietCodecLog(e->ctx, true);
  e->frame = av_frame_alloc();
  e->pkt = av_packet_alloc();
  if (e->ctx == nullptr || e->frame == nullptr || e->pkt == nullptr) {
    EncoderCloseCodec(e);
    return AACENC_MEMORY_ERROR;
  }
  e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->ctx->sample_rate = e->sampleRate;
  av_channel_layout_default(&e->ctx->ch_layout, e->channels);
  e->ctx->bit_rate = e->bitrate;
  e->ctx->profile = FF_PROFILE_AAC_LOW;
  e->ctx->time_base = AVRational{1, e->sampleRate};
  if (avcodec_open2(e->ctx, codec, nullptr) < 0 || e->ctx->frame_size != kAacFrameLength) {
    EncoderCloseCodec(e);
    return AACENC_INIT_ERROR;
  }
  e->frame->format = AV_SAMPLE_FMT_FLTP;
  e->frame->nb_samples = kAacFrameLength;
  e->frame->sample_rate = e->sampleRate;
  if (av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout) < 0 ||
      av_frame_get_buffer(e->frame, 0) < 0) {
    EncoderCloseCodec(e);
    return AACENC_MEMORY_ERROR;
  }
  e->pending.assign(static_cast<size_t>(kAacFrameLength) * e->channels, 0);
  // AudioSpecificConfig: object type 5 bits, sampling index 4 bits, channel
  // configuration 4 bits, then frameLengthFlag, dependsOnCoreCoder and
  // extensionFlag, all 0.
  const unsigned asc = (static_cast<unsigned>(e->objectType) << 11) |
                       (static_cast<unsigned>(srIndex) << 7) |
                       (static_cast<unsigned>(e->channels) << 3);
  e->conf[0] = static_cast<uint8_t>(asc >> 8);
  e->conf[1] = static_cast<uint8_t>(asc);
  return AACENC_OK;
}

// Moves every packet libavcodec has ready into out as ADTS frames. With
// `onlyOne` it stops after the first. Returns AACENC_ENCODE_EOF when the
// codec is drained (after a flush) and nothing was written by this call.
AACENC_ERROR EncoderReceive(AacEncoder* e, uint8_t* out, int outSize, int* written, bool onlyOne) {
  const int srIndex = AacIndexOfSampleRate(e->sampleRate);
  for (;;) {
    const int rc = avcodec_receive_packet(e->ctx, e->pkt);
    if (rc == AVERROR(EAGAIN)) return AACENC_OK;
    if (rc == AVERROR_EOF) return *written == 0 ? AACENC_ENCODE_EOF : AACENC_OK;
    if (rc < 0) return AACENC_ENCODE_ERROR;
    const int frameBytes = e->pkt->size + kAacAdtsHeaderBytes;
    if (frameBytes > kMaxAdtsFrameBytes || out == nullptr || *written + frameBytes > outSize) {
      av_packet_unref(e->pkt);
      return AACENC_ENCODE_ERROR;
    }
    uint8_t* dst = out + *written;
    AacWriteAdtsHeader(dst, e->objectType, srIndex, e->channels, frameBytes);
    std::memcpy(dst + kAacAdtsHeaderBytes, e->pkt->data, static_cast<size_t>(e->pkt->size));
    *written += frameBytes;
    av_packet_unref(e->pkt);
    if (onlyOne) return AACENC_OK;
  }
}

// Encodes the full pending frame.
AACENC_ERROR EncoderSendPending(AacEncoder* e) {
  if (av_frame_make_writable(e->frame) < 0) return AACENC_MEMORY_ERROR;
  const int ch = e->channels;
  const float scale = 1.0f / 32768.0f;
  for (int c = 0; c < ch; ++c) {
    float* dst = reinterpret_cast<float*>(e->frame->data[c]);
    const int16_t* src = e->pending.data() + c;
    for (int i = 0; i < kAacFrameLength; ++i) dst[i] = static_cast<float>(src[i * ch]) * scale;
  }
  e->frame->pts = e->nextPts;
  e->nextPts += kAacFrameLength;
  e->pendingCount = 0;
  return avcodec_send_frame(e->ctx, e->frame) < 0 ? AACENC_ENCODE_ERROR : AACENC_OK;
}

const void* FindBuffer(const AACENC_BufDesc* desc, int id, int* size, int* elSize) {
  if (desc == nullptr || desc->bufs == nullptr || desc->bufferIdentifiers == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < desc->numBufs; ++i) {
    if (desc->bufferIdentifiers[i] != id) continue;
    *size = desc->bufSizes != nullptr ? desc->bufSizes[i] : 0;
    *elSize = desc->bufElSizes != nullptr ? desc->bufElSizes[i] : 0;
    return desc->bufs[i];
  }
  return nullptr;
}

}  // namespace

AACENC_ERROR aacEncOpen(HANDLE_AACENCODER* phEncoder, uint32_t /*encModules*/,
                        uint32_t maxChannels) {
  if (phEncoder == nullptr) return AACENC_INVALID_HANDLE;
  *phEncoder = nullptr;
  if (TakeFault(AacFault::kEncOpen)) return AACENC_MEMORY_ERROR;
  if (maxChannels > static_cast<uint32_t>(kAacMaxChannels)) return AACENC_INVALID_CONFIG;
  AacEncoder* e = new (std::nothrow) AacEncoder;
  if (e == nullptr) return AACENC_MEMORY_ERROR;
  e->maxChannels = maxChannels == 0 ? kAacMaxChannels : static_cast<int>(maxChannels);
  e->channels = std::min(e->channels, e->maxChannels);
  *phEncoder = e;
  return AACENC_OK;
}

AACENC_ERROR aacEncClose(HANDLE_AACENCODER* phEncoder) {
  if (phEncoder == nullptr) return AACENC_INVALID_HANDLE;
  if (*phEncoder != nullptr) {
    EncoderCloseCodec(*phEncoder);
    delete *phEncoder;
    *phEncoder = nullptr;
  }
  return AACENC_OK;
}

AACENC_ERROR aacEncoder_SetParam(HANDLE_AACENCODER e, AACENC_PARAM param, uint32_t value) {
  if (e == nullptr) return AACENC_INVALID_HANDLE;
  if (TakeFault(AacFault::kSetParam)) return AACENC_UNSUPPORTED_PARAMETER;
  switch (param) {
    case AACENC_AOT:
      if (value != AOT_AAC_LC) return AACENC_UNSUPPORTED_PARAMETER;
      e->objectType = static_cast<int>(value);
      break;
    case AACENC_SAMPLERATE:
      if (value > 96000 || AacIndexOfSampleRate(static_cast<int>(value)) < 0) {
        return AACENC_UNSUPPORTED_PARAMETER;
      }
      e->sampleRate = static_cast<int>(value);
      break;
    case AACENC_CHANNELMODE:
      if (value < MODE_1 || value > static_cast<uint32_t>(e->maxChannels)) {
        return AACENC_UNSUPPORTED_PARAMETER;
      }
      e->channels = static_cast<int>(value);
      break;
    case AACENC_BITRATE:
      if (value < static_cast<uint32_t>(kMinBitrate) || value > static_cast<uint32_t>(kMaxBitrate)) {
        return AACENC_UNSUPPORTED_PARAMETER;
      }
      e->bitrate = static_cast<int>(value);
      break;
    case AACENC_TRANSMUX:
      if (value != TT_MP4_ADTS) return AACENC_UNSUPPORTED_PARAMETER;
      break;
    case AACENC_CHANNELORDER:
      if (value > 1) return AACENC_UNSUPPORTED_PARAMETER;
      return AACENC_OK;  // nothing to reorder for one or two channels
    case AACENC_SBR_MODE:
    case AACENC_AFTERBURNER:
      return AACENC_OK;  // accepted, no counterpart in libavcodec's encoder
    default:
      return AACENC_UNSUPPORTED_PARAMETER;
  }
  if (e->ctx != nullptr) e->reopen = true;
  return AACENC_OK;
}

AACENC_ERROR aacEncEncode(HANDLE_AACENCODER e, const AACENC_BufDesc* inBufDesc,
                          const AACENC_BufDesc* outBufDesc, const AACENC_InArgs* inArgs,
                          AACENC_OutArgs* outArgs) {
  if (e == nullptr) return AACENC_INVALID_HANDLE;
  const bool initOnly =
      inBufDesc == nullptr && outBufDesc == nullptr && inArgs == nullptr && outArgs == nullptr;
  if (initOnly && TakeFault(AacFault::kEncInit)) return AACENC_INIT_ERROR;
  if (e->ctx == nullptr || e->reopen) {
    const AACENC_ERROR rc = EncoderOpenCodec(e);
    if (rc != AACENC_OK) return rc;
  }
  if (initOnly) return AACENC_OK;
  if (inArgs == nullptr || outArgs == nullptr) return AACENC_INVALID_CONFIG;
  *outArgs = AACENC_OutArgs{0, 0, 0};
  int outSize = 0;
  int outEl = 0;
  uint8_t* out = static_cast<uint8_t*>(
      const_cast<void*>(FindBuffer(outBufDesc, OUT_BITSTREAM_DATA, &outSize, &outEl)));
  if (out == nullptr || outEl != 1) return AACENC_INVALID_CONFIG;
  int written = 0;

  if (inArgs->numInSamples < 0) {
    // Flush: the partial frame padded with silence, then the held frames one
    // per call. The padded frame's packet stays in libavcodec until it is
    // received below, so that this call too hands out a single frame.
    if (!e->flushSent) {
      if (e->pendingCount > 0) {
        std::fill(e->pending.begin() + e->pendingCount, e->pending.end(), 0);
        const AACENC_ERROR rc = EncoderSendPending(e);
        if (rc != AACENC_OK) return rc;
      }
      if (avcodec_send_frame(e->ctx, nullptr) < 0) return AACENC_ENCODE_ERROR;
      e->flushSent = true;
    }
    const AACENC_ERROR rc = EncoderReceive(e, out, outSize, &written, true);
    outArgs->numOutBytes = written;
    return rc;
  }

  if (e->flushSent) return AACENC_ENCODE_EOF;
  if (inArgs->numAncBytes != 0) return AACENC_UNSUPPORTED_PARAMETER;
  int inSize = 0;
  int inEl = 0;
  const int16_t* in =
      static_cast<const int16_t*>(FindBuffer(inBufDesc, IN_AUDIO_DATA, &inSize, &inEl));
  const int samples = inArgs->numInSamples;
  if (samples > 0 && (in == nullptr || inEl != 2 || inSize < samples * 2)) {
    return AACENC_INVALID_CONFIG;
  }
  const int frameSamples = kAacFrameLength * e->channels;
  int taken = 0;
  while (taken < samples) {
    const int n = std::min(samples - taken, frameSamples - e->pendingCount);
    std::memcpy(e->pending.data() + e->pendingCount, in + taken, static_cast<size_t>(n) * 2);
    e->pendingCount += n;
    taken += n;
    if (e->pendingCount < frameSamples) break;
    AACENC_ERROR rc = EncoderSendPending(e);
    if (rc == AACENC_OK) rc = EncoderReceive(e, out, outSize, &written, false);
    if (rc != AACENC_OK) {
      outArgs->numInSamples = taken;
      outArgs->numOutBytes = written;
      return rc;
    }
  }
  outArgs->numInSamples = taken;
  outArgs->numOutBytes = written;
  return AACENC_OK;
}

AACENC_ERROR aacEncInfo(HANDLE_AACENCODER e, AACENC_InfoStruct* pInfo) {
  if (e == nullptr) return AACENC_INVALID_HANDLE;
  if (TakeFault(AacFault::kEncInfo)) return AACENC_INIT_ERROR;
  if (pInfo == nullptr) return AACENC_INVALID_CONFIG;
  if (e->ctx == nullptr) return AACENC_INIT_ERROR;
  std::memset(pInfo, 0, sizeof(*pInfo));
  pInfo->maxOutBufBytes =
      static_cast<uint32_t>(kMaxRawFrameBytesPerChannel * e->channels + kAacAdtsHeaderBytes);
  pInfo->inBufFillLevel = static_cast<uint32_t>(e->pendingCount);
  pInfo->inputChannels = static_cast<uint32_t>(e->channels);
  pInfo->frameLength = kAacFrameLength;
  pInfo->encoderDelay = static_cast<uint32_t>(std::max(0, e->ctx->initial_padding));
  pInfo->confBuf[0] = e->conf[0];
  pInfo->confBuf[1] = e->conf[1];
  pInfo->confSize = 2;
  return AACENC_OK;
}

// ---------------------------------------------------------------- decoder

struct AacDecoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> in;  // kAacDecInBufBytes
  size_t inLen = 0;         // bytes held at the front of `in`
  CStreamInfo info{0, 0, 0};
};

namespace {

void DecoderFree(AacDecoder* d) {
  FreeQuietContext(&d->ctx);
  av_packet_free(&d->pkt);
  av_frame_free(&d->frame);
  delete d;
}

void DecoderConsume(AacDecoder* d, size_t n) {
  n = std::min(n, d->inLen);
  std::memmove(d->in.data(), d->in.data() + n, d->inLen - n);
  d->inLen -= n;
}

// Converts the decoded frame into interleaved 16-bit samples.
AAC_DECODER_ERROR DecoderConvert(AacDecoder* d, int16_t* out, int outSamples) {
  const AVFrame* f = d->frame;
  const int ch = f->ch_layout.nb_channels;
  const int n = f->nb_samples;
  if (ch <= 0 || n < 0) return AAC_DEC_DECODE_FRAME_ERROR;
  if (static_cast<int64_t>(n) * ch > outSamples) return AAC_DEC_OUTPUT_BUFFER_TOO_SMALL;
  if (f->format == AV_SAMPLE_FMT_FLTP) {
    for (int c = 0; c < ch; ++c) {
      const float* src = reinterpret_cast<const float*>(f->extended_data[c]);
      for (int i = 0; i < n; ++i) out[i * ch + c] = FloatToS16(src[i]);
    }
  } else if (f->format == AV_SAMPLE_FMT_FLT) {
    const float* src = reinterpret_cast<const float*>(f->data[0]);
    for (int i = 0; i < n * ch; ++i) out[i] = FloatToS16(src[i]);
  } else if (f->format == AV_SAMPLE_FMT_S16) {
    std::memcpy(out, f->data[0], static_cast<size_t>(n) * ch * 2);
  } else {
    return AAC_DEC_UNSUPPORTED_FORMAT;
  }
  d->info.sampleRate = f->sample_rate;
  d->info.frameSize = n;
  d->info.numChannels = ch;
  return AAC_DEC_OK;
}

}  // namespace

HANDLE_AACDECODER aacDecoder_Open(TRANSPORT_TYPE transportFmt, uint32_t nrOfLayers) {
  if (transportFmt != TT_MP4_ADTS || nrOfLayers != 1) return nullptr;
  if (TakeFault(AacFault::kDecoderOpen)) return nullptr;
  AacDecoder* d = new (std::nothrow) AacDecoder;
  if (d == nullptr) return nullptr;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (codec != nullptr) d->ctx = avcodec_alloc_context3(codec);
  if (d->ctx != nullptr) QuietCodecLog(d->ctx, false);
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (d->ctx == nullptr || d->pkt == nullptr || d->frame == nullptr ||
      avcodec_open2(d->ctx, codec, nullptr) < 0) {
    DecoderFree(d);
    return nullptr;
  }
  d->in.assign(kAacDecInBufBytes, 0);
  return d;
}

AAC_DECODER_ERROR aacDecoder_Fill(HANDLE_AACDECODER d, uint8_t* const pBuffer[],
                                  const uint32_t bufferSize[], uint32_t* bytesValid) {
  if (d == nullptr) return AAC_DEC_INVALID_HANDLE;
  if (pBuffer == nullptr || bufferSize == nullptr || bytesValid == nullptr ||
      *bytesValid > bufferSize[0] || (pBuffer[0] == nullptr && *bytesValid > 0)) {
    return AAC_DEC_DECODE_FRAME_ERROR;
  }
  const size_t room = d->in.size() - d->inLen;
  const size_t n = std::min<size_t>(room, *bytesValid);
  if (n > 0) {
    std::memcpy(d->in.data() + d->inLen, pBuffer[0] + (bufferSize[0] - *bytesValid), n);
  }
  d->inLen += n;
  *bytesValid -= static_cast<uint32_t>(n);
  return AAC_DEC_OK;
}

AAC_DECODER_ERROR aacDecoder_DecodeFrame(HANDLE_AACDECODER d, int16_t* pTimeData, int timeDataSize,
                                         uint32_t /*flags*/) {
  if (d == nullptr) return AAC_DEC_INVALID_HANDLE;
  for (;;) {
    // Skip to an ADTS sync word (12 bits set, layer 0).
    size_t i = 0;
    while (i + 1 < d->inLen && !(d->in[i] == 0xFF && (d->in[i + 1] & 0xF6) == 0xF0)) ++i;
    DecoderConsume(d, i);
    if (d->inLen < static_cast<size_t>(kAacAdtsHeaderBytes)) return AAC_DEC_NOT_ENOUGH_BITS;
    const uint8_t* h = d->in.data();
    const size_t frameBytes = (static_cast<size_t>(h[3] & 3) << 11) | (static_cast<size_t>(h[4]) << 3) |
                              (h[5] >> 5);
    const size_t headerBytes = (h[1] & 1) ? 7 : 9;
    if (frameBytes <= headerBytes) {
      DecoderConsume(d, 1);  // a false sync: look further
      continue;
    }
    if (d->inLen < frameBytes) return AAC_DEC_NOT_ENOUGH_BITS;

    d->pkt->data = d->in.data();
    d->pkt->size = static_cast<int>(frameBytes);
    const int sent = avcodec_send_packet(d->ctx, d->pkt);
    av_packet_unref(d->pkt);
    DecoderConsume(d, frameBytes);
    if (sent < 0) return AAC_DEC_DECODE_FRAME_ERROR;
    const int rc = avcodec_receive_frame(d->ctx, d->frame);
    if (rc < 0) return AAC_DEC_DECODE_FRAME_ERROR;
    const AAC_DECODER_ERROR conv = DecoderConvert(d, pTimeData, timeDataSize);
    av_frame_unref(d->frame);
    return conv;
  }
}

CStreamInfo* aacDecoder_GetStreamInfo(HANDLE_AACDECODER d) {
  return d == nullptr ? nullptr : &d->info;
}

void aacDecoder_Close(HANDLE_AACDECODER d) {
  if (d != nullptr) DecoderFree(d);
}
