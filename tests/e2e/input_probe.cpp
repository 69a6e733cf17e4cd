// Says whether another client holds the pointer or the keyboard of $DISPLAY,
// as a program that wants them would find out: it grabs both and lets go at
// once.  kivo-e2e-input-probe  prints  "pointer=<free|held> keyboard=<free|held>"
// (held: AlreadyGrabbed, or the grab failed otherwise).
#include <X11/Xlib.h>

#include <cstdio>

namespace {

const char* word(int status) { return status == GrabSuccess ? "free" : "held"; }

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const ::Window root = DefaultRootWindow(display);
  const int pointer = XGrabPointer(display, root, False, ButtonPressMask, GrabModeAsync,
                                   GrabModeAsync, None, None, CurrentTime);
  if (pointer == GrabSuccess) XUngrabPointer(display, CurrentTime);
  const int keyboard =
      XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (keyboard == GrabSuccess) XUngrabKeyboard(display, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  std::printf("pointer=%s keyboard=%s\n", word(pointer), word(keyboard));
  return 0;
}
