// The pixels of a drop shadow, computed from the shape of the window that
// casts it. Plain functions, reachable without a display.
//
// The shadow image is (width + 2 x size) x (height + 2 x size) pixels of
// premultiplied 0xAARRGGBB, stored top-down (row 0 first). Where the window
// itself lies the image stays fully transparent; around the window's shape
// the kernel leaves a soft ring.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct ShadowParams {
  int darkness = 150;   // 0..255
  int sharpness = 5;    // 0..20
  int size = 0;         // at least -20; the image is 2 x size larger per side
  int xOffset = 5;
  int yOffset = 5;
  uint32_t colour = 0;  // 0x00RRGGBB
};

// A colour scaled by alpha / 255 in each channel, packed as 0x00RRGGBB.
uint32_t PreMultiplyColor(uint32_t colour, int alpha);

// The premultiplied pixel a << 24 | colour x a / 255.
uint32_t ShadowPremul(uint32_t colour, int alpha);

// One row of a window's shape: the pixels [left, right) are inside. An
// empty row is [width, 0).
struct ShadowSpan {
  int left;
  int right;
  bool Empty() const { return left >= right; }
};

// The spans of a width x height window whose shape answers `inside(x, y)`:
// per row, from the first to the last pixel inside.
std::vector<ShadowSpan> ShadowSpansOf(int width, int height,
                                      const std::function<bool(int, int)>& inside);

// The spans of a rounded rectangle: corners cut by circles of `radius`.
std::vector<ShadowSpan> RoundRectSpans(int width, int height, int radius);

// Builds the shadow image of a width x height window with the row spans
// `shape` into `pixels` (resized to the image and cleared first).
void BuildShadowAlpha(int width, int height, const std::vector<ShadowSpan>& shape,
                      const ShadowParams& params, std::vector<uint32_t>* pixels);

// Width and height of the shadow image for a window of the given size.
inline int ShadowImageWidth(int width, const ShadowParams& p) { return width + 2 * p.size; }
inline int ShadowImageHeight(int height, const ShadowParams& p) { return height + 2 * p.size; }
