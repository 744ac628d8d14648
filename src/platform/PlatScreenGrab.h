// Copies of the X screen with the mouse cursor drawn in: the root window
// through a shared-memory image (MIT-SHM), or a plain XGetImage when shared
// memory is unavailable (a remote display, a server without the extension),
// and the cursor image from XFixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

// A grabbed picture: 32-bit pixels, bytes blue, green, red, unused; `stride`
// bytes a row, rows top-down. Valid until the next Grab or Close.
struct ScreenImage {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  // Where the cursor was drawn (its image's top-left corner, the pointer
  // minus the hot spot) and its size; 0 x 0 when none was drawn.
  int cursorLeft = 0;
  int cursorTop = 0;
  int cursorWidth = 0;
  int cursorHeight = 0;
};

// Blends an ARGB cursor image (premultiplied alpha, as XFixes gives it: one
// pixel in the low 32 bits of each `unsigned long`) into a picture of 32-bit
// pixels with its top-left corner at (left, top); parts off the picture are
// cut.
void BlendCursorArgb(uint8_t* pixels, size_t stride, int width, int height, int left, int top,
                     const unsigned long* cursor, int cursorWidth, int cursorHeight);

class CScreenGrab {
 public:
  CScreenGrab();
  ~CScreenGrab();
  CScreenGrab(const CScreenGrab&) = delete;
  CScreenGrab& operator=(const CScreenGrab&) = delete;

  // Connects to `display` (null: $DISPLAY) and prepares the copy of its
  // default screen. `allowShm` false takes the plain path. Returns false,
  // with a log line, when no display answers or its pixels are not 32-bit
  // little-endian true colour.
  bool Open(const char* display = nullptr, bool allowShm = true);
  void Close();
  bool IsOpen() const;
  bool UsesSharedMemory() const;
  uint32_t Width() const;
  uint32_t Height() const;

  // Copies the whole screen, with the cursor drawn in when `withCursor`.
  // Follows a change of the screen's size: the grab that meets it may fail
  // (false, with a line); the next one has the new size. An X error during
  // a grab never ends the process.
  bool Grab(bool withCursor, ScreenImage* out);

  // Stops listening for the root window's changes of size, so that a
  // change is met by the copy itself, as one that comes between the check
  // and the copy is (for tests).
  void IgnoreScreenChangeEvents();

  // The connection and the image; defined in the source.
  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace plat
