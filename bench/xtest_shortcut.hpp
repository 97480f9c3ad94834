#pragma once
// The desktop benches' shortcut: Ctrl+M sent through XTest, timed on the
// same clock as the application's traces and the test programs' key events.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdint>
#include <ctime>

namespace qv::bench {

inline int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Ctrl+M pressed and released as one stroke; the time of the M key's press.
inline int64_t press_shortcut(Display* dpy) {
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), m = XKeysymToKeycode(dpy, XK_m);
  XTestFakeKeyEvent(dpy, ctrl, True, 0);
  XSync(dpy, False);
  const int64_t at = now_ns();
  XTestFakeKeyEvent(dpy, m, True, 0);
  XTestFakeKeyEvent(dpy, m, False, 0);
  XTestFakeKeyEvent(dpy, ctrl, False, 0);
  XSync(dpy, False);
  return at;
}

}  // namespace qv::bench
