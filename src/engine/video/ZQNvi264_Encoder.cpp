// NVENC's options and log texts.
//
// A refused open option is logged and the open goes on with FFmpeg's default
// for it; the probe looks at no result.
#include "engine/video/ZQNvi264_Encoder.h"

// The probe always asks for baseline, whatever ExternParams say, and no entry carries a log text,
// so a refused option during the probe leaves no line.
FFmpegEncoderOptions NvencProbeOptions() {
  return {{"rc", "cbr", nullptr},          {"rc-lookahead", "0", nullptr},
          {"delay", "0", nullptr},         {"zerolatency", "1", nullptr},
          {"strict_gop", "1", nullptr},    {"profile", "baseline", nullptr}};
}

FFmpegEncoderOptions NvencOpenOptions(const ExternParams& params, int /*frameRate*/,
                                      int /*bitRateKbps*/) {
  // Only a value of exactly 1 selects high; 0, 2 or any other value gives baseline.
  const bool high = params.nHighProfile == 1;
  // The open list repeats the probe's six options in the same order, then adds forced-idr and the
  // "ll" preset; the profile's log text names the profile that was asked for.
  return {{"rc", "cbr", "av_opt_set cbr failed:%d!"},
          {"rc-lookahead", "0", "av_opt_set rc-lookahead failed:%d!"},
          {"delay", "0", "av_opt_set delay failed:%d!"},
          {"zerolatency", "1", "av_opt_set zerolatency failed:%d!"},
          {"strict_gop", "1", "av_opt_set strict_gop failed:%d!"},
          {"profile", high ? "high" : "baseline",
           high ? "av_opt_set profile high failed:%d!" : "av_opt_set profile baseline failed:%d!"},
          {"forced-idr", "1", "av_opt_set forced-idr failed:%d!"},
          {"preset", "ll", "av_opt_set preset failed:%d!"}};
}

const FFmpegH264Variant& NvencH264Variant() {
  // Built once on the first call as a function-local static, so every caller gets the same object
  // for the program's life; the fields are positional and must follow FFmpegH264Variant's
  // declaration order.
  static const FFmpegH264Variant variant = {
      "h264_nvenc",
      __FILE__,
      false,
      NvencProbeOptions,
      NvencOpenOptions,
      "Nvi Hardware Enc is support!!",
      "Nvi Hardware Enc is not support!!",
      "avcodec_find_encoder_by_name find h264_nvenc failed!",
      "avcodec_open2 for h264_nvenc failed, return:%d %s!",
      "avcodec_encode_video2 failed:%d!!!",
      false,
      nullptr,
      -1,
  };
  return variant;
}
