// Feeds arbitrary bytes to the Annex-B functions: the start-code search
// (checked against a plain byte-by-byte search), the NAL filter, the SPS
// size search and parser and the key-unit test. Every function must stay
// inside its input; the filter must write no more than it read, only units
// it keeps, each behind a start code.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/video/ZQH264_Codec_Common.h"
#include "transport/av/ZQH264Bits.h"

namespace {

constexpr size_t kMaxInputBytes = 4096;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const uint8_t* NaiveStartCode(const uint8_t* p, const uint8_t* end) {
  for (; end - p >= 3; ++p) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  // An exactly sized copy, so that any read past the end is caught.
  std::vector<uint8_t> in(data, data + size);
  const uint8_t* begin = in.data();
  const uint8_t* end = begin + size;

  for (const uint8_t* p = begin; p <= end; ++p) {
    Check(FindStartCode(p, end) == NaiveStartCode(p, end));
    if (p == end) break;
  }

  std::vector<uint8_t> out(size + 1);
  int outLen = -1;
  const bool wrote = AVCFilterNalUnits(begin, static_cast<int>(size), out.data(), &outLen);
  Check(outLen >= 0 && static_cast<size_t>(outLen) <= size);
  Check(wrote == (outLen > 0));
  // Every written unit has a start code, a header of a kept type and a body.
  for (int pos = 0; pos < outLen;) {
    const int code = (out[static_cast<size_t>(pos) + 2] == 1) ? 3 : 4;
    Check(pos + code < outLen);
    const int type = out[static_cast<size_t>(pos + code)] & 0x1F;
    Check(type != 6 && type != 9 && type != 12);
    const uint8_t* next = FindStartCodeAdjusted(out.data() + pos + code, out.data() + outLen);
    pos = static_cast<int>(next - out.data());
  }

  int w = 0, h = 0;
  FindSps(begin, static_cast<int>(size), &w, &h);
  if (size > 0) ParseSpsResolution(begin, static_cast<int>(size), &w, &h);
  w = h = 0;
  IsKeyNalu(static_cast<int>(size), begin, &w, &h);
  return 0;
}
