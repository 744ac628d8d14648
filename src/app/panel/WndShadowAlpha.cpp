/*
 * Computes a shadow image in plain memory from a window shape given as one span per row.
 * ShadowSpansOf and RoundRectSpans produce such spans, and BuildShadowAlpha turns them into
 * premultiplied pixels. BuildShadowAlpha first shifts the shape into the enlarged image and erodes
 * it by sharpness minus size pixels. It then stamps a radial kernel on the eroded outline, fills
 * the eroded interior solid, and clears the area the window itself covers at its offset. Kernel
 * stamps combine by maximum, so where they overlap the stronger value stays.
 */
#include "app/panel/WndShadowAlpha.h"

#include <algorithm>
#include <cmath>

uint32_t PreMultiplyColor(uint32_t colour, int alpha) {
  const uint32_t r = (colour >> 16) & 0xFF;
  const uint32_t g = (colour >> 8) & 0xFF;
  const uint32_t b = colour & 0xFF;
  const uint32_t a = static_cast<uint32_t>(alpha);
  // Integer division truncates. For example, 0x336699 with alpha 128 gives r 51x128/255 = 25, g 51
  // and b 76, which is 0x19334C.
  return (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

uint32_t ShadowPremul(uint32_t colour, int alpha) {
  // Example: alpha 150 with colour 0 gives 0x96000000.
  return static_cast<uint32_t>(alpha) << 24 | PreMultiplyColor(colour, alpha);
}

std::vector<ShadowSpan> ShadowSpansOf(int width, int height,
                                      const std::function<bool(int, int)>& inside) {
  // Every row starts empty as [width, 0), and a negative height gives no rows.
  std::vector<ShadowSpan> spans(static_cast<size_t>(std::max(height, 0)), ShadowSpan{width, 0});
  for (int y = 0; y < height; ++y) {
    int x0 = 0;
    while (x0 < width && !inside(x0, y)) ++x0;
    if (x0 == width) continue;
    int x1 = width - 1;
    while (x1 > x0 && !inside(x1, y)) --x1;
    spans[static_cast<size_t>(y)] = ShadowSpan{x0, x1 + 1};
  }
  return spans;
}

std::vector<ShadowSpan> RoundRectSpans(int width, int height, int radius) {
  // The radius is clamped to [0, min(width, height)/2]; for example, 490x100 with radius 5 keeps
  // 5.
  radius = std::max(0, std::min(radius, std::min(width, height) / 2));
  std::vector<ShadowSpan> spans(static_cast<size_t>(std::max(height, 0)));
  for (int y = 0; y < height; ++y) {
    // Distance of the row's centre line into the corner, if it lies in one.
    int dy = 0;
    if (y < radius) {
      dy = radius - y;
    } else if (y >= height - radius) {
      dy = y - (height - radius) + 1;
    }
    int inset = 0;
    if (dy > 0) {
      const double fy = dy - 0.5;
      // With radius 5, row 0 has dy 5, fy 4.5 and fx = sqrt(4.75) = 2.18, so the inset is
      // round(2.82) = 3. Row 2 gets an inset of 1, and row 4 (dy 1) gets 0.
      const double fx = std::sqrt(std::max(0.0, double(radius) * radius - fy * fy));
      inset = static_cast<int>(std::lround(radius - fx));
    }
    spans[static_cast<size_t>(y)] = ShadowSpan{inset, width - inset};
  }
  return spans;
}

void BuildShadowAlpha(int width, int height, const std::vector<ShadowSpan>& shape,
                      const ShadowParams& p, std::vector<uint32_t>* pixels) {
  const int s = p.size;
  const int w2 = width + 2 * s;
  const int h2 = height + 2 * s;
  // Degenerate sizes leave the buffer all transparent, or empty when a side is not positive.
  pixels->assign(static_cast<size_t>(std::max(w2, 0)) * static_cast<size_t>(std::max(h2, 0)), 0);
  if (w2 <= 0 || h2 <= 0 || width <= 0 || height <= 0) return;

  // Anchor rows: entry r + 1 belongs to image row r; the first and the last
  // entries stay empty so that every image row has two neighbours.
  const int n = std::max(height, h2) + 2;
  std::vector<ShadowSpan> anchors(static_cast<size_t>(n), ShadowSpan{width, 0});
  for (int i = 0; i < height && i < static_cast<int>(shape.size()); ++i) {
    const int r = i + s;
    // With a negative size, top rows fall before the first anchor and are dropped.
    if (r < 0 || r + 1 >= n - 1) continue;
    const ShadowSpan& src = shape[static_cast<size_t>(i)];
    if (src.Empty()) continue;
    anchors[static_cast<size_t>(r + 1)] = ShadowSpan{src.left + s, src.right + s};
  }

  // Erosion: the shape shrinks by one pixel per pass in every direction.
  for (int pass = 0; pass < p.sharpness - s; ++pass) {
    // Each pass reads a copy, so every row is eroded from its neighbours' previous values rather
    // than from values already changed in this pass.
    std::vector<ShadowSpan> prev = anchors;
    for (int j = 1; j < n - 1; ++j) {
      const ShadowSpan& a = prev[static_cast<size_t>(j - 1)];
      const ShadowSpan& b = prev[static_cast<size_t>(j)];
      const ShadowSpan& c = prev[static_cast<size_t>(j + 1)];
      anchors[static_cast<size_t>(j)] =
          ShadowSpan{std::max({a.left, b.left, c.left}) + 1,
                     std::min({a.right, b.right, c.right}) - 1};
    }
  }
  auto anchor = [&](int row) -> const ShadowSpan& { return anchors[static_cast<size_t>(row + 1)]; };

  // Kernel: solid inside `centre`, falling linearly to the edge at K.
  const int k = std::max(s, p.sharpness);
  // With the defaults (sharpness 5, size 0): k = 5, centre = 0 and the kernel is 11x11. Alpha is
  // 150 at d = 0, 125 at d = 1 and 25 at d = 5, and 0 in the corners where d > 5. With size 8 the
  // kernel is solid inside d < 3.
  const int centre = std::max(0, s - p.sharpness);
  const int side = 2 * k + 1;
  const uint32_t solid = ShadowPremul(p.colour, p.darkness);
  std::vector<uint32_t> kernel(static_cast<size_t>(side) * side, 0);
  for (int ky = 0; ky < side; ++ky) {
    for (int kx = 0; kx < side; ++kx) {
      const double d = std::sqrt(double((kx - k) * (kx - k) + (ky - k) * (ky - k)));
      uint32_t v = 0;
      if (d < centre) {
        v = solid;
      } else if (d <= k) {
        // darkness x (1 - (d - centre) / (sharpness + 1)), in an order that
        // keeps whole results whole (150 x 1/6 is 25, not 24.999).
        const double a = p.darkness * ((p.sharpness + 1) - (d - centre)) / (p.sharpness + 1);
        v = ShadowPremul(p.colour, static_cast<int>(a + 1e-9));
      }
      kernel[static_cast<size_t>(ky) * side + kx] = v;
    }
  }
  auto at = [&](int x, int y) -> uint32_t& {
    return (*pixels)[static_cast<size_t>(y) * w2 + static_cast<size_t>(x)];
  };
  // Kernel cells falling outside the image are skipped, and each pixel keeps the larger of its
  // value and the kernel's.
  auto stamp = [&](int cx, int cy) {
    for (int ky = 0; ky < side; ++ky) {
      const int y = cy + ky - k;
      if (y < 0 || y >= h2) continue;
      for (int kx = 0; kx < side; ++kx) {
        const int x = cx + kx - k;
        if (x < 0 || x >= w2) continue;
        uint32_t& px = at(x, y);
        px = std::max(px, kernel[static_cast<size_t>(ky) * side + kx]);
      }
    }
  };

  // Soft edges: the kernel on every boundary pixel of the eroded shape.
  for (int r = k; r <= h2 - k - 1; ++r) {
    const ShadowSpan span = anchor(r);
    if (span.Empty()) continue;
    const ShadowSpan up = anchor(r - 1);
    const ShadowSpan down = anchor(r + 1);
    // A pixel is on the boundary where the rows above and below do not both cover it. Span [5,485)
    // between neighbours [6,484) stamps x = 5, 6 and 483, 484. A first or last row, whose
    // neighbour is empty [width, 0), is stamped along its whole length.
    const int leftEnd = std::min(std::max(up.left, down.left) + 1, span.right);
    for (int x = span.left; x < leftEnd; ++x) stamp(x, r);
    const int rightStart = std::max(leftEnd, std::min(up.right, down.right) - 1);
    for (int x = rightStart; x < span.right; ++x) stamp(x, r);
  }

  // Solid inside the eroded shape, cut out where the window lies.
  auto fill = [&](int y, int from, int to, uint32_t v) {
    from = std::max(from, 0);
    to = std::min(to, w2);
    for (int x = from; x < to; ++x) at(x, y) = v;
  };
  // With the defaults and a window 315 high, the rows filled are 0 to 309.
  const int rowBegin = std::min(k, std::max(0, s - p.yOffset));
  const int rowEnd = std::min(h2, std::max(h2 - k, std::min(height + s - p.yOffset, h2)));
  for (int r = rowBegin; r < rowEnd; ++r) {
    const ShadowSpan span = anchor(r);
    if (span.Empty()) continue;
    // The window sits at image position (s - xOffset, s - yOffset). With the defaults, image row
    // 10 is window row 15, and a full row [0, 490) clears image columns [0, 485) because mx0 = -5
    // is clamped to 0.
    const int pr = r + p.yOffset - s;
    if (pr < 0 || pr >= height || pr >= static_cast<int>(shape.size())) {
      // Rows that lie beyond the window's rows are solid across the whole eroded span.
      fill(r, span.left, span.right, solid);
      continue;
    }
    const ShadowSpan& win = shape[static_cast<size_t>(pr)];
    const int mx0 = win.left + s - p.xOffset;
    const int mx1 = win.right + s - p.xOffset;
    fill(r, span.left, std::min(mx0, span.right), solid);
    fill(r, std::max(0, mx0), std::min(mx1, w2), 0);
    fill(r, std::max(mx1, span.left), span.right, solid);
  }
}
