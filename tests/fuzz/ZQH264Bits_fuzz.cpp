// Feeds SPS units to the SPS size parser and the key-unit test. An input
// whose first byte is even is the unit's body as it stands (what follows the
// header byte 0x67, the profile byte first: the common profiles are even);
// an odd first byte makes the rest a list of syntax
// elements (a profile byte, then 5-byte items: a kind and a 32-bit value
// written as an unsigned or signed Exp-Golomb code, one bit or a fixed-width
// field), so that extreme codes anywhere in the fields and the scaling lists
// are reached at once. The parser must stay inside the unit, do no
// undefined arithmetic on hostile codes, and either report a size in whole
// macroblocks within the largest legal picture or leave its outputs alone;
// the key-unit test of the same unit behind a start code must call it a key
// unit and learn the same size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/av/ZQH264Bits.h"

namespace {

constexpr size_t kMaxInputBytes = 4096;
constexpr int kMaxSidePixels = 1055 * 16;
constexpr int kUntouched = -7;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Writes syntax elements most significant bit first.
class BitWriter {
 public:
  void Bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1u);
  }
  void Bit(uint32_t b) {
    if (m_nBit == 0) m_bytes.push_back(0);
    if (b) m_bytes.back() = static_cast<uint8_t>(m_bytes.back() | (0x80u >> m_nBit));
    m_nBit = (m_nBit + 1) & 7;
  }
  void Ue(uint32_t v) {
    const uint64_t code = uint64_t{v} + 1;
    int len = 0;
    while ((code >> (len + 1)) != 0) ++len;
    for (int i = 0; i < len; ++i) Bit(0);
    for (int i = len; i >= 0; --i) Bit(static_cast<uint32_t>((code >> i) & 1u));
  }
  // With emulation prevention after the header byte.
  std::vector<uint8_t> Finish() const {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < m_bytes.size(); ++i) {
      const uint8_t b = m_bytes[i];
      if (i > 0 && zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = (b == 0) ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<uint8_t> m_bytes;
  int m_nBit = 0;
};

std::vector<uint8_t> ElementsUnit(const uint8_t* data, size_t size) {
  BitWriter w;
  w.Bits(0x67, 8);
  w.Bits(size > 0 ? data[0] : 100, 8);  // profile
  w.Bits(0, 8);
  w.Bits(40, 8);
  for (size_t i = 1; i + 5 <= size; i += 5) {
    const uint32_t v = static_cast<uint32_t>(data[i + 1]) | static_cast<uint32_t>(data[i + 2]) << 8 |
                       static_cast<uint32_t>(data[i + 3]) << 16 | static_cast<uint32_t>(data[i + 4]) << 24;
    switch (data[i] & 3) {
      case 0:
      case 1:  // a code number: signed fields read it as 1, -1, 2, -2, ...
        w.Ue(v == UINT32_MAX ? v - 1 : v);
        break;
      case 2:
        w.Bit(v & 1u);
        break;
      default:
        w.Bits(v, static_cast<int>(data[i] >> 3) % 33);
        break;
    }
  }
  return w.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  // An exactly sized unit, so that any read past its end is caught.
  std::vector<uint8_t> unit;
  if (size > 0 && (data[0] & 1) != 0) {
    unit = ElementsUnit(data + 1, size - 1);
  } else {
    unit.reserve(size + 1);
    unit.push_back(0x67);
    unit.insert(unit.end(), data, data + size);
  }
  unit.shrink_to_fit();
  const int len = static_cast<int>(unit.size());

  int w = kUntouched, h = kUntouched;
  const int parsed = ParseSpsResolution(unit.data(), len, &w, &h);
  if (parsed == 1) {
    Check(w >= 16 && w <= kMaxSidePixels && w % 16 == 0);
    Check(h >= 16 && h <= kMaxSidePixels && h % 16 == 0);
  } else {
    Check(parsed == 0 && w == kUntouched && h == kUntouched);
  }

  std::vector<uint8_t> au = {0, 0, 0, 1};
  au.insert(au.end(), unit.begin(), unit.end());
  int kw = 0, kh = 0;
  const int key = IsKeyNalu(static_cast<int>(au.size()), au.data(), &kw, &kh);
  Check(key == (au.size() > 5 ? 1 : 0));
  if (key == 1) {
    Check(parsed == 1 ? (kw == w && kh == h) : (kw == 0 && kh == 0));
  }

  // The same bytes as a whole buffer, start code or not.
  std::vector<uint8_t> raw(data, data + size);
  kw = kh = 0;
  IsKeyNalu(static_cast<int>(raw.size()), raw.data(), &kw, &kh);
  return 0;
}
