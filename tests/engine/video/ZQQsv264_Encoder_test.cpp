/*
 * Checks the Quick Sync H.264 encoder: the option lists built by QsvOpenOptions and
 * QsvProbeOptions, the preset table behind the quality index, and CQsv264_Encoder with or without
 * the hardware. Unlike NVENC, Quick Sync options carry no failure line, and Flatten asserts this
 * for every option. The test helper's OnSoftwareEncoder seam opens the Quick Sync variant on
 * libx264 with NV12 input.
 */
#include "engine/video/ZQQsv264_Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "base/LogCapture_test_helper.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Flatten(const FFmpegEncoderOptions& options) {
  Pairs out;
  for (const FFmpegEncoderOption& o : options) {
    EXPECT_EQ(nullptr, o.failLine) << o.name;  // Quick Sync looks at no result
    out.emplace_back(o.name, o.value);
  }
  return out;
}

// max_frame_size is six times the average frame. At 1024 kbit/s and 25 fps that is 128000 bytes a
// second, 5120 a frame, and 30720 for six. At 2048 kbit/s and 30 fps, 8533.33 truncates to 8533
// before multiplying, giving 51198. With fps 0 the row is omitted.
TEST(QsvOptions, OpenOptionsFollowTheQualityRowAndCapFramesAtSixAverageFrames) {
  const struct {
    const char* name;
    int quality;
    int fps;
    int kbps;
    Pairs expected;
  } rows[] = {
      {"fast baseline at 1024 kbit/s and 25 fps", 4, 25, 1024,
       {{"async_depth", "1"}, {"max_dec_frame_buffering", "1"}, {"look_ahead", "0"},
        {"bitrate_limit", "1"}, {"max_frame_size", "30720"}, {"profile", "baseline"},
        {"trellis", "off"}, {"forced_idr", "1"}, {"preset", "fast"}}},
      {"medium high at 2048 kbit/s and 30 fps", 5, 30, 2048,
       {{"async_depth", "1"}, {"max_dec_frame_buffering", "1"}, {"look_ahead", "0"},
        {"bitrate_limit", "1"}, {"max_frame_size", "51198"}, {"profile", "high"},
        {"trellis", "off"}, {"forced_idr", "1"}, {"preset", "medium"}}},
      {"no frame rate leaves the cap out", 0, 0, 1024,
       {{"async_depth", "1"}, {"max_dec_frame_buffering", "1"}, {"look_ahead", "0"},
        {"bitrate_limit", "1"}, {"profile", "baseline"}, {"trellis", "off"},
        {"forced_idr", "1"}, {"preset", "veryfast"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExternParams p;
    FillExternParams(&p, kQsvPresets, row.quality);
    EXPECT_EQ(row.expected, Flatten(QsvOpenOptions(p, row.fps, row.kbps)));
  }
}

TEST(QsvOptions, PresetFollowsTheQualityIndexAndOnlyAFlagOfOneAsksForHigh) {
  const char* const presets[] = {"veryfast", "veryfast", "veryfast", "faster", "fast",
                                 "medium",   "slow",     "slower",   "veryslow", "veryslow"};
  for (int quality = 0; quality < 10; ++quality) {
    SCOPED_TRACE(quality);
    ExternParams p;
    FillExternParams(&p, kQsvPresets, quality);
    const Pairs options = Flatten(QsvOpenOptions(p, 25, 1024));
    ASSERT_FALSE(options.empty());
    // The preset is always the last option.
    EXPECT_EQ(Pairs::value_type("preset", presets[quality]), options.back());
  }
  EXPECT_EQ(nullptr, kQsvPresets[10]);
  const struct {
    int flag;
    const char* profile;
  } rows[] = {{0, "baseline"}, {1, "high"}, {2, "baseline"}, {-1, "baseline"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag);
    ExternParams p;
    FillExternParams(&p, kQsvPresets, 5);
    p.nHighProfile = row.flag;
    const Pairs options = Flatten(QsvOpenOptions(p, 25, 1024));
    // The profile's position in the list is not assumed, only its presence.
    EXPECT_NE(options.end(), std::find(options.begin(), options.end(),
                                       Pairs::value_type("profile", row.profile)));
  }
}

TEST(QsvOptions, ProbeAsksForTheBaselineProfileWithOneFrameInFlight) {
  EXPECT_EQ((Pairs{{"async_depth", "1"},
                   {"max_dec_frame_buffering", "1"},
                   {"look_ahead", "0"},
                   {"bitrate_limit", "1"},
                   {"profile", "baseline"}}),
            Flatten(QsvProbeOptions()));
  EXPECT_STREQ("h264_qsv", QsvH264Variant().encoderName);
  // Quick Sync is the variant with zeroMaxRate set; NVENC is the one without.
  EXPECT_TRUE(QsvH264Variant().zeroMaxRate);
}

TEST(QsvEncoder, ProbeSaysWhatTheMachineOffersAndLeavesNothingOpen) {
  const int fds = OpenFdCount();
  const int threads = ThreadCount();
  const bool first = CQsv264_Encoder::IsHardwareSupported();
  // Repeated probes must agree and leave descriptors and threads unchanged. The log line is
  // checked only on the captured third call.
  EXPECT_EQ(first, CQsv264_Encoder::IsHardwareSupported());
  EXPECT_EQ(fds, OpenFdCount());
  EXPECT_EQ(threads, ThreadCount());
  LogCapture log;
  EXPECT_EQ(first, CQsv264_Encoder::IsHardwareSupported());
  EXPECT_EQ(1, log.WaitFor(first ? "[LOG_INFO] Qsv Hardware Enc is support!!"
                                 : "[LOG_INFO] Qsv Hardware Enc is not support!!"));
}

TEST(QsvEncoder, WithoutTheHardwareOpenFailsCleanlyAndTheEncoderStaysClosed) {
  if (CQsv264_Encoder::IsHardwareSupported()) GTEST_SKIP() << "this machine has Quick Sync";
  const int fds = OpenFdCount();
  const int threads = ThreadCount();
  {
    LogCapture log;
    CQsv264_Encoder enc;
    ExternParams p;
    FillExternParams(&p, kQsvPresets, 5);
    EXPECT_FALSE(enc.Open(&p, 1280, 720, 25, 1024));
    EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] avcodec_open2 for qsv failed, return:"));
    // The shared code writes under this module's name.
    EXPECT_GE(log.WaitFor("[ZQQsv264_Encoder.cpp:"), 1);
    EXPECT_FALSE(enc.IsOpen());
    int fmt = 0, w = 0, h = 0;
    // A closed encoder reports no input format and refuses Encode with -1.
    EXPECT_FALSE(enc.GetInputFormat(&fmt, &w, &h));
    uint8_t out[16];
    EXPECT_EQ(-1, enc.Encode(nullptr, out, sizeof(out), nullptr, nullptr));
    EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] Already closed then call encode!"));
    // A failed open can be tried again; Close on a closed encoder is harmless.
    EXPECT_FALSE(enc.Open(&p, 1280, 720, 25, 1024));
    enc.Close();
    enc.Close();
  }
  EXPECT_EQ(fds, OpenFdCount());
  EXPECT_EQ(threads, ThreadCount());
}

TEST(QsvEncoder, OptionsLibx264LacksAreSkippedWithoutAnErrorLine) {
  LogCapture log;
  // The seam feeds NV12, the pixel format given to the Quick Sync variant here.
  CFFmpegH264Encoder enc(OnSoftwareEncoder(QsvH264Variant(), AV_PIX_FMT_NV12));
  ExternParams p;
  FillExternParams(&p, kQsvPresets, 3);
  ASSERT_TRUE(enc.Open(&p, 320, 240, 25, 1024));
  enc.Close();
  // trellis is the option libx264 lacks. It is logged at debug level, and since no option has a
  // failure line, no error is written.
  EXPECT_EQ(1, log.WaitFor("[LOG_DEBUG] libx264 does not take option trellis=off"));
  EXPECT_EQ(0, log.FinalCount("[LOG_ERROR]"));
}

}  // namespace
