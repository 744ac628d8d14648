// Pictures, a simulated clock and a NAL lister shared by the engine's H.264
// tests (the command-line tools are in MediaTools_test_helper.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A millisecond tick the test moves by hand (for CX264_Encoder::SetTickSource).
struct ManualClock {
  uint32_t now = 0;
  static uint32_t Tick(void* user) { return static_cast<ManualClock*>(user)->now; }
};

// Seven vertical 75 % colour bars (white, yellow, cyan, green, magenta, red,
// blue) in BT.601 limited range, with a grey square that moves with `frame`
// so that predicted pictures carry some change.
Bytes ColourBarsI420(int width, int height, int frame);

// The same bars as packed BGR24 (no moving square).
Bytes ColourBarsBgr24(int width, int height);

// A solid picture.
Bytes SolidBgr24(int width, int height, uint8_t b, uint8_t g, uint8_t r);

// PSNR of the luma and both chroma planes of two I420 pictures, in dB (99
// for identical planes).
double PsnrI420(const Bytes& a, const Bytes& b, int width, int height);

// The NAL unit types of an Annex-B buffer, in order, with each unit's size
// including its start code.
struct NalInfo {
  int type;
  int bytes;
};
std::vector<NalInfo> ListNals(const uint8_t* data, int len);
