/*
 * Checks CConversionStreamFFmpeg and AcmStream on generated 16-bit PCM. Each test opens a
 * converter with OpenStream and feeds byte packets to ReSample, which takes the output capacity
 * through its length pointer and writes the produced byte count back. The tests cover steady rate
 * conversion, pass-through, a byte-for-byte match with libswresample configured the same way,
 * 5.1-to-stereo downmix and the MaxInputFrames boundary. They also check that every refusal leaves
 * the length untouched, and which refusals write a log line.
 */
#include "engine/audio/ConversionStreamFFmpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "base/LogCapture_test_helper.h"
#include "base/zqlog/ZQLog.h"

namespace {

// Output room of 1024 stereo 16-bit frames.
constexpr uint32_t kOut = 4096;

// `frames` frames of `channels` channels; channel c of frame n holds gen(c, n).
template <class Gen>
std::vector<int16_t> Interleaved(int frames, int channels, Gen gen) {
  // The size is computed in size_t before multiplying, so the frame count times the channel count
  // cannot overflow int.
  std::vector<int16_t> v(static_cast<size_t>(frames) * channels);
  for (int n = 0; n < frames; ++n) {
    for (int c = 0; c < channels; ++c) v[static_cast<size_t>(n) * channels + c] = gen(c, n);
  }
  return v;
}

// Reinterprets the samples as bytes in host byte order, to match ReSample's byte interface.
const uint8_t* Bytes(const std::vector<int16_t>& v) { return reinterpret_cast<const uint8_t*>(v.data()); }

// 480 frames at 48 kHz is 10 ms, so 200 packets make two seconds, and each packet should yield at
// most 441 frames at 44.1 kHz.
TEST(ConversionStreamFFmpeg, FortyEightKilohertzPacketsBecomeFortyFourOneKilohertzFramesPerSecond) {
  CConversionStreamFFmpeg conv;
  ASSERT_TRUE(conv.OpenStream(2, 48000, 2, 44100));
  const auto packet = Interleaved(480, 2, [](int c, int n) {
    return static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * n / 48000.0 + c));
  });
  std::vector<uint8_t> out(kOut);
  long framesPerSecond[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    uint32_t len = kOut;
    ASSERT_TRUE(conv.ReSample(480 * 4, Bytes(packet), out.data(), &len)) << i;
    EXPECT_LE(len, 1764u) << "a 10-ms packet gives at most 441 frames";
    // i / 100 puts packets 0-99 in the first second and packets 100-199 in the second. Dividing by
    // 4 turns bytes into stereo frames.
    framesPerSecond[i / 100] += len / 4;
  }
  // The first second loses the filter's delay; from then on the rate is exact.
  EXPECT_EQ(framesPerSecond[1], 44100);
  EXPECT_GT(framesPerSecond[0], 44000);
}

TEST(ConversionStreamFFmpeg, SameRateAndChannelsPassesTheSamplesThrough) {
  CConversionStreamFFmpeg conv;
  ASSERT_TRUE(conv.OpenStream(2, 44100, 2, 44100));
  // The channels are offset by 7000 and rise by 31 per frame, so a channel swap or a shifted frame
  // breaks the memcmp.
  const auto packet = Interleaved(441, 2, [](int c, int n) { return static_cast<int16_t>(n * 31 - c * 7000); });
  std::vector<uint8_t> out(kOut);
  uint32_t len = kOut;
  ASSERT_TRUE(conv.ReSample(441 * 4, Bytes(packet), out.data(), &len));
  ASSERT_EQ(len, 441u * 4);
  EXPECT_EQ(std::memcmp(out.data(), packet.data(), len), 0);
}

// What libswresample itself makes of one packet, configured and checked the
// way the converter does it: the reference an equal-sided converter, which
// copies the samples without the library, must match byte for byte.
struct LibraryResult {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

// Steps through the conversion directly. The estimated frame count (pending delay plus input
// frames, rounded up) must give a buffer size of at least one byte and strictly below the
// capacity. The bytes produced must also be nonzero and strictly below it. For example, 441 stereo
// frames need 1764 bytes, which is less than 4096, so the packet is accepted; 1024 frames need
// 4096 bytes, which is not below 4096, so it is refused.
LibraryResult ConvertWithTheLibrary(int channels, int rate, const uint8_t* in, int inBytes, uint32_t outCapacity) {
  LibraryResult r;
  SwrContext* ctx = swr_alloc();
  av_opt_set_int(ctx, "in_channel_count", channels, 0);
  av_opt_set_int(ctx, "out_channel_count", channels, 0);
  av_opt_set_int(ctx, "in_sample_rate", rate, 0);
  av_opt_set_int(ctx, "out_sample_rate", rate, 0);
  av_opt_set_sample_fmt(ctx, "in_sample_fmt", AV_SAMPLE_FMT_S16, 0);
  av_opt_set_sample_fmt(ctx, "out_sample_fmt", AV_SAMPLE_FMT_S16, 0);
  if (swr_init(ctx) >= 0) {
    const int frames = inBytes / (channels * 2);
    // With equal rates, the rescale leaves delay plus frames unchanged, apart from the upward
    // rounding.
    const int64_t expected = av_rescale_rnd(swr_get_delay(ctx, rate) + frames, rate, rate, AV_ROUND_UP);
    const int needed = av_samples_get_buffer_size(nullptr, channels, static_cast<int>(expected), AV_SAMPLE_FMT_S16, 1);
    // needed >= 1 refuses input with no whole frame, whose buffer size comes out as 0.
    if (needed >= 1 && static_cast<uint32_t>(needed) < outCapacity) {
      std::vector<uint8_t> out(outCapacity);
      uint8_t* outPlanes[1] = {out.data()};
      const uint8_t* inPlanes[1] = {in};
      const int converted =
          swr_convert(ctx, outPlanes, static_cast<int>(outCapacity / static_cast<uint32_t>(channels * 2)), inPlanes,
                      frames);
      // A zero or negative return from swr_convert gives 0 bytes, so ok stays false.
      const int bytes = converted > 0 ? converted * channels * 2 : 0;
      if (bytes > 0 && static_cast<uint32_t>(bytes) < outCapacity) {
        r.ok = true;
        r.bytes.assign(out.begin(), out.begin() + bytes);
      }
    }
  }
  swr_free(&ctx);
  return r;
}

TEST(ConversionStreamFFmpeg, EqualSidesGiveTheLibrarysOwnResultForEveryPacket) {
  struct Row {
    const char* name;
    int channels;
    int rate;
    int inBytes;
    uint32_t outCapacity;
  };
  // Traced against the strict rule: 1023 frames need 4092 bytes, accepted; 1024 frames need 4096,
  // refused. 441*4+3 bytes floor to 441 frames. 3 bytes are 0 frames. With a capacity of 1921, 480
  // frames need 1920 bytes and fit; with a capacity of 1920 they do not.
  const Row rows[] = {
      {"ten milliseconds of 44100 Hz stereo", 2, 44100, 441 * 4, kOut},
      {"one frame", 2, 44100, 4, kOut},
      {"the largest packet that fits", 2, 44100, 1023 * 4, kOut},
      {"a packet that fills the buffer exactly is refused", 2, 44100, 1024 * 4, kOut},
      {"a longer packet is refused", 2, 44100, 2000 * 4, kOut},
      {"a trailing partial frame is left out", 2, 44100, 441 * 4 + 3, kOut},
      {"less than one frame is refused", 2, 44100, 3, kOut},
      {"no bytes are refused", 2, 44100, 0, kOut},
      {"a small output buffer", 2, 48000, 480 * 4, 480 * 4 + 1},
      {"an output buffer one frame short", 2, 48000, 480 * 4, 480 * 4},
      {"mono", 1, 48000, 480 * 2, kOut},
      {"six channels", 6, 48000, 100 * 12, kOut},
  };
  // One buffer of 2048 six-channel frames (24576 bytes) serves every row. Each row reads only its
  // first inBytes bytes and treats them with its own channel count; the largest row reads 8000.
  const auto input = Interleaved(2048, 6, [](int c, int n) { return static_cast<int16_t>(n * 977 - c * 5003); });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LibraryResult want = ConvertWithTheLibrary(row.channels, row.rate, Bytes(input), row.inBytes, row.outCapacity);
    CConversionStreamFFmpeg conv;
    ASSERT_TRUE(conv.OpenStream(row.channels, row.rate, row.channels, row.rate));
    // The 0xEE fill makes any byte the converter leaves unwritten show up as a mismatch.
    std::vector<uint8_t> out(row.outCapacity, 0xEE);
    for (int round = 0; round < 2; ++round) {  // a refused packet leaves nothing behind
      SCOPED_TRACE(round);
      uint32_t len = row.outCapacity;
      // The converter must accept exactly the packets the library run accepted.
      ASSERT_EQ(conv.ReSample(row.inBytes, Bytes(input), out.data(), &len), want.ok);
      if (!want.ok) {
        // A refusal must hand the capacity back unchanged.
        EXPECT_EQ(len, row.outCapacity);
        continue;
      }
      ASSERT_EQ(len, want.bytes.size());
      EXPECT_EQ(std::memcmp(out.data(), want.bytes.data(), len), 0);
    }
  }
}

TEST(ConversionStreamFFmpeg, SixChannelsAreMixedDownToTwo) {
  // The library's default six-channel layout is 5.1: FL FR FC LFE BL BR.
  struct Row {
    const char* name;
    int channel;
    bool left;
    bool right;
  };
  const Row rows[] = {
      {"front left only", 0, true, false},
      {"front right only", 1, false, true},
      {"centre in both", 2, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CConversionStreamFFmpeg conv;
    ASSERT_TRUE(conv.OpenStream(6, 48000, 2, 48000));
    // Only row.channel carries 8000; the other five channels stay silent.
    const auto packet =
        Interleaved(480, 6, [&](int c, int) { return static_cast<int16_t>(c == row.channel ? 8000 : 0); });
    std::vector<uint8_t> out(kOut);
    uint32_t len = kOut;
    ASSERT_TRUE(conv.ReSample(480 * 12, Bytes(packet), out.data(), &len));
    ASSERT_EQ(len, 480u * 4);
    std::vector<int16_t> stereo(len / 2);
    std::memcpy(stereo.data(), out.data(), len);
    // Frame 100's left and right samples.
    const int16_t left = stereo[200];
    const int16_t right = stereo[201];
    // A side counts as fed when it exceeds 1000; a silent side stays below that.
    EXPECT_EQ(left > 1000, row.left) << left;
    EXPECT_EQ(right > 1000, row.right) << right;
    if (row.left && row.right) {
      // The centre channel must reach both sides with the same weight.
      EXPECT_EQ(left, right);
    }
  }
}

// 48 kHz to 192 kHz quadruples the frame count. MaxInputFrames(kOut) must be the largest stereo
// packet that is still accepted. Each accepted conversion changes the pending delay, so the limit
// is queried again in each of the three rounds.
TEST(ConversionStreamFFmpeg, SliceOfMaxInputFramesFitsAndOneFrameMoreDoesNot) {
  CConversionStreamFFmpeg conv;
  ASSERT_TRUE(conv.OpenStream(2, 48000, 2, 192000));
  const auto input = Interleaved(2000, 2, [](int, int n) { return static_cast<int16_t>(n); });
  std::vector<uint8_t> out(kOut);
  for (int round = 0; round < 3; ++round) {  // the pending delay changes the answer
    SCOPED_TRACE(round);
    const int fit = conv.MaxInputFrames(kOut);
    ASSERT_GT(fit, 0);
    uint32_t len = kOut;
    EXPECT_FALSE(conv.ReSample((fit + 1) * 4, Bytes(input), out.data(), &len));
    EXPECT_EQ(len, kOut);
    ASSERT_TRUE(conv.ReSample(fit * 4, Bytes(input), out.data(), &len));
    // The output stays strictly below capacity, matching the strict fit rule.
    EXPECT_LT(len, kOut);
  }
}

TEST(ConversionStreamFFmpeg, RefusalsLeaveTheOutputLengthAndSayWhy) {
  LogCapture log;
  const auto packet = Interleaved(480, 2, [](int, int n) { return static_cast<int16_t>(n); });
  std::vector<uint8_t> out(kOut);

  CConversionStreamFFmpeg closed;
  uint32_t len = kOut;
  // A converter that was never opened refuses, and the later count shows it logs no "TransSample
  // failed" line.
  EXPECT_FALSE(closed.ReSample(480 * 4, Bytes(packet), out.data(), &len));
  EXPECT_EQ(len, kOut);

  CConversionStreamFFmpeg conv;
  ASSERT_TRUE(conv.OpenStream(2, 48000, 2, 44100));
  len = 1764;  // the estimate (441 frames and the delay) does not fit strictly below it
  EXPECT_FALSE(conv.ReSample(480 * 4, Bytes(packet), out.data(), &len));
  EXPECT_EQ(len, 1764u);

  ASSERT_TRUE(conv.OpenStream(2, 48000, 2, 44100));  // complains, then replaces
  len = kOut;
  EXPECT_TRUE(conv.ReSample(480 * 4, Bytes(packet), out.data(), &len));

  // The marker is logged last, so once WaitFor sees it, the refusal lines before it have been
  // captured and can be counted.
  LOGF_INFO("conversion refusals done");
  ASSERT_EQ(log.WaitFor("conversion refusals done"), 1);
  EXPECT_EQ(log.Count("Audio ReSample failed, Out buff size:1764 is not enough:"), 1);
  EXPECT_EQ(log.Count("OpenStream failed, please close module first! m_bInit:1"), 1);
  EXPECT_EQ(log.Count("TransSample failed"), 0) << "a closed converter refuses without a line";
}

// 100 packets of 480 frames each give about 441 frames per packet, so the one-second total must
// land between 44000 and 44100. A destination one stereo frame (4 bytes) smaller than GetDstSize
// reports is refused, and the length is left as it was.
TEST(AcmStream, ConvertsStereoBetweenRatesAndRefusesASmallDestination) {
  AcmStream acm;
  EXPECT_FALSE(acm.IsOpen());
  ASSERT_TRUE(acm.Open(44100, 48000));
  EXPECT_TRUE(acm.IsOpen());
  const auto packet = Interleaved(480, 2, [](int, int n) { return static_cast<int16_t>(n * 10); });
  const uint32_t need = acm.GetDstSize(480 * 4);
  EXPECT_GE(need, 441u * 4);
  std::vector<uint8_t> out(8192);
  uint32_t len = need - 4;
  EXPECT_FALSE(acm.Convert(480 * 4, Bytes(packet), out.data(), &len));
  EXPECT_EQ(len, need - 4);
  long total = 0;
  for (int i = 0; i < 100; ++i) {
    len = static_cast<uint32_t>(out.size());
    ASSERT_TRUE(acm.Convert(480 * 4, Bytes(packet), out.data(), &len));
    EXPECT_LE(len, need);
    total += len / 4;
  }
  EXPECT_GT(total, 44000);
  EXPECT_LE(total, 44100);
  acm.Close();
  len = static_cast<uint32_t>(out.size());
  // Once closed, the stream refuses to convert.
  EXPECT_FALSE(acm.Convert(480 * 4, Bytes(packet), out.data(), &len));
}

}  // namespace
