// Closes a window from outside, the way a window manager does when the user
// clicks its close button: a WM_PROTOCOLS client message that carries
// WM_DELETE_WINDOW, sent over a connection of its own to the display named in
// DISPLAY. The toolkit turns it into a close event from the system.
#pragma once

// `window` is the X id of a top-level window (QWidget::winId). False when the
// display cannot be opened.
bool SendWindowManagerClose(unsigned long window);
