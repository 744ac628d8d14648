// The geometry of the region mark and of the desktop pictures: timer
// periods, 8-aligned picture sizes, the mark's handles, hit testing, the
// drag rules and the clamp of the region of interest. Plain functions,
// reachable without a display; the capture and the mark window are thin
// around them.
#pragma once

#include <cstddef>
#include <cstdint>

// A rectangle in screen pixels; [left, right) x [top, bottom).
struct MarkRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

inline bool operator==(const MarkRect& a, const MarkRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

constexpr int kCaptureTimerId = 4;
constexpr int kMarkMinSizePx = 150;   // the region is never resized below this
constexpr int kMarkCellPx = 4;        // corner cells and bar thickness
constexpr int kMarkSquarePx = 20;     // the inner move squares
constexpr int kMarkBarPx = 80;        // length of the mid-edge bars
constexpr int kMarkAlpha = 125;       // the mark window's layered alpha
constexpr int kMarkHandleCount = 12;

// Period of the capture timer: 1000 / fps ms. A rate below 1 runs at 1
// picture per second instead of dividing by zero.
int Capture_TimerPeriodMs(int fps);

// `v` raised to the next multiple of 8.
uint32_t Capture_Align8(uint32_t v);

// Clamps the region to the width8 x height8 picture on all four edges.
// Returns false, leaving `roi` clamped, when nothing of it is left.
bool Capture_ClampRoi(MarkRect* roi, uint32_t width8, uint32_t height8);

// Packs a width x height picture of 32-bit pixels (bytes blue, green, red,
// unused; `srcStride` bytes a row) into width8 x height8 BGR24, rows
// top-down without gaps. Columns and rows beyond the source are black; the
// picture is never stretched. `dst` holds width8 x height8 x 3 bytes.
void Capture_PackBgr24(const uint8_t* src, size_t srcStride, uint32_t width, uint32_t height,
                       uint8_t* dst, uint32_t width8, uint32_t height8);

// The region a new mark window starts with: the middle half of the screen.
MarkRect Mark_CentreRect(int screenW, int screenH);

// The twelve handles of region `r`, in this order: corner cells top-left,
// top-right, bottom-left, bottom-right; inner squares in the same order;
// mid-edge bars left, top, right, bottom.
void Mark_Handles(const MarkRect& r, MarkRect handles[kMarkHandleCount]);

// Drag modes: 0 none; 1..4 corners top-left, top-right, bottom-left,
// bottom-right; 5..8 edges left, top, right, bottom; 9..12 moves by the
// squares top-left, top-right, bottom-left, bottom-right.
enum MarkCursor { kMarkCursorArrow, kMarkCursorSizeNwse, kMarkCursorSizeNesw, kMarkCursorSizeWe,
                  kMarkCursorSizeNs, kMarkCursorSizeAll };

// The drag mode of a press at (x, y) on the handles (0 outside all of
// them). Overlapping handles are tried corners first (top-left,
// bottom-right, top-right, bottom-left), then bars (left, right, top,
// bottom), then squares.
int Mark_HitTest(const MarkRect handles[kMarkHandleCount], int x, int y);

// The cursor shown for a drag mode.
MarkCursor Mark_CursorOf(int mode);

// Applies drag `mode` with the mouse at (x, y) to `roi` on a screenW x
// screenH screen. Resizing moves each dragged edge only while the region
// stays kMarkMinSizePx wide and high; moving keeps the size and the region
// on the screen. Returns true when the region changed.
bool Mark_MoveEdge(MarkRect* roi, int mode, int x, int y, int screenW, int screenH);

// The visible frame of the mark around region `r`: at each corner an L of
// two bars kMarkBarPx long and kMarkCellPx thick (the vertical bar starts 3
// below the corner and, at the bottom corners, ends 3 above it), then the
// four inner squares and the four mid-edge bars. 16 rectangles.
constexpr int kMarkFrameRectCount = 16;
void Mark_FrameRects(const MarkRect& r, MarkRect rects[kMarkFrameRectCount]);
