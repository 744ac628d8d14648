#include "platform/PlatScreenGrab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "PrivateXvfb_test_helper.h"
#include "platform/PlatDisplay.h"

// Xlib's macros (None, Bool, Status) last, after the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace {

TEST(BlendCursorArgb, BlendsPremultipliedPixelsAndCutsAtTheEdges) {
  // A 2 x 2 cursor: opaque red, transparent, half-transparent white, opaque
  // black; the high half of each unsigned long carries junk that is ignored.
  const unsigned long junk = sizeof(unsigned long) > 4 ? (0xDEADBEEFul << 16) << 16 : 0;
  const std::vector<unsigned long> cursor = {junk | 0xFFFF0000ul, junk | 0x00000000ul, junk | 0x80808080ul,
                                             junk | 0xFF000000ul};
  struct Row {
    const char* name;
    int left;
    int top;
    // expected (x, y, b, g, r) on a grey (100) 3 x 3 picture
    std::vector<std::vector<int>> changed;
  };
  const Row rows[] = {
      {"inside", 1, 1, {{1, 1, 0, 0, 255}, {1, 2, 178, 178, 178}, {2, 2, 0, 0, 0}}},
      {"cut at the top-left", -1, -1, {{0, 0, 0, 0, 0}}},
      {"cut at the bottom-right", 2, 2, {{2, 2, 0, 0, 255}}},
      {"wholly off", 3, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t stride = 3 * 4 + 4;
    std::vector<uint8_t> px(stride * 3, 100);
    plat::BlendCursorArgb(px.data(), stride, 3, 3, row.left, row.top, cursor.data(), 2, 2);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        int want[3] = {100, 100, 100};
        for (const auto& c : row.changed) {
          if (c[0] == x && c[1] == y) want[0] = c[2], want[1] = c[3], want[2] = c[4];
        }
        const uint8_t* p = &px[y * stride + x * 4];
        EXPECT_EQ(p[0], want[0]) << x << "," << y;
        EXPECT_EQ(p[1], want[1]) << x << "," << y;
        EXPECT_EQ(p[2], want[2]) << x << "," << y;
      }
    }
  }
}

// A connection to the test display with windows of known colours on it.
class ScreenGrabOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plat::X11DisplayAnswers(std::getenv("DISPLAY"))) GTEST_SKIP() << "no X display";
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy == nullptr) return;
    for (Window w : windows) XDestroyWindow(dpy, w);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
  // An override-redirect window (no window manager moves it) filled with
  // 0xRRGGBB, mapped and drawn before it returns.
  void Fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy, win);
    XClearWindow(dpy, win);
    XSync(dpy, False);
    windows.push_back(win);
  }
  Display* dpy = nullptr;
  std::vector<Window> windows;
};

const uint8_t* At(const plat::ScreenImage& img, int x, int y) {
  return img.data + static_cast<size_t>(y) * img.stride + static_cast<size_t>(x) * 4;
}

TEST_F(ScreenGrabOnDisplay, WindowsOfKnownColoursGiveTheirBgrBytesOnBothPaths) {
  Fill(0, 0, 200, 100, 0x102030);
  Fill(200, 0, 100, 100, 0xFF8000);
  Fill(0, 100, 300, 50, 0x00FF7F);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 600, 400);
  XSync(dpy, False);
  struct Row {
    const char* name;
    bool shm;
  };
  for (const Row& row : {Row{"shared memory", true}, Row{"plain copy", false}}) {
    SCOPED_TRACE(row.name);
    plat::CScreenGrab grab;
    ASSERT_TRUE(grab.Open(nullptr, row.shm));
    EXPECT_EQ(grab.UsesSharedMemory(), row.shm);
    EXPECT_EQ(grab.Width(), static_cast<uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy))));
    plat::ScreenImage img;
    ASSERT_TRUE(grab.Grab(false, &img));
    struct Probe {
      int x, y;
      uint8_t b, g, r;
    };
    const Probe probes[] = {{0, 0, 0x30, 0x20, 0x10},     {199, 99, 0x30, 0x20, 0x10}, {200, 0, 0x00, 0x80, 0xFF},
                            {299, 99, 0x00, 0x80, 0xFF},  {0, 100, 0x7F, 0xFF, 0x00},  {299, 149, 0x7F, 0xFF, 0x00}};
    for (const Probe& p : probes) {
      const uint8_t* px = At(img, p.x, p.y);
      EXPECT_EQ(px[0], p.b) << p.x << "," << p.y;
      EXPECT_EQ(px[1], p.g) << p.x << "," << p.y;
      EXPECT_EQ(px[2], p.r) << p.x << "," << p.y;
    }
  }
}

TEST_F(ScreenGrabOnDisplay, TheCursorIsDrawnAtThePointerMinusItsHotSpot) {
  Fill(0, 0, 400, 400, 0x336699);
  // A cross-hair cursor has a hot spot in its middle, so an image placed
  // with its corner on the pointer lands visibly off.
  Cursor cross = XCreateFontCursor(dpy, 34 /* XC_crosshair */);
  XDefineCursor(dpy, windows.back(), cross);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 150, 170);
  XSync(dpy, False);
  plat::CScreenGrab grab;
  ASSERT_TRUE(grab.Open());
  plat::ScreenImage img;
  ASSERT_TRUE(grab.Grab(true, &img));
  ASSERT_GT(img.cursorWidth, 0);
  EXPECT_LT(img.cursorLeft, 150);
  EXPECT_LT(img.cursorTop, 170);
  EXPECT_GT(img.cursorLeft + img.cursorWidth, 150);
  EXPECT_GT(img.cursorTop + img.cursorHeight, 170);
  // The cross-hair covers the pointer's own pixel row; every changed pixel
  // lies inside the reported cursor rectangle.
  int changedInside = 0, changedOutside = 0;
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 400; ++x) {
      const uint8_t* p = At(img, x, y);
      const bool changed = p[0] != 0x99 || p[1] != 0x66 || p[2] != 0x33;
      const bool inside = x >= img.cursorLeft && x < img.cursorLeft + img.cursorWidth && y >= img.cursorTop &&
                          y < img.cursorTop + img.cursorHeight;
      if (changed) ++(inside ? changedInside : changedOutside);
    }
  }
  EXPECT_GT(changedInside, 0);
  EXPECT_EQ(changedOutside, 0);
  // The cross-hair's lines meet at the pointer.
  const uint8_t* hot = At(img, 150, 170);
  EXPECT_FALSE(hot[0] == 0x99 && hot[1] == 0x66 && hot[2] == 0x33);
  XUndefineCursor(dpy, windows.back());
  XFreeCursor(dpy, cross);
}

// Changes the size of the screen of `dpy` as "xrandr -s" does: the output
// is switched off first, since its mode would not fit a smaller screen.
void SetScreenSize(Display* dpy, int w, int h) {
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  ASSERT_NE(res, nullptr);
  for (int i = 0; i < res->ncrtc; ++i)
    XRRSetCrtcConfig(dpy, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(res);
  XRRSetScreenSize(dpy, root, w, h, w * 254 / 960, h * 254 / 960);
  XSync(dpy, False);
}

// The screen of a server of the test's own changes size under an open grab.
// A shrink makes the image larger than the root window, which X answers
// with an error that ends the process unless the grab traps it; a grab that
// heard of the change from the server avoids the error altogether.
TEST(ScreenGrabAcrossResize, FollowsTheNewSizeWithoutEndingTheProcess) {
  PrivateXvfb server(1366, 768);
  if (!server.Started()) GTEST_SKIP() << "no Xvfb";
  Display* dpy = XOpenDisplay(server.Name().c_str());
  ASSERT_NE(dpy, nullptr);
  struct Size {
    int w, h;
  };
  struct Row {
    const char* name;
    bool shm;
    bool heard;  // the grab listens for the root window's changes
    std::vector<Size> sizes;
  };
  const std::vector<Size> upAndDown = {{800, 600}, {1000, 700}, {640, 480}, {1366, 768}};
  const std::vector<Size> down = {{800, 600}, {640, 480}};
  const Row rows[] = {
      {"shared memory, heard", true, true, upAndDown},
      {"plain copy, heard", false, true, upAndDown},
      {"shared memory, met by the copy", true, false, down},
      {"plain copy, met by the copy", false, false, down},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetScreenSize(dpy, 1366, 768);
    plat::CScreenGrab grab;
    ASSERT_TRUE(grab.Open(server.Name().c_str(), row.shm));
    if (!row.heard) grab.IgnoreScreenChangeEvents();
    plat::ScreenImage img;
    ASSERT_TRUE(grab.Grab(true, &img));
    for (const Size& size : row.sizes) {
      SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
      SetScreenSize(dpy, size.w, size.h);
      // A window of a known colour in the new screen's bottom-right corner.
      XSetWindowAttributes a{};
      a.override_redirect = True;
      a.background_pixel = 0x00C080;
      Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), size.w - 10, size.h - 10, 10, 10, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
      XMapRaised(dpy, win);
      XClearWindow(dpy, win);
      XSync(dpy, False);
      // Unheard, the copy that meets the change fails and drops its
      // picture; the next one has the new size.
      EXPECT_EQ(grab.Grab(true, &img), row.heard);
      if (!row.heard) {
        ASSERT_TRUE(grab.Grab(true, &img));
      }
      EXPECT_EQ(img.width, static_cast<uint32_t>(size.w));
      EXPECT_EQ(img.height, static_cast<uint32_t>(size.h));
      EXPECT_EQ(grab.Width(), img.width);
      EXPECT_EQ(grab.Height(), img.height);
      EXPECT_EQ(grab.UsesSharedMemory(), row.shm);
      const uint8_t* corner = At(img, size.w - 1, size.h - 1);
      EXPECT_EQ(corner[0], 0x80);
      EXPECT_EQ(corner[1], 0xC0);
      EXPECT_EQ(corner[2], 0x00);
      XDestroyWindow(dpy, win);
      XSync(dpy, False);
    }
  }
  XCloseDisplay(dpy);
}

}  // namespace
