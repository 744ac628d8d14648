// H.264 bit readers and the SPS size parser.
//
// Departures from the obvious:
// - Readers take the buffer length and read zeros past it, so a hostile or
//   truncated unit cannot make them read outside the buffer.
// - The parser works on a copy of the unit with emulation-prevention bytes
//   (00 00 03) removed, and walks scaling lists instead of assuming they are
//   absent; the reported size stays the macroblock-aligned coded size.
// - Every profile whose SPS carries the chroma format is recognised (High
//   4:4:4 Predictive, the scalable and multiview ones), not only the four
//   High profiles, so their sizes come out right.
// - A unit is refused, and no size reported, when a field has an overlong
//   code or a value outside its legal range, or when the fields up to the
//   size run past the end of the unit: a truncated or hostile SPS must not
//   teach the receiver a made-up picture size, and a count read from it must
//   not drive a long loop.
#include "transport/av/ZQH264Bits.h"

#include <cstring>

namespace {

constexpr int kNalTypeIdr = 5;
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;
constexpr int kSpsCopyBytes = 2048;  // room for twelve explicitly coded scaling lists and more
constexpr int kSpsFixedBits = 32;    // header, profile, constraint flags, level

// Legal maxima of the SPS fields read on the way to the size.
constexpr uint32_t kMaxChromaFormatIdc = 3;
constexpr uint32_t kMaxBitDepthMinus8 = 6;       // 14 bits
constexpr uint32_t kMaxLog2Minus4 = 12;          // frame number and picture order bits: 16
constexpr uint32_t kMaxPicOrderCntType = 2;
constexpr uint32_t kMaxPicOrderCycle = 255;
constexpr uint32_t kMaxRefFrames = 16;
constexpr int32_t kMinDeltaScale = -128;
constexpr int32_t kMaxDeltaScale = 127;
// The widest or tallest picture any level allows: sqrt(8 x 139264)
// macroblocks. Also keeps the size in pixels far inside an int.
constexpr uint32_t kMaxSideMbsMinus1 = 1054;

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

// Profiles whose SPS carries the chroma format, bit depths and scaling lists.
bool HasChromaFields(int profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
    case 144:  // the withdrawn High 4:4:4
      return true;
    default:
      return false;
  }
}

// Reads SPS fields and remembers whether any was malformed: a code with
// more than 31 leading zeros, a value outside its legal range, or a read
// past the end of the unit. Once malformed, the caller stops looking.
class SpsReader {
 public:
  SpsReader(const uint8_t* buf, uint32_t len) : m_buf(buf), m_len(len) {}

  uint32_t Ue(uint32_t max) {
    const uint32_t v = ReadGolombUe(&m_pos, m_buf, m_len);
    if (v > max) m_bBad = true;  // also the overlong code, UINT32_MAX
    return v;
  }
  int32_t Se(int32_t min, int32_t max) {
    const uint32_t k = ReadGolombUe(&m_pos, m_buf, m_len);
    if (k == UINT32_MAX) {
      m_bBad = true;
      return 0;
    }
    const int64_t m = (static_cast<int64_t>(k) + 1) / 2;
    const int64_t v = (k & 1u) ? m : -m;
    if (v < min || v > max) m_bBad = true;
    return static_cast<int32_t>(v);
  }
  uint32_t Bit() { return ReadBits(&m_pos, m_buf, m_len, 1); }
  bool Ok() const { return !m_bBad && static_cast<uint64_t>(m_pos) <= static_cast<uint64_t>(m_len) * 8; }

 private:
  const uint8_t* m_buf;
  uint32_t m_len;
  uint32_t m_pos = kSpsFixedBits;
  bool m_bBad = false;
};

// One scaling_list(): a delta that brings the next scale to 0 ends the list
// (at the first entry it selects the default matrix). The walk stops at the
// first bad delta: outside -128..127 it may be as large as 2^31 - 1, and the
// unit is refused anyway.
void SkipScalingList(SpsReader* r, int size) {
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && next != 0 && r->Ok(); ++j) {
    const int32_t delta = r->Se(kMinDeltaScale, kMaxDeltaScale);
    if (!r->Ok()) return;
    next = ((last + delta) % 256 + 256) % 256;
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
  if (k == UINT32_MAX) return INT32_MIN;  // no valid code maps there
  const int64_t m = (static_cast<int64_t>(k) + 1) / 2;
  return static_cast<int32_t>((k & 1u) ? m : -m);
}

int ParseSpsResolution(const uint8_t* unit, int len, int* width, int* height) {
  if (unit == nullptr || len < 4 || (unit[0] & 0x1F) != kNalTypeSps) return 0;
  uint8_t rbsp[kSpsCopyBytes];
  const uint32_t n = Unescape(unit, len, rbsp, sizeof(rbsp));
  const int profile = rbsp[1];
  SpsReader r(rbsp, n);
  r.Ue(UINT32_MAX - 1);  // seq_parameter_set_id, range not checked
  if (HasChromaFields(profile)) {
    const uint32_t chroma = r.Ue(kMaxChromaFormatIdc);
    if (chroma == 3) r.Bit();  // separate_colour_plane_flag
    r.Ue(kMaxBitDepthMinus8);  // bit_depth_luma_minus8
    r.Ue(kMaxBitDepthMinus8);  // bit_depth_chroma_minus8
    r.Bit();                   // qpprime_y_zero_transform_bypass_flag
    if (!r.Ok()) return 0;
    if (r.Bit() == 1) {        // seq_scaling_matrix_present_flag
      const int lists = (chroma == 3) ? 12 : 8;
      for (int i = 0; i < lists && r.Ok(); ++i) {
        if (r.Bit() == 1) SkipScalingList(&r, i < 6 ? 16 : 64);
      }
    }
  }
  r.Ue(kMaxLog2Minus4);  // log2_max_frame_num_minus4
  const uint32_t pocType = r.Ue(kMaxPicOrderCntType);
  if (!r.Ok()) return 0;
  if (pocType == 0) {
    r.Ue(kMaxLog2Minus4);  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.Bit();                           // delta_pic_order_always_zero_flag
    r.Se(-INT32_MAX, INT32_MAX);       // offset_for_non_ref_pic
    r.Se(-INT32_MAX, INT32_MAX);       // offset_for_top_to_bottom_field
    const uint32_t count = r.Ue(kMaxPicOrderCycle);
    for (uint32_t i = 0; i < count && r.Ok(); ++i) r.Se(-INT32_MAX, INT32_MAX);
  }
  r.Ue(kMaxRefFrames);  // max_num_ref_frames
  r.Bit();              // gaps_in_frame_num_value_allowed_flag
  const uint32_t w = r.Ue(kMaxSideMbsMinus1);
  const uint32_t h = r.Ue(kMaxSideMbsMinus1);
  if (!r.Ok()) return 0;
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
