#pragma once
// What the desktop probes share: the display, the clock they report in and
// the capture shortcut as a person types it, sent through XTest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>

namespace kivo_bench {

// CLOCK_MONOTONIC in ms: the clock of the program's timing lines and of the
// benchmark scripts' time.monotonic().
inline double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The server of $DISPLAY, or null (and a line on stderr).
inline Display* open_display() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) std::fprintf(stderr, "cannot open display\n");
  return display;
}

// Ctrl+Shift+1, pressed and let go.
inline void send_shortcut(Display* display) {
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode one = XKeysymToKeycode(display, XK_1);
  for (KeyCode k : {control, shift, one}) XTestFakeKeyEvent(display, k, True, 0);
  for (KeyCode k : {one, shift, control}) XTestFakeKeyEvent(display, k, False, 0);
  XFlush(display);
}

}  // namespace kivo_bench
