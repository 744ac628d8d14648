#include "engine/audio/AacCodecAdapter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "base/LogCapture_test_helper.h"

#include "engine/MediaTools_test_helper.h"

namespace {

struct ParamRow {
  const char* name;
  AACENC_PARAM param;
  uint32_t value;
  AACENC_ERROR result;
};

TEST(AacEncoderParams, AcceptsWhatItCanProvideAndRefusesTheRest) {
  const ParamRow rows[] = {
      {"AacLc", AACENC_AOT, 2, AACENC_OK},
      {"HeAac", AACENC_AOT, 5, AACENC_UNSUPPORTED_PARAMETER},
      {"Rate44100", AACENC_SAMPLERATE, 44100, AACENC_OK},
      {"Rate44000", AACENC_SAMPLERATE, 44000, AACENC_UNSUPPORTED_PARAMETER},
      {"Stereo", AACENC_CHANNELMODE, 2, AACENC_OK},
      {"ThreeChannels", AACENC_CHANNELMODE, 3, AACENC_UNSUPPORTED_PARAMETER},
      {"Bitrate56000", AACENC_BITRATE, 56000, AACENC_OK},
      {"Bitrate1000", AACENC_BITRATE, 1000, AACENC_UNSUPPORTED_PARAMETER},
      {"Adts", AACENC_TRANSMUX, TT_MP4_ADTS, AACENC_OK},
      {"Raw", AACENC_TRANSMUX, TT_MP4_RAW, AACENC_UNSUPPORTED_PARAMETER},
      {"SbrModeHasNoEffect", AACENC_SBR_MODE, 1, AACENC_OK},
      {"AfterburnerHasNoEffect", AACENC_AFTERBURNER, 1, AACENC_OK},
      {"MpegChannelOrder", AACENC_CHANNELORDER, 0, AACENC_OK},
      {"UnknownParameter", static_cast<AACENC_PARAM>(99), 0, AACENC_UNSUPPORTED_PARAMETER},
  };
  HANDLE_AACENCODER enc = nullptr;
  ASSERT_EQ(AACENC_OK, aacEncOpen(&enc, 0, 2));
  for (const ParamRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result, aacEncoder_SetParam(enc, row.param, row.value));
  }
  EXPECT_EQ(AACENC_OK, aacEncClose(&enc));
  EXPECT_EQ(nullptr, enc);
  EXPECT_EQ(AACENC_OK, aacEncClose(&enc));
  EXPECT_EQ(AACENC_INVALID_HANDLE, aacEncoder_SetParam(nullptr, AACENC_AOT, 2));
  EXPECT_EQ(AACENC_INVALID_CONFIG, aacEncOpen(&enc, 0, 6));
}

// Runs the encoder over `samples` interleaved samples in one call.
AACENC_ERROR EncodeCall(HANDLE_AACENCODER enc, const int16_t* pcm, int samples,
                        std::vector<uint8_t>* out, AACENC_OutArgs* outArgs) {
  void* inPtr = const_cast<int16_t*>(pcm);
  int inId = IN_AUDIO_DATA, inSize = samples * 2, inEl = 2;
  AACENC_BufDesc in{samples > 0 ? 1 : 0, &inPtr, &inId, &inSize, &inEl};
  void* outPtr = out->data();
  int outId = OUT_BITSTREAM_DATA, outSize = static_cast<int>(out->size()), outEl = 1;
  AACENC_BufDesc o{1, &outPtr, &outId, &outSize, &outEl};
  AACENC_InArgs args{samples, 0};
  return aacEncEncode(enc, &in, &o, &args, outArgs);
}

class AacEncoderOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AACENC_OK, aacEncOpen(&enc, 0, 2));
    ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(enc, AACENC_BITRATE, 56000));
    ASSERT_EQ(AACENC_OK, aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr));
  }
  void TearDown() override { aacEncClose(&enc); }
  HANDLE_AACENCODER enc = nullptr;
};

TEST_F(AacEncoderOpen, ReportsFrameLengthConfigAndDelay) {
  AACENC_InfoStruct info;
  ASSERT_EQ(AACENC_OK, aacEncInfo(enc, &info));
  EXPECT_EQ(1024u, info.frameLength);
  EXPECT_EQ(2u, info.inputChannels);
  EXPECT_EQ(2u, info.confSize);
  EXPECT_EQ(0x12, info.confBuf[0]);
  EXPECT_EQ(0x10, info.confBuf[1]);
  EXPECT_EQ(1024u, info.encoderDelay);
  EXPECT_EQ(768u * 2 + 7, info.maxOutBufBytes);
}

TEST_F(AacEncoderOpen, BuffersPartialFramesAndFlushesTheRestOnePerCall) {
  const std::vector<int16_t> pcm = StereoSine(500.0, 44100, 10 * 1024, 0.5);
  std::vector<uint8_t> out(20480);
  AACENC_OutArgs args{};
  // 1.5 frames, then 3.5 frames: whole frames are encoded as they complete.
  ASSERT_EQ(AACENC_OK, EncodeCall(enc, pcm.data(), 3072, &out, &args));
  EXPECT_EQ(3072, args.numInSamples);
  EXPECT_EQ(0, args.numOutBytes);  // the first frame is held back
  AACENC_InfoStruct info;
  ASSERT_EQ(AACENC_OK, aacEncInfo(enc, &info));
  EXPECT_EQ(1024u, info.inBufFillLevel);
  ASSERT_EQ(AACENC_OK, EncodeCall(enc, pcm.data() + 3072, 7168, &out, &args));
  EXPECT_EQ(7168, args.numInSamples);
  int frames = 0;
  for (int pos = 0; pos < args.numOutBytes;) {
    ASSERT_EQ(0xFF, out[static_cast<size_t>(pos)]);
    pos += ((out[pos + 3] & 3) << 11) | (out[pos + 4] << 3) | (out[pos + 5] >> 5);
    ++frames;
  }
  EXPECT_EQ(4, frames);  // five frames in, one held
  // Flush: the held frames one per call, then the end.
  int flushed = 0;
  AACENC_ERROR rc;
  while ((rc = EncodeCall(enc, nullptr, -1, &out, &args)) == AACENC_OK) {
    ASSERT_GT(args.numOutBytes, 7);
    ASSERT_LT(++flushed, 10);
  }
  EXPECT_EQ(AACENC_ENCODE_EOF, rc);
  EXPECT_EQ(0, args.numOutBytes);
  EXPECT_GE(flushed, 2);  // the held frame and the end of the encoder's delay
  EXPECT_EQ(AACENC_ENCODE_EOF, EncodeCall(enc, pcm.data(), 2048, &out, &args));
  // Setting a parameter reopens the encoder.
  ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(enc, AACENC_BITRATE, 64000));
  EXPECT_EQ(AACENC_OK, EncodeCall(enc, pcm.data(), 2048, &out, &args));
  EXPECT_EQ(2048, args.numInSamples);
}

// Counts the ADTS frames laid end to end in the first `bytes` of `out`.
int AdtsFrames(const std::vector<uint8_t>& out, int bytes) {
  int frames = 0;
  for (int pos = 0; pos < bytes; ++frames) {
    EXPECT_EQ(0xFF, out[static_cast<size_t>(pos)]);
    const int len = ((out[pos + 3] & 3) << 11) | (out[pos + 4] << 3) | (out[pos + 5] >> 5);
    if (len <= 0) break;
    pos += len;
  }
  return frames;
}

// A flush with part of a frame waiting pads it with silence; the frames still
// held come out one per call all the same.
TEST_F(AacEncoderOpen, FlushesAPartialFrameOneFramePerCall) {
  const std::vector<int16_t> pcm = StereoSine(500.0, 44100, 4 * 1024, 0.5);
  std::vector<uint8_t> out(20480);
  AACENC_OutArgs args{};
  ASSERT_EQ(AACENC_OK, EncodeCall(enc, pcm.data(), 2048 * 3 + 1000, &out, &args));
  EXPECT_EQ(2, AdtsFrames(out, args.numOutBytes));  // three whole frames in, one held
  int frames = 0;
  AACENC_ERROR rc;
  for (int call = 0; (rc = EncodeCall(enc, nullptr, -1, &out, &args)) == AACENC_OK; ++call) {
    SCOPED_TRACE(call);
    ASSERT_LT(call, 10);
    EXPECT_EQ(1, AdtsFrames(out, args.numOutBytes));
    ++frames;
  }
  EXPECT_EQ(AACENC_ENCODE_EOF, rc);
  EXPECT_GE(frames, 2);  // the held frame and the padded one, at least
}

TEST_F(AacEncoderOpen, FailsWhenTheFrameDoesNotFitTheOutput) {
  const std::vector<int16_t> pcm = StereoSine(500.0, 44100, 2 * 1024, 0.5);
  std::vector<uint8_t> small(8);
  AACENC_OutArgs args{};
  ASSERT_EQ(AACENC_OK, EncodeCall(enc, pcm.data(), 2048, &small, &args));  // held back
  EXPECT_EQ(AACENC_ENCODE_ERROR, EncodeCall(enc, pcm.data() + 2048, 2048, &small, &args));
  EXPECT_EQ(0, args.numOutBytes);
}

// ADTS frames of our encoder for the decoder tests.
std::string EncodedFrames(int frames) {
  HANDLE_AACENCODER enc = nullptr;
  aacEncOpen(&enc, 0, 2);
  aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr);
  const std::vector<int16_t> pcm = StereoSine(700.0, 44100, (frames + 1) * 1024, 0.5);
  std::vector<uint8_t> out(20480);
  AACENC_OutArgs args{};
  std::string adts;
  for (int f = 0; f <= frames; ++f) {
    EncodeCall(enc, pcm.data() + f * 2048, 2048, &out, &args);
    adts.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(args.numOutBytes));
  }
  aacEncClose(&enc);
  return adts;
}

class AacDecoderOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dec = aacDecoder_Open(TT_MP4_ADTS, 1);
    ASSERT_NE(nullptr, dec);
  }
  void TearDown() override { aacDecoder_Close(dec); }

  AAC_DECODER_ERROR Fill(const std::string& bytes, uint32_t* left = nullptr) {
    uint8_t* p = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    uint32_t valid = size;
    const AAC_DECODER_ERROR rc = aacDecoder_Fill(dec, &p, &size, &valid);
    if (left != nullptr) *left = valid;
    return rc;
  }
  HANDLE_AACDECODER dec = nullptr;
  std::vector<int16_t> pcm = std::vector<int16_t>(8192);
};

TEST(AacDecoderSetup, OpensOnlyForAdtsWithOneLayer) {
  EXPECT_EQ(nullptr, aacDecoder_Open(TT_MP4_RAW, 1));
  EXPECT_EQ(nullptr, aacDecoder_Open(TT_MP4_ADTS, 2));
  EXPECT_EQ(nullptr, aacDecoder_GetStreamInfo(nullptr));
  aacDecoder_Close(nullptr);
}

TEST_F(AacDecoderOpen, WaitsForAWholeFrameAndSkipsBytesBeforeTheSync) {
  const std::string adts = EncodedFrames(3);
  EXPECT_EQ(0, aacDecoder_GetStreamInfo(dec)->sampleRate);
  EXPECT_EQ(AAC_DEC_NOT_ENOUGH_BITS, aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0));
  ASSERT_EQ(AAC_DEC_OK, Fill(std::string("\x12\x34\xFF\x00", 4) + adts.substr(0, 5)));
  EXPECT_EQ(AAC_DEC_NOT_ENOUGH_BITS, aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0));
  ASSERT_EQ(AAC_DEC_OK, Fill(adts.substr(5)));
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(AAC_DEC_OK, aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0));
    const CStreamInfo* info = aacDecoder_GetStreamInfo(dec);
    EXPECT_EQ(44100, info->sampleRate);
    EXPECT_EQ(1024, info->frameSize);
    EXPECT_EQ(2, info->numChannels);
  }
  EXPECT_EQ(AAC_DEC_NOT_ENOUGH_BITS, aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0));
}

TEST_F(AacDecoderOpen, RefusesAnOutputTooSmallAndTakesOnlyWhatFits) {
  const std::string adts = EncodedFrames(2);
  ASSERT_EQ(AAC_DEC_OK, Fill(adts));
  EXPECT_EQ(AAC_DEC_OUTPUT_BUFFER_TOO_SMALL, aacDecoder_DecodeFrame(dec, pcm.data(), 2047, 0));
  EXPECT_EQ(AAC_DEC_OK, aacDecoder_DecodeFrame(dec, pcm.data(), 2048, 0));

  const std::string big(kAacDecInBufBytes + 100, '\x11');
  uint32_t left = 0;
  ASSERT_EQ(AAC_DEC_OK, Fill(big, &left));
  EXPECT_EQ(100u, left);  // the input buffer was empty and takes 65536 bytes
  ASSERT_EQ(AAC_DEC_OK, Fill(big, &left));
  EXPECT_EQ(big.size(), left);  // full: nothing taken
  // Bytes without a sync word are passed over.
  EXPECT_EQ(AAC_DEC_NOT_ENOUGH_BITS, aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0));
  ASSERT_EQ(AAC_DEC_OK, Fill(adts));
  EXPECT_EQ(AAC_DEC_OK, aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0));
}

// The program has one FFmpeg log router. Setting up the AAC codecs marks
// their own contexts quiet in it and nothing else: a warning of the scaler, a
// format context or another codec context keeps its level, while the
// decoder's complaints about a damaged stream are DEBUG lines.
TEST(AacFfmpegLog, OnlyTheAacContextsAreQuietAfterTheCodecsAreSetUp) {
  const std::string adts = EncodedFrames(12);  // sets up and closes an encoder
  LogCapture log;
  HANDLE_AACDECODER dec = aacDecoder_Open(TT_MP4_ADTS, 1);
  ASSERT_NE(nullptr, dec);

  SwsContext* sws = sws_alloc_context();
  AVFormatContext* fmt = avformat_alloc_context();
  AVCodecContext* other = avcodec_alloc_context3(nullptr);
  ASSERT_TRUE(sws != nullptr && fmt != nullptr && other != nullptr);
  av_log(sws, AV_LOG_WARNING, "zq scaler warning\n");
  av_log(fmt, AV_LOG_WARNING, "zq format warning\n");
  av_log(other, AV_LOG_ERROR, "zq other codec error\n");
  av_log(nullptr, AV_LOG_WARNING, "zq contextless warning\n");

  // Damaged frames: the header stays, the payload is scrambled.
  std::string damaged = adts;
  for (size_t k = 0; k + 7 < damaged.size();) {
    const uint8_t* h = reinterpret_cast<const uint8_t*>(damaged.data()) + k;
    const size_t frameBytes = (static_cast<size_t>(h[3] & 3) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
    for (size_t j = k + 7; j < k + frameBytes && j < damaged.size(); j += 3) damaged[j] ^= '\xA5';
    k += frameBytes;
  }
  uint8_t* p = reinterpret_cast<uint8_t*>(damaged.data());
  const uint32_t size = static_cast<uint32_t>(damaged.size());
  uint32_t valid = size;
  ASSERT_EQ(AAC_DEC_OK, aacDecoder_Fill(dec, &p, &size, &valid));
  std::vector<int16_t> pcm(8192);
  int failures = 0;
  for (int f = 0; f < 12; ++f) failures += aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0) != AAC_DEC_OK;
  EXPECT_GT(failures, 0);

  sws_freeContext(sws);
  avformat_free_context(fmt);
  avcodec_free_context(&other);
  aacDecoder_Close(dec);

  log.Settle();
  EXPECT_EQ(1, log.Count("[LOG_WARN] [swscaler @"));
  EXPECT_EQ(1, log.Count("zq scaler warning"));
  EXPECT_EQ(1, log.Count("[LOG_WARN] [NULL @"));
  EXPECT_EQ(1, log.Count("zq format warning"));
  EXPECT_EQ(1, log.Count("[LOG_ERROR] [NULL @"));
  EXPECT_EQ(1, log.Count("zq other codec error"));
  EXPECT_EQ(1, log.Count("[LOG_WARN] zq contextless warning"));
  EXPECT_GT(log.Count("[LOG_DEBUG] [aac @"), 0);  // the decoder speaks, quietly
  EXPECT_EQ(0, log.Count("[LOG_WARN] [aac @"));
  EXPECT_EQ(0, log.FinalCount("[LOG_ERROR] [aac @"));
}

// The quiet mark goes with the context: once the AAC objects are closed, a
// context of any other part of the program that the allocator places where
// theirs lay speaks at its own level. (Freed memory is handed out again at
// once, so some of the contexts below take the addresses of the closed ones.)
TEST(AacFfmpegLog, ContextsMadeAfterTheCodecsAreClosedKeepTheirLevel) {
  constexpr int kRounds = 4;
  constexpr int kContexts = 8;
  LogCapture log;
  for (int round = 0; round < kRounds; ++round) {
    HANDLE_AACENCODER enc = nullptr;
    ASSERT_EQ(AACENC_OK, aacEncOpen(&enc, 0, 2));
    ASSERT_EQ(AACENC_OK, aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr));  // opens the codec
    HANDLE_AACDECODER dec = aacDecoder_Open(TT_MP4_ADTS, 1);
    ASSERT_NE(nullptr, dec);
    aacDecoder_Close(dec);
    ASSERT_EQ(AACENC_OK, aacEncClose(&enc));

    AVCodecContext* others[kContexts] = {};
    for (AVCodecContext*& other : others) {
      other = avcodec_alloc_context3(nullptr);
      ASSERT_NE(nullptr, other);
      av_log(other, AV_LOG_WARNING, "zq context after the close\n");
    }
    for (AVCodecContext*& other : others) avcodec_free_context(&other);
  }
  log.Settle();
  EXPECT_EQ(kRounds * kContexts, log.Count("zq context after the close"));
  EXPECT_EQ(kRounds * kContexts, log.Count("[LOG_WARN] [NULL @"));
  EXPECT_EQ(0, log.FinalCount("[LOG_DEBUG] [NULL @"));
}


}  // namespace
