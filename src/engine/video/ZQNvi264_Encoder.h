// NVIDIA NVENC H.264 encoder, reached through FFmpeg's "h264_nvenc".
//
// The shared body is CFFmpegH264Encoder; this module holds what is NVENC's
// own: constant bit rate, no look-ahead, no output delay, zero-latency
// operation, strict GOP, key frames forced as IDR pictures and the
// low-latency preset "ll" (the kNvencPresets entry is only stored). Its
// input format is the first one the encoder lists (yuv420p in the FFmpeg
// this program uses).
#pragma once

#include "engine/video/ZQFFmpegH264_Encoder.h"

// The variant CNvi264_Encoder opens.
const FFmpegH264Variant& NvencH264Variant();

// NVENC's private options for the probe and for an open with `params`, in
// the order they are set; each open option names the line logged when the
// encoder refuses it.
FFmpegEncoderOptions NvencProbeOptions();
FFmpegEncoderOptions NvencOpenOptions(const ExternParams& params, int frameRate, int bitRateKbps);

class CNvi264_Encoder : public CFFmpegH264Encoder {
 public:
  CNvi264_Encoder() : CFFmpegH264Encoder(NvencH264Variant()) {}
  // The same body over another variant (tests run it on a software encoder).
  explicit CNvi264_Encoder(const FFmpegH264Variant& variant) : CFFmpegH264Encoder(variant) {}

  // True when FFmpeg can open "h264_nvenc" on this machine; leaves nothing
  // open.
  static bool IsHardwareSupported() { return Probe(NvencH264Variant()); }
};
