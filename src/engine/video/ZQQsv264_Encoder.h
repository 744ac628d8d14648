// Intel Quick Sync H.264 encoder, reached through FFmpeg's "h264_qsv".
//
// The shared body is CFFmpegH264Encoder; this module holds what is Quick
// Sync's own: one frame in flight, no look-ahead, bit-rate limits on, a
// frame-size cap of six average frames, the preset of kQsvPresets, and no
// rate-control maximum. Its input format is the first one the encoder lists
// (nv12 in the FFmpeg this program uses).
#pragma once

#include "engine/video/ZQFFmpegH264_Encoder.h"

// The variant CQsv264_Encoder opens.
const FFmpegH264Variant& QsvH264Variant();

// Quick Sync's private options for the probe and for an open at
// `frameRate` and `bitRateKbps` with `params`, in the order they are set.
FFmpegEncoderOptions QsvProbeOptions();
FFmpegEncoderOptions QsvOpenOptions(const ExternParams& params, int frameRate, int bitRateKbps);

class CQsv264_Encoder : public CFFmpegH264Encoder {
 public:
  CQsv264_Encoder() : CFFmpegH264Encoder(QsvH264Variant()) {}
  // The same body over another variant (tests run it on a software encoder).
  explicit CQsv264_Encoder(const FFmpegH264Variant& variant) : CFFmpegH264Encoder(variant) {}

  // True when FFmpeg can open "h264_qsv" on this machine; leaves nothing
  // open.
  static bool IsHardwareSupported() { return Probe(QsvH264Variant()); }
};
