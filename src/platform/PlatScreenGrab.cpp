#include "platform/PlatScreenGrab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>

namespace plat {

void BlendCursorArgb(uint8_t* pixels, size_t stride, int width, int height, int left, int top,
                     const unsigned long* cursor, int cursorWidth, int cursorHeight) {
  const int x0 = std::max(0, -left), y0 = std::max(0, -top);
  const int x1 = std::min(cursorWidth, width - left), y1 = std::min(cursorHeight, height - top);
  for (int cy = y0; cy < y1; ++cy) {
    const unsigned long* s = cursor + static_cast<size_t>(cy) * cursorWidth;
    uint8_t* d = pixels + static_cast<size_t>(top + cy) * stride + static_cast<size_t>(left) * 4;
    for (int cx = x0; cx < x1; ++cx) {
      // XFixes keeps each 32-bit pixel in an unsigned long (64 bits here).
      const uint32_t argb = static_cast<uint32_t>(s[cx]);
      const uint32_t a = argb >> 24;
      if (a == 0) continue;
      uint8_t* p = d + cx * 4;
      const uint32_t keep = 255 - a;
      p[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (argb & 0xFF) + (p[0] * keep + 127) / 255));
      p[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 8) & 0xFF) + (p[1] * keep + 127) / 255));
      p[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((argb >> 16) & 0xFF) + (p[2] * keep + 127) / 255));
    }
  }
}

struct CScreenGrab::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool shm = false;
  bool fixes = false;
  XImage* image = nullptr;  // the shared image, or the last plain copy
  XShmSegmentInfo seg{};
  ScreenImage last;
};

namespace {

// The shared-memory attach reports failure through the error handler only.
bool g_attachFailed = false;
int AttachErrorHandler(Display*, XErrorEvent*) {
  g_attachFailed = true;
  return 0;
}

bool IsBgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
         img->green_mask == 0x00FF00 && img->blue_mask == 0x0000FF;
}

}  // namespace

CScreenGrab::CScreenGrab() : m_impl(new Impl) {}
CScreenGrab::~CScreenGrab() { Close(); }

bool CScreenGrab::IsOpen() const { return m_impl->dpy != nullptr; }
bool CScreenGrab::UsesSharedMemory() const { return m_impl->shm; }
uint32_t CScreenGrab::Width() const { return m_impl->width; }
uint32_t CScreenGrab::Height() const { return m_impl->height; }

bool CScreenGrab::Open(const char* display, bool allowShm) {
  Close();
  Impl& m = *m_impl;
  m.dpy = XOpenDisplay(display);
  if (m.dpy == nullptr) {
    std::fprintf(stderr, "XOpenDisplay(%s) failed\n", display ? display : "$DISPLAY");
    return false;
  }
  const int screen = DefaultScreen(m.dpy);
  m.root = RootWindow(m.dpy, screen);
  m.width = static_cast<uint32_t>(DisplayWidth(m.dpy, screen));
  m.height = static_cast<uint32_t>(DisplayHeight(m.dpy, screen));
  int evBase = 0, errBase = 0;
  m.fixes = XFixesQueryExtension(m.dpy, &evBase, &errBase) != 0;

  if (allowShm && XShmQueryExtension(m.dpy)) {
    m.image = XShmCreateImage(m.dpy, DefaultVisual(m.dpy, screen), static_cast<unsigned>(DefaultDepth(m.dpy, screen)),
                              ZPixmap, nullptr, &m.seg, m.width, m.height);
    if (m.image != nullptr) {
      m.seg.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m.image->bytes_per_line) * m.image->height,
                           IPC_CREAT | 0600);
      if (m.seg.shmid >= 0) {
        m.seg.shmaddr = m.image->data = static_cast<char*>(shmat(m.seg.shmid, nullptr, 0));
        m.seg.readOnly = False;
        XSync(m.dpy, False);
        g_attachFailed = false;
        XErrorHandler old = XSetErrorHandler(AttachErrorHandler);
        const bool attached = XShmAttach(m.dpy, &m.seg) != 0;
        XSync(m.dpy, False);
        XSetErrorHandler(old);
        // Marked for removal now: the segment goes away with the last
        // process that detaches, even after a crash.
        shmctl(m.seg.shmid, IPC_RMID, nullptr);
        if (attached && !g_attachFailed && m.seg.shmaddr != reinterpret_cast<char*>(-1)) {
          m.shm = true;
        } else {
          if (m.seg.shmaddr != reinterpret_cast<char*>(-1)) shmdt(m.seg.shmaddr);
          m.seg.shmaddr = nullptr;
        }
      }
      if (!m.shm) {
        m.image->data = nullptr;
        XDestroyImage(m.image);
        m.image = nullptr;
      }
    }
  }
  if (m.shm && !IsBgrx(m.image)) {
    std::fprintf(stderr, "screen grab: %d-bit pixels are not supported\n", m.image->bits_per_pixel);
    Close();
    return false;
  }
  return true;
}

void CScreenGrab::Close() {
  Impl& m = *m_impl;
  if (m.image != nullptr) {
    if (m.shm) {
      XShmDetach(m.dpy, &m.seg);
      XSync(m.dpy, False);
      m.image->data = nullptr;
      XDestroyImage(m.image);
      shmdt(m.seg.shmaddr);
    } else {
      XDestroyImage(m.image);
    }
    m.image = nullptr;
  }
  if (m.dpy != nullptr) XCloseDisplay(m.dpy);
  m = Impl{};
}

bool CScreenGrab::Grab(bool withCursor, ScreenImage* out) {
  Impl& m = *m_impl;
  if (m.dpy == nullptr) return false;
  if (m.shm) {
    if (!XShmGetImage(m.dpy, m.root, m.image, 0, 0, AllPlanes)) {
      std::fprintf(stderr, "XShmGetImage failed\n");
      return false;
    }
  } else {
    if (m.image != nullptr) XDestroyImage(m.image);
    m.image = XGetImage(m.dpy, m.root, 0, 0, m.width, m.height, AllPlanes, ZPixmap);
    if (m.image == nullptr) {
      std::fprintf(stderr, "XGetImage(%ux%u) failed\n", m.width, m.height);
      return false;
    }
    if (!IsBgrx(m.image)) {
      std::fprintf(stderr, "screen grab: %d-bit pixels are not supported\n", m.image->bits_per_pixel);
      return false;
    }
  }
  ScreenImage img;
  img.data = reinterpret_cast<const uint8_t*>(m.image->data);
  img.width = m.width;
  img.height = m.height;
  img.stride = static_cast<size_t>(m.image->bytes_per_line);
  if (withCursor && m.fixes) {
    XFixesCursorImage* cur = XFixesGetCursorImage(m.dpy);
    if (cur != nullptr) {
      // The hot spot is the point that sits on the pointer.
      img.cursorLeft = cur->x - cur->xhot;
      img.cursorTop = cur->y - cur->yhot;
      img.cursorWidth = cur->width;
      img.cursorHeight = cur->height;
      BlendCursorArgb(reinterpret_cast<uint8_t*>(m.image->data), img.stride, static_cast<int>(m.width),
                      static_cast<int>(m.height), img.cursorLeft, img.cursorTop, cur->pixels, cur->width,
                      cur->height);
      XFree(cur);
    }
  }
  m.last = img;
  *out = img;
  return true;
}

}  // namespace plat
