/*
 * Tests the x264-based encoder wrapper by driving it from a simulated millisecond clock and
 * checking what comes out. The X264 fixture opens one encoder, encodes single pictures into an
 * output buffer with a per-unit size array, and splits the result into NAL units. Tests check
 * several things: how each quality index maps to x264 settings, IDR timing by the clock and on
 * request, timestamps, output framing with and without start codes, overflow of the output buffer,
 * and open/close/Control lifecycle rules. X264Outside writes whole streams to files and checks
 * them with ffprobe and ffmpeg, and skips when those tools are absent.
 */
#include "engine/video/ZQX264_Encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "engine/MediaTools_test_helper.h"
#include "engine/video/ZQH264Stream_test_helper.h"
#include "base/LogCapture_test_helper.h"
#include "base/ZQTestDir_test_helper.h"
#include "engine/video/ZQH264_Codec_Common.h"

namespace {

// NAL unit type numbers from H.264: 5 is an IDR slice and 1 a non-IDR slice, compared against the
// low five header bits reported by ListNals.
constexpr int kNalIdr = 5;
constexpr int kNalSlice = 1;

// One encoder on a simulated clock, with the engine's output buffer.
class X264 : public ::testing::Test {
 protected:
  // The tick source must be installed before Open, because the encoder reads it as the picture
  // clock. The output buffer of w*h*3 bytes is twice the size of an I420 picture, so a normal
  // access unit fits.
  bool Open(int quality, int w, int h, int fps = 25, int kbps = 1024, int keyPeriod = 5) {
    FillExternParams(&params, kX264Presets, quality);
    enc.SetTickSource(ManualClock::Tick, &clock);
    // Clearing the low bit gives the even size the encoder actually codes, for example 321 becomes
    // 320. Test pictures are built at this size, not at the requested one.
    width = w & ~1;
    height = h & ~1;
    out.assign(static_cast<size_t>(w) * h * 3, 0);
    sizes.assign(kX264MaxNals, 0);
    return enc.Open(&params, w, h, fps, kbps, keyPeriod);
  }
  void TearDown() override { enc.Close(); }

  // Encodes one picture and returns the access unit (empty when none).
  Bytes EncodeOne(const Bytes& pic, int64_t* pts = nullptr, int64_t* dts = nullptr) {
    // A negative return is an error and zero means no access unit. Only the first n bytes of `out`
    // belong to this picture.
    const int n = enc.Encode(pic.data(), out.data(), sizes.data(), pts, dts);
    EXPECT_GE(n, 0);
    return n > 0 ? Bytes(out.begin(), out.begin() + n) : Bytes();
  }

  static bool HasIdr(const Bytes& au) {
    for (const NalInfo& n : ListNals(au.data(), static_cast<int>(au.size()))) {
      if (n.type == kNalIdr) return true;
    }
    return false;
  }

  // Noisy bars: hard enough to encode that slices fill up.
  Bytes NoisyPicture(int frame) {
    // Only the first width*height bytes, the luma plane of I420, get noise in the range -24..23.
    // The uint8_t cast wraps values around modulo 256.
    Bytes pic = ColourBarsI420(width, height, frame);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
      pic[i] = static_cast<uint8_t>(pic[i] + static_cast<int>(rng() % 48) - 24);
    }
    return pic;
  }

  // Fields are declared in this order so the encoder is destroyed after TearDown's Close. The
  // manual clock outlives every tick read the encoder makes.
  CX264_Encoder enc;
  ManualClock clock;
  ExternParams params{};
  int width = 0;
  int height = 0;
  Bytes out;
  std::vector<uint32_t> sizes;
  // A fixed seed gives the same noise on every run, so slice counts are repeatable.
  std::mt19937 rng{7};
};

struct QualityRow {
  int quality;
  const char* preset;
  // 1 for qualities that expect CABAC and 8x8 transforms in the x264 parameters, and "High" in
  // ffprobe's view.
  int highProfile;
  int refs;
};

class X264Quality : public X264, public ::testing::WithParamInterface<QualityRow> {};

TEST_P(X264Quality, OpensWithTheParametersOfItsQualityLevel) {
  const QualityRow& row = GetParam();
  ASSERT_TRUE(Open(row.quality, 320, 240, 25, 1024, 5));
  EXPECT_STREQ(row.preset, params.szPreset);
  EXPECT_EQ(row.highProfile, params.nHighProfile);
  x264_param_t p;
  ASSERT_TRUE(enc.GetEncoderParams(&p));
  // 25 fps times a key period of 5 seconds gives 125. The minimum of 4 and a scene-cut threshold
  // of 0 keep x264 from inserting key frames of its own.
  EXPECT_EQ(125, p.i_keyint_max);
  EXPECT_EQ(4, p.i_keyint_min);
  EXPECT_EQ(0, p.i_scenecut_threshold);
  // Both VBV values are expected to sit just under the requested 1024 kbps.
  EXPECT_EQ(972, p.rc.i_vbv_max_bitrate);
  EXPECT_EQ(972, p.rc.i_vbv_buffer_size);
  EXPECT_EQ(row.refs, p.i_frame_reference);
  EXPECT_EQ(row.highProfile, p.b_cabac);
  EXPECT_EQ(row.highProfile, p.analyse.b_transform_8x8);
  EXPECT_EQ(0, p.i_bframe);
  EXPECT_EQ(1, p.i_threads);
  // The 900-byte slice size cap is what makes a picture split into several slices in
  // EverySliceFitsOneTransportPiece.
  EXPECT_EQ(900, p.i_slice_max_size);
  EXPECT_EQ(X264_CSP_I420, p.i_csp & X264_CSP_MASK);
  EXPECT_EQ(X264_RC_ABR, p.rc.i_rc_method);
  EXPECT_EQ(15, p.rc.i_qp_min);
  EXPECT_EQ(45, p.rc.i_qp_max);
  EXPECT_EQ(1, p.b_repeat_headers);
}

INSTANTIATE_TEST_SUITE_P(
    ByIndex, X264Quality,
    ::testing::Values(QualityRow{0, "ultrafast", 0, 1}, QualityRow{1, "superfast", 0, 1},
                      QualityRow{2, "veryfast", 0, 1}, QualityRow{3, "faster", 0, 1},
                      QualityRow{4, "fast", 0, 1}, QualityRow{5, "medium", 1, 2},
                      QualityRow{6, "slow", 1, 2}, QualityRow{7, "slower", 1, 2},
                      QualityRow{8, "veryslow", 1, 2}, QualityRow{9, "placebo", 1, 2}),
    [](const ::testing::TestParamInfo<QualityRow>& info) {
      // The preset name becomes the test name suffix, for example
      // ByIndex/X264Quality.OpensWithTheParametersOfItsQualityLevel/medium.
      return std::string(info.param.preset);
    });

TEST_F(X264, KeyIntervalIsFrameRateTimesKeyPeriodBetween4And200) {
  const struct {
    int fps;
    int keyint;
  } rows[] = {{25, 125}, {60, 200}, {30, 150}, {1, 5}, {0, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fps);
    CX264_Encoder e;
    ExternParams p;
    FillExternParams(&p, kX264Presets, 0);
    ASSERT_TRUE(e.Open(&p, 160, 120, row.fps, 512, 5));
    x264_param_t got;
    ASSERT_TRUE(e.GetEncoderParams(&got));
    EXPECT_EQ(row.keyint, got.i_keyint_max);
    e.Close();
  }
}

TEST_F(X264, OddPictureSizesAreRoundedDownToEvenBeforeOpening) {
  LogCapture log;
  ASSERT_TRUE(Open(0, 321, 241));
  x264_param_t p;
  ASSERT_TRUE(enc.GetEncoderParams(&p));
  EXPECT_EQ(320, p.i_width);
  EXPECT_EQ(240, p.i_height);
  EXPECT_FALSE(EncodeOne(ColourBarsI420(320, 240, 0)).empty());
  // The error must be logged exactly once, with the requested and the coded sizes.
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] x264 picture size 321x241 is odd, encoding 320x240!"));
}

TEST_F(X264, FirstPictureAfterOpenThenEveryKeyPeriodOnTheClockAndOnRequestAreIdr) {
  // 100 ms per picture at a nominal 25 fps: the clock, not x264's own key
  // interval of 125 pictures, decides.
  ASSERT_TRUE(Open(2, 320, 240, 25, 1024, 5));
  std::vector<int> idr;
  // Pictures come 100 ms apart. Picture 50 lands at 5000 ms, well before x264's own interval of
  // 125 pictures. The request before picture 60 restarts the 5-second period, so the next timed
  // IDR is picture 110.
  for (int i = 0; i < 130; ++i) {
    if (i == 60) {
      EXPECT_TRUE(enc.ForceIdr());
    }
    if (HasIdr(EncodeOne(ColourBarsI420(width, height, i)))) idr.push_back(i);
    clock.now += 100;
  }
  // 0; 50 (5000 ms later); 60 on request; 110 (5000 ms after the request).
  EXPECT_EQ((std::vector<int>{0, 50, 60, 110}), idr);
}

TEST_F(X264, KeyPeriodIsMeasuredAcrossTheWrapOfTheTick) {
  // The clock starts 2000 ms before the 32-bit tick wraps. Picture 5, at 5000 ms, reads a wrapped
  // tick of 2999, and still has to count as 5000 ms after picture 0.
  clock.now = 0xFFFFFFFFu - 2000;
  ASSERT_TRUE(Open(0, 160, 120, 25, 512, 5));
  std::vector<int> idr;
  for (int i = 0; i < 12; ++i) {
    if (HasIdr(EncodeOne(ColourBarsI420(width, height, i)))) idr.push_back(i);
    clock.now += 1000;
  }
  EXPECT_EQ((std::vector<int>{0, 5, 10}), idr);
}

TEST_F(X264, TimestampsCountMillisecondsFromTheFirstPicture) {
  clock.now = 123456;
  // The start value of 123456 shows that timestamps are relative to the first picture, not to the
  // raw tick.
  ASSERT_TRUE(Open(0, 160, 120));
  for (int i = 0; i < 4; ++i) {
    int64_t pts = -1, dts = -1;
    EncodeOne(ColourBarsI420(width, height, i), &pts, &dts);
    EXPECT_EQ(i * 40, pts);
    EXPECT_EQ(i * 40, dts);
    clock.now += 40;
  }
  EXPECT_EQ(160, enc.GetPts());
  // After the reset, the next picture is expected to restart at pts 0 even though 1000 ms more
  // have passed. It must also be an IDR, so a decoder can start on the new time base.
  enc.ResetTimestamps();
  clock.now += 1000;
  int64_t pts = -1, dts = -1;
  const Bytes au = EncodeOne(ColourBarsI420(width, height, 9), &pts, &dts);
  EXPECT_EQ(0, pts);
  EXPECT_TRUE(HasIdr(au));
}

TEST_F(X264, NinetyKilohertzTimestampsWhenOpenedSo) {
  FillExternParams(&params, kX264Presets, 0);
  enc.SetTickSource(ManualClock::Tick, &clock);
  out.assign(160 * 120 * 3, 0);
  sizes.assign(kX264MaxNals, 0);
  width = 160;
  height = 120;
  // The 90 kHz variant: 40 ms later the second picture's pts must be 40×90=3600.
  ASSERT_TRUE(enc.OpenCodec(160, 120, 25, 512, 5, &params, true, true));
  int64_t pts = -1, dts = -1;
  EncodeOne(ColourBarsI420(width, height, 0), &pts, &dts);
  clock.now += 40;
  EncodeOne(ColourBarsI420(width, height, 1), &pts, &dts);
  EXPECT_EQ(40 * 90, pts);
}

TEST_F(X264, WithoutStartCodesEachUnitIsCopiedBareWithItsSize) {
  FillExternParams(&params, kX264Presets, 0);
  enc.SetTickSource(ManualClock::Tick, &clock);
  out.assign(160 * 120 * 3, 0);
  sizes.assign(kX264MaxNals, 0);
  ASSERT_TRUE(enc.OpenCodec(160, 120, 25, 512, 5, &params, false, false));
  const Bytes pic = ColourBarsI420(160, 120, 0);
  const int n = enc.Encode(pic.data(), out.data(), sizes.data(), nullptr, nullptr);
  ASSERT_GT(n, 0);
  int sum = 0;
  int units = 0;
  // Zero entries in `sizes` mark unused slots. `sum` walks from one unit's first byte to the next,
  // so each checked byte is a NAL header.
  for (uint32_t s : sizes) {
    if (s == 0) continue;
    // The first byte of each unit is a NAL header: forbidden bit clear.
    EXPECT_EQ(0, out[static_cast<size_t>(sum)] & 0x80);
    sum += static_cast<int>(s);
    ++units;
  }
  EXPECT_EQ(n, sum);
  EXPECT_GE(units, 3);  // SPS, PPS and at least one slice
  // A start code begins with a zero byte, so a nonzero first byte shows that no start code was
  // written.
  EXPECT_NE(0, out[0]);
}

TEST_F(X264, EverySliceFitsOneTransportPiece) {
  // A 1280x720 noisy picture at 4000 kbps is large enough that every picture must be split into
  // slices.
  ASSERT_TRUE(Open(5, 1280, 720, 25, 4000, 5));
  int slices = 0;
  for (int i = 0; i < 6; ++i) {
    const Bytes au = EncodeOne(NoisyPicture(i));
    ASSERT_FALSE(au.empty());
    int sum = 0;
    // All slots are summed, unused ones being zero. The total must match the access unit's length
    // exactly.
    for (uint32_t s : sizes) sum += static_cast<int>(s);
    EXPECT_EQ(static_cast<int>(au.size()), sum);
    for (const NalInfo& n : ListNals(au.data(), static_cast<int>(au.size()))) {
      if (n.type != kNalSlice && n.type != kNalIdr) continue;
      ++slices;
      EXPECT_LE(n.bytes, kX264SliceMaxBytes) << "picture " << i;
    }
    clock.now += 40;
  }
  // More than 12 slices over 6 pictures, an average above two, shows that the size limit was
  // actually exercised.
  EXPECT_GT(slices, 12);  // the pictures really needed several slices
}

TEST_F(X264, SpsOfA1920x1080StreamReportsTheCodedSize) {
  ASSERT_TRUE(Open(0, 1920, 1080));
  const Bytes au = EncodeOne(ColourBarsI420(1920, 1080, 0));
  int w = 0, h = 0;
  ASSERT_TRUE(FindSps(au.data(), static_cast<int>(au.size()), &w, &h));
  EXPECT_EQ(1920, w);
  // 1080 is coded as 1088, 68 macroblock rows of 16. FindSps reports this coded height, not the
  // cropped display height.
  EXPECT_EQ(1088, h);
}

TEST_F(X264, AnAccessUnitLargerThanTheBufferIsDroppedWholeAndTheNextPictureIsIdr) {
  LogCapture log;
  ASSERT_TRUE(Open(0, 160, 120));
  const Bytes pic = ColourBarsI420(160, 120, 0);
  // 64 bytes of capacity plus 16 guard bytes, all set to 0xAB. None of them may change, which
  // proves nothing was partly written.
  Bytes small(64 + 16, 0xAB);
  EXPECT_EQ(-1, enc.Encode(pic.data(), small.data(), sizes.data(), nullptr, nullptr, 64));
  for (size_t i = 0; i < small.size(); ++i) ASSERT_EQ(0xAB, small[i]) << i;
  for (uint32_t s : sizes) ASSERT_EQ(0u, s);
  EXPECT_EQ(1, log.WaitFor("exceeds the output buffer of 64!"));
  clock.now += 40;
  // The dropped unit carried the first IDR, so the next picture must again be IDR. The one after
  // it goes back to normal P pictures.
  EXPECT_TRUE(HasIdr(EncodeOne(ColourBarsI420(160, 120, 1))));
  clock.now += 40;
  EXPECT_FALSE(HasIdr(EncodeOne(ColourBarsI420(160, 120, 2))));
}

TEST_F(X264, WithoutStartCodesAnAccessUnitThatFitsOnlyBareIsKept) {
  // x264 is deterministic with one thread: two fresh encoders give the same
  // units for the same picture at the same tick.
  FillExternParams(&params, kX264Presets, 0);
  const Bytes pic = ColourBarsI420(160, 120, 0);
  // Each call uses a fresh encoder and a fresh clock at the same tick. That makes both runs
  // produce identical units, so the second run can be given exactly the first run's byte count as
  // capacity (-1 leaves the capacity unlimited).
  auto encodeBare = [&](int capacity, Bytes* au) {
    CX264_Encoder e;
    ManualClock c;
    e.SetTickSource(ManualClock::Tick, &c);
    EXPECT_TRUE(e.OpenCodec(160, 120, 25, 512, 5, &params, false, false));
    Bytes buf(160 * 120 * 3, 0);
    std::vector<uint32_t> nals(kX264MaxNals);
    const int n = e.Encode(pic.data(), buf.data(), nals.data(), nullptr, nullptr, capacity);
    if (n > 0) au->assign(buf.begin(), buf.begin() + n);
    e.Close();
    return n;
  };
  Bytes roomy, exact;
  const int bare = encodeBare(-1, &roomy);
  ASSERT_GT(bare, 0);
  // A capacity equal to the bare size must be enough: the unit is kept in full and byte-for-byte
  // the same.
  EXPECT_EQ(bare, encodeBare(bare, &exact));
  EXPECT_EQ(roomy, exact);
}

TEST_F(X264, RefusesNullBuffersAndDoesNothingWhenClosed) {
  LogCapture log;
  ASSERT_TRUE(Open(0, 160, 120));
  const Bytes pic = ColourBarsI420(160, 120, 0);
  EXPECT_EQ(-1, enc.Encode(nullptr, out.data(), sizes.data(), nullptr, nullptr));
  // Matched as a prefix of the logged check message.
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR]  (data == 0) || (pRetData == "));
  enc.Close();
  EXPECT_FALSE(enc.IsOpen());
  // Encoding on a closed encoder returns 0, meaning no unit, rather than the -1 error.
  EXPECT_EQ(0, enc.Encode(pic.data(), out.data(), sizes.data(), nullptr, nullptr));
}

TEST_F(X264, OpenIsRefusedWhileOpenAndWithoutParameters) {
  LogCapture log;
  CX264_Encoder other;
  EXPECT_FALSE(other.Open(nullptr, 160, 120, 25, 512, 5));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] pExternParams is invalid NULL!"));
  ASSERT_TRUE(Open(0, 160, 120));
  EXPECT_FALSE(enc.Open(&params, 160, 120, 25, 512, 5));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Already opened then call open, should closed first!"));
}

TEST_F(X264, ControlReopensWithNewValuesAndTheStoredParameters) {
  LogCapture log;
  ASSERT_TRUE(Open(5, 320, 240, 25, 1024, 5));
  EncodeOne(ColourBarsI420(320, 240, 0));
  // Arguments are fps 30, 2048 kbps, key period 2, and 640x480. The key interval becomes 30×2=60,
  // while quality 5 is kept from the stored parameters.
  ASSERT_TRUE(enc.Control(30, 2048, 2, 640, 480));
  x264_param_t p;
  ASSERT_TRUE(enc.GetEncoderParams(&p));
  EXPECT_EQ(640, p.i_width);
  EXPECT_EQ(480, p.i_height);
  EXPECT_EQ(60, p.i_keyint_max);
  EXPECT_EQ(2, p.i_frame_reference);  // still the high profile of quality 5
  EXPECT_EQ(1945, p.rc.i_vbv_max_bitrate);
  width = 640;
  height = 480;
  // The fixture's buffer must grow with the new picture size before encoding at 640x480. The first
  // picture after Control is an IDR.
  out.assign(640 * 480 * 3, 0);
  EXPECT_TRUE(HasIdr(EncodeOne(ColourBarsI420(640, 480, 1))));
  enc.Close();
  EXPECT_FALSE(enc.Control(30, 2048, 2, 640, 480));
  EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Already closed then call Control!"));
}

TEST_F(X264, AnEncoderDestroyedWhileOpenReleasesX264) {
  // The leak checker of the address-sanitizer build sees a handle left open.
  auto* other = new CX264_Encoder();
  ExternParams p;
  FillExternParams(&p, kX264Presets, 5);
  ASSERT_TRUE(other->Open(&p, 320, 240, 25, 512, 5));
  const Bytes pic = ColourBarsI420(320, 240, 0);
  Bytes au(320 * 240 * 3);
  std::vector<uint32_t> nals(kX264MaxNals);
  EXPECT_GT(other->Encode(pic.data(), au.data(), nals.data(), nullptr, nullptr), 0);
  // Deleting while still open must release the x264 handle without a Close call.
  delete other;
}

TEST_F(X264, X264LinesReachTheLog) {
  LogCapture log;
  ASSERT_TRUE(Open(0, 160, 120));
  for (int i = 0; i < 3; ++i) {
    EncodeOne(ColourBarsI420(160, 120, i));
    clock.now += 40;
  }
  // x264's summary lines are only written during Close, so the log is checked afterwards.
  enc.Close();  // x264 reports its statistics at close
  EXPECT_GE(log.WaitFor("[LOG_INFO] x264: "), 1);
}

// ---- Checked from outside with the FFmpeg command-line tools ----

class X264Outside : public X264 {
 protected:
  // GTEST_SKIP in SetUp skips the test body, so EncodeFile never runs without the tools.
  void SetUp() override {
    if (!MediaToolAvailable("ffprobe") || !MediaToolAvailable("ffmpeg")) {
      GTEST_SKIP() << "ffmpeg/ffprobe not installed: the stream is not checked from outside";
    }
  }

  // Encodes `frames` pictures of colour bars into a file; keeps the sources.
  std::string EncodeFile(int quality, int w, int h, int frames, int kbps = 2048) {
    // Pictures are kept in `sources` so decoded frames can be compared with them one by one.
    // Access units are concatenated as they are, which makes an Annex-B file that ffprobe reads
    // directly.
    EXPECT_TRUE(Open(quality, w, h, 25, kbps, 5));
    const std::string path = dir.file("q" + std::to_string(quality) + ".h264");
    FILE* f = fopen(path.c_str(), "wb");
    for (int i = 0; i < frames; ++i) {
      sources.push_back(ColourBarsI420(w, h, i));
      const Bytes au = EncodeOne(sources.back());
      fwrite(au.data(), 1, au.size(), f);
      clock.now += 40;
    }
    fclose(f);
    return path;
  }

  ZQTestDir dir;
  std::vector<Bytes> sources;
};

struct ProbeRow {
  int quality;
  const char* profile;
  int refs;
};

// Gives readable parameter descriptions in gtest failure messages instead of raw bytes.
void PrintTo(const ProbeRow& r, std::ostream* os) { *os << "quality " << r.quality; }
void PrintTo(const QualityRow& r, std::ostream* os) { *os << "quality " << r.quality; }

class X264Probe : public X264Outside, public ::testing::WithParamInterface<ProbeRow> {};

TEST_P(X264Probe, FfprobeSeesTheProfileReferencesAndNoBFrames) {
  const ProbeRow& row = GetParam();
  const std::string path = EncodeFile(row.quality, 320, 240, 10);
  int status = 0;
  std::string probe;
  status = RunMediaCommand(
      "ffprobe -v error -select_streams v:0 -show_entries stream=profile,has_b_frames,"
      "width,height,pix_fmt -of default=noprint_wrappers=1 '" +
          path + "'",
      &probe);
  ASSERT_EQ(0, status) << probe;
  // Each field is matched with its trailing newline, so "High" cannot also match a longer profile
  // name.
  EXPECT_NE(std::string::npos, probe.find(std::string("profile=") + row.profile + "\n")) << probe;
  EXPECT_NE(std::string::npos, probe.find("has_b_frames=0\n")) << probe;
  EXPECT_NE(std::string::npos, probe.find("width=320\nheight=240\n")) << probe;
  EXPECT_NE(std::string::npos, probe.find("pix_fmt=yuv420p\n")) << probe;
  // The reference count as the SPS states it.
  std::string trace;
  // The trace_headers bitstream filter prints every SPS field. Because headers repeat on each IDR,
  // sort -u reduces max_num_ref_frames to a single value.
  status = RunMediaCommand("ffmpeg -hide_banner -i '" + path +
                               "' -c copy -bsf:v trace_headers -f null - 2>&1 | "
                               "grep max_num_ref_frames | sort -u | sed 's/.*= //'",
                           &trace);
  ASSERT_EQ(0, status);
  EXPECT_EQ(std::to_string(row.refs) + "\n", trace);
  // Every picture is I or P, the first one I.
  std::string types;
  status = RunMediaCommand(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type "
      "-of default=noprint_wrappers=1:nokey=1 '" +
          path + "'",
      &types);
  ASSERT_EQ(0, status);
  EXPECT_EQ(std::string::npos, types.find('B')) << types;
  EXPECT_EQ(0u, types.find("I\n")) << types;
  // Ten pictures, each printed as one letter and a newline, give 20 characters.
  EXPECT_EQ(20u, types.size()) << types;
}

INSTANTIATE_TEST_SUITE_P(ByIndex, X264Probe,
                         ::testing::Values(ProbeRow{0, "Constrained Baseline", 1},
                                           ProbeRow{4, "Constrained Baseline", 1},
                                           ProbeRow{5, "High", 2}, ProbeRow{7, "High", 2}),
                         [](const ::testing::TestParamInfo<ProbeRow>& info) {
                           return "Quality" + std::to_string(info.param.quality);
                         });

TEST_F(X264Outside, ColourBarsDecodedByFfmpegKeepTheirColours) {
  const int w = 320, h = 240, frames = 12;
  const std::string path = EncodeFile(5, w, h, frames, 2048);
  const std::string yuv = dir.file("decoded.yuv");
  const int status = RunMediaCommand(
      "ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt yuv420p '" + yuv + "'", nullptr);
  ASSERT_EQ(0, status);
  const std::string all = ZQTestDir::read(yuv);
  // One I420 frame is w*h*3/2 bytes, 115200 for 320x240. The decoded file must hold exactly 12 of
  // them.
  const size_t frameBytes = static_cast<size_t>(w) * h * 3 / 2;
  ASSERT_EQ(frameBytes * frames, all.size());
  for (int i = 0; i < frames; ++i) {
    const Bytes decoded(all.begin() + static_cast<long>(frameBytes * i),
                        all.begin() + static_cast<long>(frameBytes * (i + 1)));
    // Each decoded picture must stay above 35 dB PSNR against the picture that was fed in.
    EXPECT_GT(PsnrI420(sources[static_cast<size_t>(i)], decoded, w, h), 35.0) << "picture " << i;
  }
}

}  // namespace
