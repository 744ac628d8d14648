// The test seam of the FFmpeg-driven H.264 encoders: the Quick Sync and NVENC
// variants opened on FFmpeg's software encoder "libx264", which runs on any
// machine, and frames that wrap packed pictures the way the engine's queue
// holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/video/ZQFFmpegH264_Encoder.h"

struct AVFrame;

using Bytes = std::vector<uint8_t>;

// `hardware` with the encoder name "libx264": its low-latency options become
// x264's "zerolatency" tune and NVENC's preset "ll" becomes "ultrafast"; every
// other option is set as given, so those libx264 lacks are refused as they
// would be by an FFmpeg build without them. `pixelFormat` replaces the first
// listed format (-1 keeps it: yuv420p).
FFmpegH264Variant OnSoftwareEncoder(const FFmpegH264Variant& hardware, int pixelFormat = -1);

// `hardware` with FFmpeg's "rawvideo" encoder taking `pixelFormat` frames and
// no private options: every packet is the frame's bytes as they stand, so a
// test chooses exactly what the encoder body gets back from FFmpeg.
FFmpegH264Variant OnRawVideoEncoder(const FFmpegH264Variant& hardware, int pixelFormat);

// An AVFrame whose planes point into `packed` (planes one after the other,
// alignment 1, as in the video queue); the frame owns nothing.
struct FrameDeleter {
  void operator()(AVFrame* f) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
FramePtr WrapPacked(Bytes& packed, int pixelFormat, int width, int height);

// Open file descriptors and threads of this process.
int OpenFdCount();
int ThreadCount();

// True while the thread of this process with kernel id `tid` sleeps (for
// instance waiting for a lock another thread holds).
bool ThreadIsSleeping(uint32_t tid);
