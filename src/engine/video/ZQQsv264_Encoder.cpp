// Quick Sync's options and log texts.
//
// The encoder's option results are not looked at: an option this FFmpeg
// build does not offer (such as "trellis") is skipped with a DEBUG line.
#include "engine/video/ZQQsv264_Encoder.h"

#include <cstdint>
#include <string>
#include <utility>

namespace {

FFmpegEncoderOption Opt(const char* name, std::string value) {
  return FFmpegEncoderOption{name, std::move(value), nullptr};
}

}  // namespace

FFmpegEncoderOptions QsvProbeOptions() {
  return {Opt("async_depth", "1"), Opt("max_dec_frame_buffering", "1"), Opt("look_ahead", "0"),
          Opt("bitrate_limit", "1"), Opt("profile", "baseline")};
}

FFmpegEncoderOptions QsvOpenOptions(const ExternParams& params, int frameRate, int bitRateKbps) {
  FFmpegEncoderOptions options = {Opt("async_depth", "1"), Opt("max_dec_frame_buffering", "1"),
                                  Opt("look_ahead", "0"), Opt("bitrate_limit", "1")};
  // Six average frames; there is no average frame without a frame rate.
  if (frameRate > 0) {
    const int64_t averageFrame = static_cast<int64_t>(bitRateKbps) * 1000 / (frameRate * 8);
    options.push_back(Opt("max_frame_size", std::to_string(averageFrame * kHwMaxFrameSizeFrames)));
  }
  options.push_back(Opt("profile", params.nHighProfile == 1 ? "high" : "baseline"));
  options.push_back(Opt("trellis", "off"));
  // A key frame asked for by the peer must be one a decoder can start at:
  // without this the encoder may answer with an I picture that is no IDR.
  options.push_back(Opt("forced_idr", "1"));
  options.push_back(Opt("preset", params.szPreset));
  return options;
}

const FFmpegH264Variant& QsvH264Variant() {
  static const FFmpegH264Variant variant = {
      "h264_qsv",
      __FILE__,
      true,
      QsvProbeOptions,
      QsvOpenOptions,
      "Qsv Hardware Enc is support!!",
      "Qsv Hardware Enc is not support!!",
      "avcodec_find_encoder_by_name find qsv failed!",
      "avcodec_open2 for qsv failed, return:%d %s!",
      "avcodec_encode_video2 failed, return:%d %s!",
      true,
      nullptr,
      -1,
  };
  return variant;
}
