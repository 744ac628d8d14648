/*
 * Tests an AAC wrapper that encodes 16-bit stereo PCM into a length-prefixed list of ADTS frames
 * and decodes frames back, either into a buffer or into a sink. It also tests the helpers that
 * walk the frame list and parse an ADTS header. Most cases open the object in SetUp and close it
 * in TearDown. The closed-state, failure-injection and walk/header cases build their own objects.
 * Frames are checked by reading ADTS header bits directly, by round-tripping through the object's
 * own decoder, and, when the ffmpeg command is present, against ffmpeg in both directions. Results
 * are judged by returned counts, log lines and the pitch estimated from the decoded sine.
 */
#include "engine/audio/ZQAudioFdkAac.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/MediaTools_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/audio/AacCodecAdapter.h"
#include "engine/video/ZQH264_Codec_Common.h"

namespace {

// The fields of a 7-byte ADTS header.
struct AdtsFields {
  // Widths follow the ADTS layout read below: 12-bit sync, 1-bit id, 2-bit layer, 1-bit protection
  // flag, 2-bit profile, 4-bit rate index, 3-bit channels, 13-bit frame length, 11-bit fullness
  // and 2-bit block count.
  int sync, id, layer, protectionAbsent, profile, rateIndex, channels, frameLength, fullness,
      blocks;
};

AdtsFields ReadAdts(const uint8_t* p) {
  AdtsFields f{};
  // Sync spans all of byte 0 and the high nibble of byte 1, so a valid header yields 0xFFF.
  f.sync = (p[0] << 4) | (p[1] >> 4);
  f.id = (p[1] >> 3) & 1;
  f.layer = (p[1] >> 1) & 3;
  f.protectionAbsent = p[1] & 1;
  f.profile = p[2] >> 6;
  f.rateIndex = (p[2] >> 2) & 15;
  f.channels = ((p[2] & 1) << 2) | (p[3] >> 6);
  // The 13-bit length takes 2 bits of byte 3, all 8 of byte 4 and the top 3 of byte 5. It counts
  // the whole frame, header included.
  f.frameLength = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
  f.fullness = ((p[5] & 0x1F) << 6) | (p[6] >> 2);
  f.blocks = p[6] & 3;
  return f;
}

// `frame` points into the list buffer and is not copied, so it is valid only while that buffer
// lives.
struct Record {
  int len;
  const uint8_t* frame;
};

// The records of an AacFrameList, length-0 ones included.
std::vector<Record> Records(const uint8_t* list, int len) {
  std::vector<Record> out;
  int pos = 0;
  // Each record is a 2-byte little-endian length and then that many bytes. For
  // {0,0,2,0,FF,F1,1,0,AA} the records have lengths 0, 2 and 1, and pos ends at 9.
  while (pos + 2 <= len) {
    const int l = list[pos] | (list[pos + 1] << 8);
    out.push_back({l, list + pos + 2});
    pos += 2 + l;
  }
  // If the last record claims more bytes than remain, pos runs past len and this check fails, so a
  // list has to be exactly filled.
  EXPECT_EQ(len, pos) << "records do not end where the list ends";
  return out;
}

class AacOpen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(1, aac.Open()); }
  void TearDown() override { aac.Close(); }

  // Encodes `bytes` of the sine starting at sample frame `from`.
  int EncodeSine(size_t bytes, std::vector<uint8_t>* out, int* len, size_t from = 0) {
    // The sine is generated long enough to cover the requested span. `from` is in stereo frames,
    // so the start pointer moves by from*2 int16 samples.
    const std::vector<int16_t> pcm = StereoSine(1000.0, 44100, static_cast<int>(from + bytes / 4), 0.5);
    return aac.Encode(reinterpret_cast<const uint8_t*>(pcm.data() + from * 2),
                      static_cast<uint32_t>(bytes), out->data(), static_cast<int>(out->size()), len);
  }

  CZQAudioFdkAac aac;
};

TEST(AacClosed, ReportsNothingBeforeOpenAndFailsToEncode) {
  LogCapture log;
  CZQAudioFdkAac aac;
  // Before Open the frame size reads 2048; after Open it reads 4096 (see the opened test). The
  // parameters are all zero.
  EXPECT_EQ(2048, aac.GetFrameBytes());
  int rate = -1, channels = -1, bits = -1;
  aac.GetAudioParams(&rate, &channels, &bits);
  EXPECT_EQ(0, rate);
  EXPECT_EQ(0, channels);
  EXPECT_EQ(0, bits);
  uint8_t conf[64];
  EXPECT_EQ(0, aac.GetAudioSpecificConfig(conf, 64));
  EXPECT_EQ(1, log.WaitFor("AAC enc is not invalid when call GetAudioSpecificConfig!"));
  std::vector<uint8_t> pcm(2048, 0);
  uint8_t out[4096];
  int len = -1;
  EXPECT_EQ(0, aac.Encode(pcm.data(), 2048, out, sizeof(out), &len));
  EXPECT_EQ(1, log.WaitFor("aacEncEncode mfEncode failed!"));
  EXPECT_EQ(-1, len);
  int pcmLen = 0;
  // Decoding on a closed object must return 0 and must not crash. The repeated Close below must
  // also be harmless.
  EXPECT_EQ(0, aac.Decode(out, 10, out, &pcmLen));
  aac.Close();
  aac.Close();
}

// Open fails at each library call it makes, in turn; every failure writes
// its line and leaves the object closed (the leak checker sees anything Open
// did not undo), and the next Open works.
struct OpenFailRow {
  const char* name;
  AacFault fault;
  int skip;
  const char* line;
};

// One LogCapture covers every row, so lines that recur build up across rows.
TEST(AacOpenFailure, EachFailingCallIsLoggedAndLeavesTheObjectClosed) {
  const OpenFailRow rows[] = {
      {"DecoderOpen", AacFault::kDecoderOpen, 0, "mfDecOpen failed aacDecoder_Open failed!"},
      {"EncoderOpen", AacFault::kEncOpen, 0, "aacEncOpen failed!"},
      {"ObjectType", AacFault::kSetParam, 0, "aacEncoder_SetParam failed!"},
      {"SbrMode", AacFault::kSetParam, 1, "aacEncoder_SetParam failed!"},
      {"SampleRate", AacFault::kSetParam, 2, "aacEncoder_SetParam failed!"},
      {"ChannelMode", AacFault::kSetParam, 3, "aacEncoder_SetParam failed!"},
      {"ChannelOrder", AacFault::kSetParam, 4, "aacEncoder_SetParam failed!"},
      {"Bitrate", AacFault::kSetParam, 5, "aacEncoder_SetParam failed!"},
      {"Transport", AacFault::kSetParam, 6, "aacEncoder_SetParam failed!"},
      {"Afterburner", AacFault::kSetParam, 7, "aacEncoder_SetParam failed!"},
      {"EncoderInit", AacFault::kEncInit, 0, "aacEncEncode failed!"},
      {"EncoderInfo", AacFault::kEncInfo, 0, "aacEncInfo failed!"},
  };
  LogCapture log;
  int setParamLines = 0;
  for (const OpenFailRow& row : rows) {
    SCOPED_TRACE(row.name);
    CZQAudioFdkAac aac;
    // By the row names, `skip` chooses which SetParam call fails. The fault is cleared right after
    // Open so the retry Open below runs clean.
    AacInjectFault(row.fault, row.skip);
    EXPECT_EQ(0, aac.Open());
    AacInjectFault(AacFault::kNone);
    // All eight SetParam rows log the same text into the shared capture, so the expected count
    // climbs from 1 to 8. Every other row's text is unique and appears once.
    const int times = row.fault == AacFault::kSetParam ? ++setParamLines : 1;
    EXPECT_EQ(times, log.WaitFor(row.line, times));
    EXPECT_FALSE(aac.IsEncoderOpen());
    EXPECT_FALSE(aac.IsDecoderOpen());
    uint8_t conf[64];
    EXPECT_EQ(0, aac.GetAudioSpecificConfig(conf, 64));
    ASSERT_EQ(1, aac.Open());
    aac.Close();
  }
}

// What the destructor must release shows under the leak checker.
TEST(AacClosed, DestroyingAnOpenObjectReleasesItsCodecs) {
  CZQAudioFdkAac* aac = new CZQAudioFdkAac;
  ASSERT_EQ(1, aac->Open());
  std::vector<uint8_t> pcm(4096, 0);
  uint8_t out[2048];
  int len = 0;
  EXPECT_EQ(1, aac->Encode(pcm.data(), 4096, out, sizeof(out), &len));
  delete aac;
}

TEST_F(AacOpen, OpensAt44100HzStereoWithTheTwoByteConfig) {
  EXPECT_TRUE(aac.IsEncoderOpen());
  EXPECT_TRUE(aac.IsDecoderOpen());
  // 4096 bytes is one 1024-frame chunk of 16-bit stereo, the only input size Encode accepts.
  EXPECT_EQ(4096, aac.GetFrameBytes());
  int rate = 0, channels = 0, bits = 0;
  aac.GetAudioParams(&rate, &channels, &bits);
  EXPECT_EQ(44100, rate);
  EXPECT_EQ(2, channels);
  EXPECT_EQ(16, bits);

  LogCapture log;
  uint8_t conf[64];
  EXPECT_EQ(0, aac.GetAudioSpecificConfig(conf, 63));
  EXPECT_EQ(1, log.WaitFor("GetAudioSpecificConfig failed, bufsize:63 is invalid!"));
  // A 63-byte buffer is refused with a line even though the config is 2 bytes, so this checks a
  // minimum size rather than a fit.
  ASSERT_EQ(2, aac.GetAudioSpecificConfig(conf, 64));
  // AAC-LC (2), sampling index 4, two channels.
  EXPECT_EQ(0x12, conf[0]);
  EXPECT_EQ(0x10, conf[1]);

  aac.Close();
  EXPECT_FALSE(aac.IsEncoderOpen());
  EXPECT_FALSE(aac.IsDecoderOpen());
  aac.Close();  // harmless twice
  EXPECT_EQ(0, aac.GetAudioSpecificConfig(conf, 64));
  ASSERT_EQ(1, aac.Open());  // and opens again
}

// The encoder's and the decoder's closers each release their own codec and
// buffers and leave the other one working; Close after either is harmless.
TEST_F(AacOpen, ClosingOneCodecLeavesTheOtherWorking) {
  LogCapture log;
  std::vector<uint8_t> list(2048);
  int len = 0;
  // The first chunk only yields the empty delay record. The second call overwrites the list with a
  // record that holds a real frame, which then feeds the decoder checks.
  ASSERT_EQ(1, EncodeSine(4096, &list, &len));
  ASSERT_EQ(1, EncodeSine(4096, &list, &len, 1024));
  const std::vector<Record> records = Records(list.data(), len);
  ASSERT_EQ(1u, records.size());
  const std::vector<uint8_t> frame(records[0].frame, records[0].frame + records[0].len);
  std::vector<uint8_t> pcm(kAacPcmBufferBytes);
  uint8_t conf[64];

  aac.CloseEncoder();
  EXPECT_FALSE(aac.IsEncoderOpen());
  EXPECT_TRUE(aac.IsDecoderOpen());
  EXPECT_EQ(0, aac.GetAudioSpecificConfig(conf, 64));
  EXPECT_EQ(0, EncodeSine(4096, &list, &len, 2048));
  EXPECT_EQ(1, log.WaitFor("aacEncEncode mfEncode failed!"));
  int pcmLen = 0;
  // A decoded frame is 1024 stereo 16-bit frames, 4096 bytes.
  EXPECT_EQ(1, aac.DecodeZeroLen(frame.data(), static_cast<int>(frame.size()), pcm.data(), &pcmLen));
  EXPECT_EQ(4096, pcmLen);

  ASSERT_EQ(1, aac.Open());
  aac.CloseDecoder();
  EXPECT_TRUE(aac.IsEncoderOpen());
  EXPECT_FALSE(aac.IsDecoderOpen());
  EXPECT_EQ(2, aac.GetAudioSpecificConfig(conf, 64));
  EXPECT_EQ(1, EncodeSine(4096, &list, &len));
  // With only the decoder closed, both decode entry points must return 0 while encoding keeps
  // working.
  EXPECT_EQ(0, aac.DecodeZeroLen(frame.data(), static_cast<int>(frame.size()), pcm.data(), &pcmLen));
  EXPECT_EQ(0, aac.DecodeToEngine(frame.data(), static_cast<int>(frame.size()), nullptr, 0));
  aac.Close();
  aac.CloseEncoder();
  aac.CloseDecoder();
}

struct EncodeRow {
  const char* name;
  size_t bytes;
  int records;  // expected result
};

TEST_F(AacOpen, WritesOneRecordPerFrameOfTheChunk) {
  LogCapture log;
  const EncodeRow rows[] = {
      {"OneFrame", 4096, 1},
      {"TwoFrames", 8192, 2},
      {"NotAWholeFrame", 4000, 0},
      {"NoBytes", 0, 0},
  };
  size_t from = 0;
  int calls = 0;
  // `from` advances only over chunks that were accepted, so the sine stays continuous. `calls`
  // counts records across rows, so only the first record of the whole test is the empty delay
  // record.
  for (const EncodeRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> out(8192, 0xEE);
    int len = -1;
    const int n = EncodeSine(row.bytes, &out, &len, from);
    EXPECT_EQ(row.records, n);
    // 4000 is not a multiple of 4096 and is refused without touching len. Zero bytes passes this
    // test and must yield len 0, or Records fails.
    if (row.bytes % 4096 != 0) {
      EXPECT_EQ(-1, len);
      continue;
    }
    from += row.bytes / 4;
    const std::vector<Record> records = Records(out.data(), len);
    ASSERT_EQ(static_cast<size_t>(row.records), records.size());
    for (const Record& r : records) {
      // The encoder's one-frame delay: only the very first frame is empty.
      if (calls++ == 0) {
        EXPECT_EQ(0, r.len);
        continue;
      }
      ASSERT_GE(r.len, 7);
      const AdtsFields f = ReadAdts(r.frame);
      EXPECT_EQ(0xFFF, f.sync);
      EXPECT_EQ(0, f.layer);
      EXPECT_EQ(1, f.protectionAbsent);
      EXPECT_EQ(1, f.profile);  // AAC-LC
      EXPECT_EQ(4, f.rateIndex);
      EXPECT_EQ(2, f.channels);
      EXPECT_EQ(r.len, f.frameLength);
      // ADTS puts 0x7FF in the fullness field to mean variable bitrate. protectionAbsent 1 means
      // no CRC, so the header is 7 bytes.
      EXPECT_EQ(0x7FF, f.fullness);
      EXPECT_EQ(0, f.blocks);
    }
  }
  EXPECT_EQ(1, log.WaitFor("aacEncEncode sample size:4000 not support!"));
}

TEST_F(AacOpen, StopsAtTheEndOfTheCallersBuffer) {
  LogCapture log;
  std::vector<uint8_t> prime(4096);
  int len = 0;
  ASSERT_EQ(1, EncodeSine(4096, &prime, &len));  // the empty first record
  // Room for about one record of the eight frames that follow.
  const size_t capacity = 300;
  std::vector<uint8_t> out(capacity + 2000, 0xAB);  // guard bytes beyond the capacity
  const std::vector<int16_t> pcm = StereoSine(1000.0, 44100, 2048 * 8, 0.5);
  int written = -1;
  // Starting at frame 1024 continues the sine after the prime chunk. 32768 bytes is eight
  // 4096-byte frames, far more than 300 bytes of output can hold.
  EXPECT_EQ(0, aac.Encode(reinterpret_cast<const uint8_t*>(pcm.data() + 1024 * 2), 32768,
                          out.data(), static_cast<int>(capacity), &written));
  EXPECT_EQ(-1, written);
  // Every byte past the stated capacity must keep its 0xAB guard value, so the encoder writes
  // nothing beyond the caller's capacity even when it fails.
  for (size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(0xAB, out[i]) << "byte " << i;
  EXPECT_GE(log.WaitFor("aacEncEncode output buffer full, capacity:"), 1);
  // The encoder carries on with the next chunk.
  std::vector<uint8_t> next(4096);
  // The failed call consumed frames up to 1024 + 8192 = 9*1024, so the next chunk starts there.
  EXPECT_EQ(1, EncodeSine(4096, &next, &len, 9 * 1024));
  EXPECT_GT(len, 9);
}

TEST_F(AacOpen, OwnFramesRoundTripThroughTheOwnDecoder) {
  const std::vector<int16_t> pcm = StereoSine(2000.0, 44100, 50 * 1024, 0.3);
  std::vector<int16_t> decoded;
  for (int c = 0; c < 50; ++c) {
    uint8_t list[2048];
    int len = 0;
    ASSERT_EQ(1, aac.Encode(reinterpret_cast<const uint8_t*>(pcm.data()) + c * 4096, 4096, list,
                            sizeof(list), &len));
    int offset = 0;
    const uint8_t* frame = nullptr;
    int frameLen = 0;
    // AacFrameList_Next skips the empty delay record, so 50 chunks yield 49 frames of 2048
    // samples.
    while (AacFrameList_Next(list, len, &offset, &frame, &frameLen)) {
      std::vector<uint8_t> out(kAacPcmBufferBytes);
      int outLen = 0;
      ASSERT_EQ(1, aac.DecodeZeroLen(frame, frameLen, out.data(), &outLen));
      ASSERT_EQ(4096, outLen);
      const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
      decoded.insert(decoded.end(), s, s + 2048);
    }
  }
  EXPECT_EQ(49u * 2048, decoded.size());
  EXPECT_NEAR(2000.0, EstimateFrequency(decoded, 2, 1, 44100, 4096), 2.0);
}

// A damaged stream makes the decoder fail frame after frame; that is reported
// by the result alone, never as an error line (the codec library's own
// complaints included), so a lossy channel cannot flood the log.
TEST_F(AacOpen, DecoderErrorsReturnZeroWithoutAnErrorLine) {
  // FFmpeg's own lines, which the log bridge passes on once any H.264
  // decoder of the process has installed it, are not the wrapper's.
  const bool bridged = ZQ_FFmpegRegistered();
  // FFmpeg logging is turned off for this test so only the wrapper's own error lines are counted.
  // It is turned back on only if it was on before.
  ZQ_FFmpegUnregister();
  LogCapture log;
  const std::vector<int16_t> pcm = StereoSine(1000.0, 44100, 20 * 1024, 0.5);
  int failures = 0;
  for (int c = 0; c < 20; ++c) {
    uint8_t list[2048];
    int len = 0;
    ASSERT_EQ(1, aac.Encode(reinterpret_cast<const uint8_t*>(pcm.data()) + c * 4096, 4096, list,
                            sizeof(list), &len));
    int offset = 0;
    const uint8_t* frame = nullptr;
    int frameLen = 0;
    while (AacFrameList_Next(list, len, &offset, &frame, &frameLen)) {
      std::vector<uint8_t> damaged(frame, frame + frameLen);
      for (size_t k = 7; k < damaged.size(); k += 3) damaged[k] ^= 0xA5;  // the header stays
      std::vector<uint8_t> out(kAacPcmBufferBytes);
      int outLen = 0;
      // Damaged frames that still decode are not counted. More than 10 of the 19 must fail for the
      // silence check below to mean something.
      if (aac.DecodeZeroLen(damaged.data(), frameLen, out.data(), &outLen) == 0) ++failures;
    }
  }
  EXPECT_GT(failures, 10);
  // FinalCount counts after the log has fully drained, so a late error line from any failed decode
  // would still be seen.
  EXPECT_EQ(0, log.FinalCount("[LOG_ERROR]"));
  if (bridged) ZQ_FFmpegRegister();
}

// The list walk hands on frames with bytes and stops at anything cut short,
// its offset left where the unread bytes begin (a caller tells a list that
// ends cleanly from one cut short by the offset).
struct WalkRow {
  const char* name;
  std::vector<uint8_t> list;
  std::vector<int> lengths;  // frames handed on
  int end;                   // the offset after the walk
};

TEST(AacFrameListWalk, HandsOnOnlyWholeFramesWithBytes) {
  // RecordLongerThanTheRest stops at 3 because the second record claims 9 bytes and only 3 remain.
  // LengthAbove255 reads length 0x0100 = 256 from the little-endian pair and stops at 0.
  const WalkRow rows[] = {
      {"Empty", {}, {}, 0},
      {"OneByteLeft", {0x05}, {}, 0},
      {"OnlyEmptyRecords", {0, 0, 0, 0}, {}, 4},
      {"EmptyThenFrames", {0, 0, 2, 0, 0xFF, 0xF1, 1, 0, 0xAA}, {2, 1}, 9},
      {"FrameThenOneByte", {1, 0, 0xAA, 0x07}, {1}, 3},
      {"RecordLongerThanTheRest", {1, 0, 0xAA, 9, 0, 1, 2, 3}, {1}, 3},
      {"LengthAbove255", {0x00, 0x01}, {}, 0},
  };
  for (const WalkRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> seen;
    int offset = 0;
    const uint8_t* frame = nullptr;
    int len = 0;
    while (AacFrameList_Next(row.list.data(), static_cast<int>(row.list.size()), &offset, &frame,
                             &len)) {
      ASSERT_GT(len, 0);
      // Each frame handed on must lie inside the list, after at least one 2-byte length prefix.
      ASSERT_GE(frame, row.list.data() + 2);
      ASSERT_LE(frame + len, row.list.data() + row.list.size());
      seen.push_back(len);
    }
    EXPECT_EQ(row.lengths, seen);
    EXPECT_EQ(row.end, offset);
  }
}

struct AdtsRow {
  const char* name;
  std::vector<uint8_t> bytes;
  int result, rate, channels;
  const char* line;
};

TEST(AdtsHeaderCheck, AcceptsOnlyKnownRatesAndOneOrTwoChannels) {
  // In byte 2, 0x50 gives profile 1, rate index (0x50>>2)&15 = 4 and channels 2 together with byte
  // 3's 0x80. 0x74 gives index 13 and 0x51 gives 6 channels. 0xE1 in byte 1 breaks sync (0xFFE).
  const AdtsRow rows[] = {
      {"Stereo44100", {0xFF, 0xF1, 0x50, 0x80, 0x10, 0x1F, 0xFC, 0x00}, 1, 44100, 2, nullptr},
      {"Mono48000", {0xFF, 0xF1, 0x4C, 0x40, 0x10, 0x1F, 0xFC, 0x00}, 1, 48000, 1, nullptr},
      {"RateIndex13", {0xFF, 0xF1, 0x74, 0x80, 0, 0, 0, 0}, 0, 0, -1,
       "Unsupport audio sample rate with index:13!"},
      {"SixChannels", {0xFF, 0xF1, 0x51, 0x80, 0, 0, 0, 0}, 0, 44100, 0,
       "Unsupport audio channel num:6!"},
      {"NoSync", {0xFF, 0xE1, 0x50, 0x80, 0, 0, 0, 0}, 0, -1, -1, "Invalid audio adts packet found!"},
      {"SevenBytes", {0xFF, 0xF1, 0x50, 0x80, 0, 0, 0}, 0, -1, -1,
       "Invalid audio adts packet found, len:7!"},
  };
  LogCapture log;
  for (const AdtsRow& row : rows) {
    SCOPED_TRACE(row.name);
    int bits = -1, channels = -1, rate = -1;
    EXPECT_EQ(row.result, ParseAdtsHeader(row.bytes.data(), static_cast<int>(row.bytes.size()),
                                          &bits, &channels, &rate));
    EXPECT_EQ(row.rate, rate);
    EXPECT_EQ(row.channels, channels);
    if (row.rate >= 0) {
      EXPECT_EQ(16, bits);
    }
    if (row.line != nullptr) {
      EXPECT_EQ(1, log.WaitFor(row.line));
    }
  }
}

// Collects what DecodeToEngine hands on.
class PcmSink : public IZQAudioDecodedSink {
 public:
  void OnAudioDecoded(int streamIndex, const uint8_t* pcm, int len) override {
    ++calls;
    lastIndex = streamIndex;
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm);
    // `len` is in bytes and each sample is 2 bytes, so len/2 int16 samples are appended.
    samples.insert(samples.end(), s, s + len / 2);
  }
  int calls = 0;
  int lastIndex = -1;
  std::vector<int16_t> samples;
};

class AacWithFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so aac stays unopened there.
    if (!MediaToolAvailable("ffmpeg")) {
      GTEST_SKIP() << "ffmpeg command line not installed (Debian package ffmpeg)";
    }
    ASSERT_EQ(1, aac.Open());
  }
  ZQTestDir dir;
  CZQAudioFdkAac aac;
};

TEST_F(AacWithFfmpeg, TenSecondsOfSineDecodeByFfmpegAtTheRightPitchLengthAndRate) {
  const int seconds = 10;
  const int chunks = seconds * 44100 / 1024 + 1;  // 431 chunks: 10.01 s
  const std::vector<int16_t> pcm = StereoSine(1000.0, 44100, chunks * 1024, 0.5);
  std::string adts;
  int frames = 0;
  for (int c = 0; c < chunks; ++c) {
    uint8_t list[2048];
    int len = 0;
    ASSERT_EQ(1, aac.Encode(reinterpret_cast<const uint8_t*>(pcm.data()) + c * 4096, 4096, list,
                            sizeof(list), &len));
    int offset = 0;
    const uint8_t* frame = nullptr;
    int frameLen = 0;
    while (AacFrameList_Next(list, len, &offset, &frame, &frameLen)) {
      adts.append(reinterpret_cast<const char*>(frame), static_cast<size_t>(frameLen));
      ++frames;
    }
  }
  EXPECT_EQ(chunks - 1, frames);  // one frame stays in the encoder
  // Bitrate is total bits over the duration, with each frame lasting 1024/44100 s. It must land
  // within 15% of 56 kbps.
  const double kbps = adts.size() * 8.0 / (frames * 1024.0 / 44100.0) / 1000.0;
  EXPECT_NEAR(56.0, kbps, 56.0 * 0.15);
  const std::string in = dir.file("sine.aac");
  const std::string out = dir.file("sine.raw");
  MediaWriteFile(in, adts.data(), adts.size());
  std::string text;
  // With -v error, an empty output text means ffmpeg reported no decode errors for the stream.
  ASSERT_EQ(0, RunMediaCommand("ffmpeg -nostdin -v error -i '" + in + "' -f s16le -ac 2 -ar 44100 '" +
                                   out + "'",
                               &text))
      << text;
  EXPECT_EQ("", text);
  const std::string raw = MediaReadFile(out);
  const size_t decodedFrames = raw.size() / 4;
  // ffmpeg may add or drop up to one frame of 1024 samples at the edges, hence the tolerance.
  EXPECT_NEAR(static_cast<double>(frames) * 1024, static_cast<double>(decodedFrames), 1024.0);
  std::vector<int16_t> decoded(raw.size() / 2);
  std::memcpy(decoded.data(), raw.data(), decoded.size() * 2);
  for (int ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE(ch);
    EXPECT_NEAR(1000.0, EstimateFrequency(decoded, 2, ch, 44100, 4096), 2.0);
  }
}

TEST_F(AacWithFfmpeg, DecodesAnAdtsStreamMadeByFfmpeg) {
  const std::string in = dir.file("ff.aac");
  std::string text;
  ASSERT_EQ(0, RunMediaCommand("ffmpeg -nostdin -v error -f lavfi -i "
                               "sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a aac "
                               "-b:a 56k -f adts '" + in + "'",
                               &text))
      << text;
  const std::string adts = MediaReadFile(in);
  ASSERT_GT(adts.size(), 1000u);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(adts.data());

  PcmSink sink;
  size_t pos = 0;
  int frames = 0;
  int bits = 0, channels = 0, rate = 0;
  // The header is parsed at every frame start, and the 13-bit frame length taken from bytes 3 to 5
  // moves pos to the next frame.
  while (pos + 7 <= adts.size()) {
    ASSERT_EQ(1, ParseAdtsHeader(p + pos, static_cast<int>(adts.size() - pos), &bits, &channels, &rate));
    EXPECT_EQ(44100, rate);
    EXPECT_EQ(2, channels);
    const size_t len = ((p[pos + 3] & 3) << 11) | (p[pos + 4] << 3) | (p[pos + 5] >> 5);
    ASSERT_LE(pos + len, adts.size());
    if (frames == 5) {
      // A frame in two pieces: the first gives nothing to hand on yet.
      const int before = sink.calls;
      // The first 3 bytes are less than a header, so DecodeToEngine must keep them and return 1
      // without calling the sink. The second call completes the frame.
      ASSERT_EQ(1, aac.DecodeToEngine(p + pos, 3, &sink, 3));
      EXPECT_EQ(before, sink.calls);
      ASSERT_EQ(1, aac.DecodeToEngine(p + pos + 3, static_cast<int>(len - 3), &sink, 3));
    } else {
      ASSERT_EQ(1, aac.DecodeToEngine(p + pos, static_cast<int>(len), &sink, 3));
    }
    pos += len;
    ++frames;
  }
  EXPECT_EQ(frames, sink.calls);
  EXPECT_EQ(3, sink.lastIndex);
  // Every frame, the split one included, must reach the sink exactly once with 2048 samples.
  EXPECT_EQ(static_cast<size_t>(frames) * 2048, sink.samples.size());
  // 2 s at 44100 Hz is 88200 stereo frames. Samples/2 counts frames, and up to 2048 frames of edge
  // difference is allowed.
  EXPECT_NEAR(88200.0, static_cast<double>(sink.samples.size()) / 2, 2048.0);
  EXPECT_NEAR(440.0, EstimateFrequency(sink.samples, 2, 0, 44100, 4096), 1.0);
}

}  // namespace
