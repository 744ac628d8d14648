/*
 * Closes a window the way a window manager does, using an X connection of its own.
 */
#include "app/panel/WindowManagerClose_test_helper.h"

#include <X11/Xlib.h>

bool SendWindowManagerClose(unsigned long window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  // Flushes the sent event to the server before the connection is closed.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}
