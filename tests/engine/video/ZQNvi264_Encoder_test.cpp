/*
 * Checks the NVENC H.264 encoder at two levels: the option lists built by NvencOpenOptions and
 * NvencProbeOptions, and the behaviour of CNvi264_Encoder itself. Option lists are compared as
 * flat rows of name, value and failure line. The test helper's OnSoftwareEncoder seam opens the
 * NVENC variant on libx264, so option handling, logging and stored parameters can be exercised
 * without the hardware. The probe and open tests compare open file descriptors and threads before
 * and after each run.
 */
#include "engine/video/ZQNvi264_Encoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "engine/video/HwEncoderSeam_test_helper.h"
#include "base/LogCapture_test_helper.h"

namespace {

struct Row {
  std::string name;
  std::string value;
  std::string failLine;
};

std::vector<Row> Flatten(const FFmpegEncoderOptions& options) {
  std::vector<Row> out;
  for (const FFmpegEncoderOption& o : options) {
    // A null failLine becomes an empty string so rows compare by content; comparing the raw
    // pointers would only test addresses.
    out.push_back({o.name, o.value, o.failLine ? o.failLine : ""});
  }
  return out;
}

bool operator==(const Row& a, const Row& b) {
  return a.name == b.name && a.value == b.value && a.failLine == b.failLine;
}

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name << "=" << r.value << " [" << r.failLine << "]";
}

// Qualities 0 and 4 give baseline and 5 and 7 give high. The rate-control, latency and preset rows
// are the same at every quality.
TEST(NvencOptions, OpenOptionsAskForLowLatencyWhateverTheQualityPreset) {
  const struct {
    int quality;
    const char* profile;
    const char* profileLine;
  } rows[] = {{0, "baseline", "av_opt_set profile baseline failed:%d!"},
              {4, "baseline", "av_opt_set profile baseline failed:%d!"},
              {5, "high", "av_opt_set profile high failed:%d!"},
              {7, "high", "av_opt_set profile high failed:%d!"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.quality);
    ExternParams p;
    FillExternParams(&p, kNvencPresets, row.quality);
    const std::vector<Row> expected = {
        {"rc", "cbr", "av_opt_set cbr failed:%d!"},
        {"rc-lookahead", "0", "av_opt_set rc-lookahead failed:%d!"},
        {"delay", "0", "av_opt_set delay failed:%d!"},
        {"zerolatency", "1", "av_opt_set zerolatency failed:%d!"},
        {"strict_gop", "1", "av_opt_set strict_gop failed:%d!"},
        {"profile", row.profile, row.profileLine},
        {"forced-idr", "1", "av_opt_set forced-idr failed:%d!"},
        {"preset", "ll", "av_opt_set preset failed:%d!"}};
    EXPECT_EQ(expected, Flatten(NvencOpenOptions(p, 25, 1024)));
  }
}

// The profile is the sixth of eight options. Flags 2 and -1 fall back to baseline just as 0 does.
TEST(NvencOptions, OnlyAHighProfileFlagOfOneAsksForHigh) {
  const struct {
    int flag;
    Row profile;
  } rows[] = {{0, {"profile", "baseline", "av_opt_set profile baseline failed:%d!"}},
              {1, {"profile", "high", "av_opt_set profile high failed:%d!"}},
              {2, {"profile", "baseline", "av_opt_set profile baseline failed:%d!"}},
              {-1, {"profile", "baseline", "av_opt_set profile baseline failed:%d!"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flag);
    ExternParams p;
    FillExternParams(&p, kNvencPresets, 5);
    p.nHighProfile = row.flag;
    const std::vector<Row> options = Flatten(NvencOpenOptions(p, 25, 1024));
    ASSERT_EQ(8u, options.size());
    EXPECT_EQ(row.profile, options[5]);
  }
}

TEST(NvencOptions, TheQualityPresetIsOnlyStored) {
  const char* const presets[] = {"veryfast", "veryfast", "veryfast", "faster", "fast",
                                 "medium",   "slow",     "slower",   "veryslow", "veryslow"};
  for (int quality = 0; quality < 10; ++quality) {
    SCOPED_TRACE(quality);
    // Index 10 is the null terminator, so the table holds ten presets for qualities 0 to 9.
    EXPECT_STREQ(presets[quality], kNvencPresets[quality]);
  }
  EXPECT_EQ(nullptr, kNvencPresets[10]);
  // The seam opens the NVENC variant on libx264 and keeps what it was given.
  CFFmpegH264Encoder enc(OnSoftwareEncoder(NvencH264Variant()));
  ExternParams p;
  FillExternParams(&p, kNvencPresets, 7);
  ASSERT_TRUE(enc.Open(&p, 160, 120, 25, 512));
  // Quality 7 stores the slower preset with high profile, level 40 and VBV on. The open options
  // above still send preset ll.
  EXPECT_STREQ("slower", enc.StoredParams().szPreset);
  EXPECT_EQ(1, enc.StoredParams().nHighProfile);
  EXPECT_EQ(40, enc.StoredParams().nLevel);
  EXPECT_EQ(1, enc.StoredParams().nVbv);
  enc.Close();
}

// The probe list carries no failure lines, so every row compares with an empty string. It also has
// no preset or forced-idr row.
TEST(NvencOptions, ProbeAsksForConstantRateWithoutDelayInTheBaselineProfile) {
  const std::vector<Row> expected = {{"rc", "cbr", ""},       {"rc-lookahead", "0", ""},
                                     {"delay", "0", ""},      {"zerolatency", "1", ""},
                                     {"strict_gop", "1", ""}, {"profile", "baseline", ""}};
  EXPECT_EQ(expected, Flatten(NvencProbeOptions()));
  EXPECT_STREQ("h264_nvenc", NvencH264Variant().encoderName);
  EXPECT_FALSE(NvencH264Variant().zeroMaxRate);
}

TEST(NvencEncoder, ProbeSaysWhatTheMachineOffersAndLeavesNothingOpen) {
  const int fds = OpenFdCount();
  const int threads = ThreadCount();
  const bool first = CNvi264_Encoder::IsHardwareSupported();
  // Two probes before the log capture starts must agree and leave the descriptor and thread counts
  // unchanged. Only the third, captured call is checked for its single log line.
  EXPECT_EQ(first, CNvi264_Encoder::IsHardwareSupported());
  EXPECT_EQ(fds, OpenFdCount());
  EXPECT_EQ(threads, ThreadCount());
  LogCapture log;
  EXPECT_EQ(first, CNvi264_Encoder::IsHardwareSupported());
  EXPECT_EQ(1, log.WaitFor(first ? "[LOG_INFO] Nvi Hardware Enc is support!!"
                                 : "[LOG_INFO] Nvi Hardware Enc is not support!!"));
}

TEST(NvencEncoder, WithoutTheHardwareOpenFailsCleanlyAndTheEncoderStaysClosed) {
  // Runs only on a machine without NVENC.
  if (CNvi264_Encoder::IsHardwareSupported()) GTEST_SKIP() << "this machine has NVENC";
  const int fds = OpenFdCount();
  const int threads = ThreadCount();
  {
    LogCapture log;
    CNvi264_Encoder enc;
    ExternParams p;
    FillExternParams(&p, kNvencPresets, 2);
    EXPECT_FALSE(enc.Open(&p, 1280, 720, 25, 1024));
    EXPECT_EQ(1, log.WaitFor("[LOG_ERROR] avcodec_open2 for h264_nvenc failed, return:"));
    // The shared code writes under this module's name.
    EXPECT_GE(log.WaitFor("[ZQNvi264_Encoder.cpp:"), 1);
    EXPECT_FALSE(enc.IsOpen());
    // Control on an encoder whose open failed reports failure.
    EXPECT_FALSE(enc.Control(25, 1024, 3, 1280, 720));
    EXPECT_FALSE(enc.Open(&p, 1280, 720, 25, 1024));
    enc.Close();
  }
  EXPECT_EQ(fds, OpenFdCount());
  EXPECT_EQ(threads, ThreadCount());
}

TEST(NvencEncoder, ARefusedOptionIsLoggedAndTheOpenGoesOn) {
  // libx264 offers rc-lookahead, profile and forced-idr but not rc, delay or
  // strict_gop.
  LogCapture log;
  CFFmpegH264Encoder enc(OnSoftwareEncoder(NvencH264Variant()));
  ExternParams p;
  FillExternParams(&p, kNvencPresets, 5);
  ASSERT_TRUE(enc.Open(&p, 320, 240, 25, 1024));
  enc.Close();
  // Each refused option is logged with FFmpeg's option-not-found code. The rc row is logged under
  // the name cbr, as its failure line says.
  const std::string notFound = std::to_string(AVERROR_OPTION_NOT_FOUND) + "!";
  for (const char* option : {"cbr", "delay", "strict_gop"}) {
    const std::string line = std::string("[LOG_ERROR] av_opt_set ") + option + " failed:" + notFound;
    EXPECT_EQ(1, log.WaitFor(line)) << line;
  }
  // There are exactly three error lines, so the options libx264 accepts log none.
  EXPECT_EQ(3, log.FinalCount("[LOG_ERROR]"));
}

}  // namespace
