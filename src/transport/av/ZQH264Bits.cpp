// H.264 bit readers and the SPS size parser.
//
// Departures from the obvious:
// - Readers take the buffer length and read zeros past it, so a hostile or
//   truncated unit cannot make them read outside the buffer.
// - The parser works on a copy of the unit with emulation-prevention bytes
//   (00 00 03) removed, and walks scaling lists instead of assuming they are
//   absent; the reported size stays the macroblock-aligned coded size.
// - Every profile that carries the chroma and scaling fields is recognised,
//   not only the first high profiles, so a 4:4:4 or multiview SPS gives its
//   real size.
#include "transport/av/ZQH264Bits.h"

#include <cstring>

namespace {

constexpr int kNalTypeIdr = 5;
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;
constexpr int kSpsCopyBytes = 1024;  // far more than the fields up to the size need
constexpr int kSpsFixedBits = 32;    // header, profile, constraint flags, level

inline uint32_t BitAt(uint32_t pos, const uint8_t* buf, uint32_t len) {
  const uint32_t byte = pos >> 3;
  if (byte >= len) return 0;
  return (buf[byte] >> (7 - (pos & 7))) & 1u;
}

// Copies the unit without emulation-prevention bytes; returns the bytes kept.
uint32_t Unescape(const uint8_t* unit, int len, uint8_t* out, uint32_t cap) {
  uint32_t n = 0;
  int zeros = 0;
  for (int i = 0; i < len && n < cap; ++i) {
    const uint8_t b = unit[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

// Profiles whose SPS carries chroma format, bit depths and scaling matrices
// ahead of the frame-number field: the high profiles of every generation
// (244 replaced 144, still accepted), the CAVLC 4:4:4 intra profile and the
// scalable, multiview and stereo extensions.
bool HasChromaFields(int profile) {
  static const int kProfiles[] = {100, 110, 122, 244, 44,  83,  86,
                                  118, 128, 138, 139, 134, 135, 144};
  for (int p : kProfiles) {
    if (p == profile) return true;
  }
  return false;
}

void SkipScalingList(uint32_t* pos, const uint8_t* buf, uint32_t len, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const int32_t delta = ReadGolombSe(pos, buf, len);
      next = static_cast<int>((last + static_cast<int64_t>(delta) + 256) % 256);
      if (next < 0) next += 256;
    }
    if (next != 0) last = next;
  }
}

}  // namespace

uint32_t ReadBits(uint32_t* pos, const uint8_t* buf, uint32_t len, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 1) | BitAt(*pos, buf, len);
    ++*pos;
  }
  return v;
}

uint32_t ReadGolombUe(uint32_t* pos, const uint8_t* buf, uint32_t len) {
  const uint64_t endBits = static_cast<uint64_t>(len) * 8;
  int zeros = 0;
  while (*pos < endBits && BitAt(*pos, buf, len) == 0) {
    ++zeros;
    ++*pos;
    if (zeros > 31) {
      *pos = static_cast<uint32_t>(endBits);
      return UINT32_MAX;
    }
  }
  ++*pos;  // the 1 bit (or the first bit past the end)
  const uint32_t v = ReadBits(pos, buf, len, zeros);
  return static_cast<uint32_t>((uint64_t{1} << zeros) + v - 1);
}

int32_t ReadGolombSe(uint32_t* pos, const uint8_t* buf, uint32_t len) {
  const uint32_t k = ReadGolombUe(pos, buf, len);
  const int64_t m = (static_cast<int64_t>(k) + 1) / 2;
  return static_cast<int32_t>((k & 1u) ? m : -m);
}

int ParseSpsResolution(const uint8_t* unit, int len, int* width, int* height) {
  if (unit == nullptr || len < 4 || (unit[0] & 0x1F) != kNalTypeSps) return 0;
  uint8_t rbsp[kSpsCopyBytes];
  const uint32_t n = Unescape(unit, len, rbsp, sizeof(rbsp));
  const int profile = rbsp[1];
  uint32_t pos = kSpsFixedBits;
  ReadGolombUe(&pos, rbsp, n);  // seq_parameter_set_id
  if (HasChromaFields(profile)) {
    const uint32_t chroma = ReadGolombUe(&pos, rbsp, n);
    if (chroma == 3) pos += 1;    // separate_colour_plane_flag
    ReadGolombUe(&pos, rbsp, n);  // bit_depth_luma_minus8
    ReadGolombUe(&pos, rbsp, n);  // bit_depth_chroma_minus8
    pos += 1;                     // qpprime_y_zero_transform_bypass_flag
    if (ReadBits(&pos, rbsp, n, 1) == 1) {
      const int lists = (chroma == 3) ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (ReadBits(&pos, rbsp, n, 1) == 1) SkipScalingList(&pos, rbsp, n, i < 6 ? 16 : 64);
      }
    }
  }
  ReadGolombUe(&pos, rbsp, n);  // log2_max_frame_num_minus4
  const uint32_t pocType = ReadGolombUe(&pos, rbsp, n);
  if (pocType == 0) {
    ReadGolombUe(&pos, rbsp, n);  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    pos += 1;  // delta_pic_order_always_zero_flag
    ReadGolombSe(&pos, rbsp, n);
    ReadGolombSe(&pos, rbsp, n);
    const uint32_t count = ReadGolombUe(&pos, rbsp, n);
    // A count past the end of the unit reads nothing but zeros; stop there.
    for (uint32_t i = 0; i < count && pos < n * 8u; ++i) ReadGolombSe(&pos, rbsp, n);
  }
  ReadGolombUe(&pos, rbsp, n);  // max_num_ref_frames
  pos += 1;                     // gaps_in_frame_num_value_allowed_flag
  const uint32_t w = ReadGolombUe(&pos, rbsp, n);
  const uint32_t h = ReadGolombUe(&pos, rbsp, n);
  *width = static_cast<int>((w + 1) * 16u);
  *height = static_cast<int>((h + 1) * 16u);
  return 1;
}

int IsKeyNalu(int len, const uint8_t* data, int* width, int* height) {
  if (data == nullptr || len <= 5) return 0;
  int head;
  if (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
    head = 4;
  } else if (data[0] == 0 && data[1] == 0 && data[2] == 1) {
    head = 3;
  } else {
    return 0;
  }
  const int type = data[head] & 0x1F;
  if (type == kNalTypeSps) {
    if (*width == 0 || *height == 0) ParseSpsResolution(data + head, len - head, width, height);
    return 1;
  }
  return (type == kNalTypeIdr || type == kNalTypePps) ? 1 : 0;
}
