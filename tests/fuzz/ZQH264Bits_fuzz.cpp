// Feeds arbitrary SPS bodies to the SPS size parser and the key-unit test.
// The input is what follows an SPS header byte (0x67), so every run reaches
// the fields and the scaling lists. The parser must stay inside the unit, do
// no undefined arithmetic on hostile codes, and either report a size in
// whole macroblocks within the largest legal picture or leave its outputs
// alone; the key-unit test of the same unit behind a start code must call
// it a key unit and learn the same size.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  // An exactly sized unit, so that any read past its end is caught.
  std::vector<uint8_t> unit;
  unit.reserve(size + 1);
  unit.push_back(0x67);
  unit.insert(unit.end(), data, data + size);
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
