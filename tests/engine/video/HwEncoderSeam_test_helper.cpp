/*
 * Builds the test seam that reruns the FFmpeg H.264 encoder variants on software encoders, and
 * reads this process's state from /proc. OnSoftwareEncoder and OnRawVideoEncoder copy a hardware
 * variant and replace its encoder name, option mapper and pixel format. MapForLibx264 rewrites
 * options in place and keeps each of them, while DropOption keeps none. WrapPacked points a
 * frame's planes into a caller-owned buffer, which must outlive the frame. The /proc readers count
 * directory entries or parse one thread's stat line.
 */
#include "engine/video/HwEncoderSeam_test_helper.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace {

// Both low-latency option names become tune=zerolatency, so look_ahead=1 arrives as
// tune=zerolatency; preset "ll" becomes "ultrafast", and any other option passes unchanged.
bool MapForLibx264(FFmpegEncoderOption* option) {
  if (option->name == "zerolatency" || option->name == "look_ahead") {
    option->name = "tune";
    option->value = "zerolatency";
  } else if (option->name == "preset" && option->value == "ll") {
    option->value = "ultrafast";
  }
  return true;
}

bool DropOption(FFmpegEncoderOption*) { return false; }

}  // namespace

FFmpegH264Variant OnRawVideoEncoder(const FFmpegH264Variant& hardware, int pixelFormat) {
  FFmpegH264Variant v = hardware;
  v.encoderName = "rawvideo";
  v.mapOption = DropOption;
  v.pixelFormat = pixelFormat;
  return v;
}

FFmpegH264Variant OnSoftwareEncoder(const FFmpegH264Variant& hardware, int pixelFormat) {
  FFmpegH264Variant v = hardware;
  v.encoderName = "libx264";
  v.mapOption = MapForLibx264;
  v.pixelFormat = pixelFormat;
  return v;
}

void FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }

// av_image_fill_arrays lays the planes back to back with alignment 1 and sets no buffer reference,
// so av_frame_free later leaves `packed` alone; a failed allocation returns a null frame.
FramePtr WrapPacked(Bytes& packed, int pixelFormat, int width, int height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) return frame;
  av_image_fill_arrays(frame->data, frame->linesize, packed.data(),
                       static_cast<AVPixelFormat>(pixelFormat), width, height, 1);
  frame->width = width;
  frame->height = height;
  frame->format = pixelFormat;
  return frame;
}

namespace {

// An error opening or advancing the directory ends the loop, so an unreadable directory counts as
// 0.
int EntryCount(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

int OpenFdCount() { return EntryCount("/proc/self/fd"); }

int ThreadCount() { return EntryCount("/proc/self/task"); }

bool ThreadIsSleeping(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) state ...": the name may hold spaces and parentheses.
  const size_t close = stat.rfind(')');
  // For "42 (a) b) S 1 ..." rfind finds the last ')', and the state letter sits two bytes after
  // it; an unreadable file gives an empty string and false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}
