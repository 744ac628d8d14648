#include "platform/PlatScreenGrab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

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
  int screen = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool allowShm = true;
  bool shm = false;
  bool fixes = false;
  // A grab failed with an X error: the size is asked again before the next.
  bool resync = false;
  XImage* image = nullptr;  // the shared image, or the last plain copy
  XShmSegmentInfo seg{};
  ScreenImage last;
};

namespace {

// Xlib reports a failed request to one process-wide handler whose default
// ends the process; a root window that shrank under the image, for one, is
// such an error. An ErrorTrap puts in a handler that records the errors of
// one display while it lives and passes those of other displays on to the
// handler it replaced. Traps are taken one at a time across the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : m_lock(s_lock) {
    s_display = dpy;
    s_error = 0;
    s_request = 0;
    s_previous = XSetErrorHandler(&ErrorTrap::Handler);
  }
  ~ErrorTrap() {
    XSetErrorHandler(s_previous);
    s_display = nullptr;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The first error of the display so far (0: none); `sync` first waits
  // for every request sent, for requests without a reply.
  int Error(bool sync) {
    if (sync) XSync(s_display, False);
    return s_error;
  }
  int Request() const { return s_request; }

 private:
  static int Handler(Display* dpy, XErrorEvent* ev) {
    if (dpy != s_display) return s_previous != nullptr ? s_previous(dpy, ev) : 0;
    if (s_error == 0) {
      s_error = ev->error_code;
      s_request = ev->request_code;
    }
    return 0;
  }

  static std::mutex s_lock;
  static Display* s_display;    // guarded by s_lock
  static int s_error;           // guarded by s_lock
  static int s_request;         // guarded by s_lock
  static XErrorHandler s_previous;  // guarded by s_lock
  std::lock_guard<std::mutex> m_lock;
};

std::mutex ErrorTrap::s_lock;
Display* ErrorTrap::s_display = nullptr;
int ErrorTrap::s_error = 0;
int ErrorTrap::s_request = 0;
XErrorHandler ErrorTrap::s_previous = nullptr;

bool IsBgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
         img->green_mask == 0x00FF00 && img->blue_mask == 0x0000FF;
}

void DestroyImage(CScreenGrab::Impl& m);

// The shared image of the current size; false (nothing kept) when the
// server or the system refuses it.
bool CreateSharedImage(CScreenGrab::Impl& m) {
  m.image = XShmCreateImage(m.dpy, DefaultVisual(m.dpy, m.screen), static_cast<unsigned>(DefaultDepth(m.dpy, m.screen)),
                            ZPixmap, nullptr, &m.seg, m.width, m.height);
  if (m.image == nullptr) return false;
  m.seg.shmaddr = reinterpret_cast<char*>(-1);
  m.seg.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(m.image->bytes_per_line) * m.image->height, IPC_CREAT | 0600);
  if (m.seg.shmid >= 0) {
    m.seg.shmaddr = m.image->data = static_cast<char*>(shmat(m.seg.shmid, nullptr, 0));
    m.seg.readOnly = False;
    if (m.seg.shmaddr != reinterpret_cast<char*>(-1)) {
      XSync(m.dpy, False);
      ErrorTrap trap(m.dpy);
      // The attach reports failure through the error handler only.
      const bool attached = XShmAttach(m.dpy, &m.seg) != 0;
      m.shm = attached && trap.Error(true) == 0;
    }
    // Marked for removal now: the segment goes away with the last process
    // that detaches, even after a crash.
    shmctl(m.seg.shmid, IPC_RMID, nullptr);
  }
  if (!m.shm) {
    if (m.seg.shmaddr != reinterpret_cast<char*>(-1) && m.seg.shmaddr != nullptr) shmdt(m.seg.shmaddr);
    m.seg.shmaddr = nullptr;
    m.image->data = nullptr;
    XDestroyImage(m.image);
    m.image = nullptr;
    return false;
  }
  return true;
}

void DestroyImage(CScreenGrab::Impl& m) {
  if (m.image == nullptr) return;
  if (m.shm) {
    XShmDetach(m.dpy, &m.seg);
    XSync(m.dpy, False);
    m.image->data = nullptr;
    XDestroyImage(m.image);
    shmdt(m.seg.shmaddr);
    m.seg = XShmSegmentInfo{};
  } else {
    XDestroyImage(m.image);
  }
  m.image = nullptr;
}

// Follows a change of the screen's size (RandR): the root window's
// ConfigureNotify, or an earlier grab's error, has the size asked again;
// a new size gets a new shared image. Returns false when the display
// cannot say its size.
bool FollowScreenSize(CScreenGrab::Impl& m) {
  unsigned w = 0, h = 0;
  {
    ErrorTrap trap(m.dpy);
    bool ask = m.resync;
    while (XPending(m.dpy) > 0) {
      XEvent ev;
      XNextEvent(m.dpy, &ev);
      if (ev.type == ConfigureNotify && ev.xconfigure.window == m.root) ask = true;
    }
    if (!ask) return true;
    Window rootOfRoot = 0;
    int x = 0, y = 0;
    unsigned border = 0, depth = 0;
    if (!XGetGeometry(m.dpy, m.root, &rootOfRoot, &x, &y, &w, &h, &border, &depth) || trap.Error(false) != 0) {
      std::fprintf(stderr, "screen grab: XGetGeometry of the root window failed\n");
      return false;
    }
  }
  m.resync = false;
  if (w == m.width && h == m.height) return true;
  const bool wasShm = m.shm;
  DestroyImage(m);
  m.shm = false;
  m.width = w;
  m.height = h;
  if (wasShm && !CreateSharedImage(m)) {
    std::fprintf(stderr, "screen grab: no shared image of %ux%u, copying without shared memory\n", w, h);
  }
  return true;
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
  m.screen = DefaultScreen(m.dpy);
  m.root = RootWindow(m.dpy, m.screen);
  m.width = static_cast<uint32_t>(DisplayWidth(m.dpy, m.screen));
  m.height = static_cast<uint32_t>(DisplayHeight(m.dpy, m.screen));
  m.allowShm = allowShm;
  // The root window's ConfigureNotify tells that the screen changed size.
  XSelectInput(m.dpy, m.root, StructureNotifyMask);
  int evBase = 0, errBase = 0;
  m.fixes = XFixesQueryExtension(m.dpy, &evBase, &errBase) != 0;
  if (allowShm && XShmQueryExtension(m.dpy)) CreateSharedImage(m);
  if (m.shm && !IsBgrx(m.image)) {
    std::fprintf(stderr, "screen grab: %d-bit pixels are not supported\n", m.image->bits_per_pixel);
    Close();
    return false;
  }
  return true;
}

void CScreenGrab::Close() {
  Impl& m = *m_impl;
  DestroyImage(m);
  if (m.dpy != nullptr) XCloseDisplay(m.dpy);
  m = Impl{};
}

void CScreenGrab::IgnoreScreenChangeEvents() {
  Impl& m = *m_impl;
  if (m.dpy == nullptr) return;
  XSelectInput(m.dpy, m.root, NoEventMask);
  XSync(m.dpy, True);
}

bool CScreenGrab::Grab(bool withCursor, ScreenImage* out) {
  Impl& m = *m_impl;
  if (m.dpy == nullptr) return false;
  if (!FollowScreenSize(m)) return false;
  ErrorTrap trap(m.dpy);
  if (m.shm) {
    if (!XShmGetImage(m.dpy, m.root, m.image, 0, 0, AllPlanes) || trap.Error(false) != 0) {
      // The screen shrank under the image (or went away): the next grab
      // asks its size again.
      std::fprintf(stderr, "XShmGetImage(%ux%u) failed: X error %d\n", m.width, m.height, trap.Error(false));
      m.resync = true;
      return false;
    }
  } else {
    if (m.image != nullptr) XDestroyImage(m.image);
    m.image = XGetImage(m.dpy, m.root, 0, 0, m.width, m.height, AllPlanes, ZPixmap);
    if (m.image == nullptr || trap.Error(false) != 0) {
      std::fprintf(stderr, "XGetImage(%ux%u) failed: X error %d\n", m.width, m.height, trap.Error(false));
      if (m.image != nullptr) XDestroyImage(m.image);
      m.image = nullptr;
      m.resync = true;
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
