// GoogleTest before Xlib: Xlib's macros (None, Bool) clash with its names.
// clang-format off
#include <gtest/gtest.h>
#include "x_fixtures.hpp"
// clang-format on

namespace kivo::testing_support {

// Can be called repeatedly: the monitors stay on the server, so a later call finds them and
// changes nothing.
void define_two_monitors() {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const ::Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* existing = XRRGetMonitors(display, root, False, &count);
  bool have = false;
  // LEFT is the one defined without an output, so a monitor with none means an earlier call has
  // done the work.
  for (int i = 0; i < count; ++i) have = have || existing[i].noutput == 0;
  XRRFreeMonitors(existing);
  if (!have) {
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->noutput, 1);
    const RROutput output = resources->outputs[0];
    // The server has one output to give and RIGHT takes it, so LEFT is allocated with none.
    XRRMonitorInfo* left = XRRAllocateMonitor(display, 0);
    left->name = XInternAtom(display, "LEFT", False);
    left->primary = True;
    left->width = 1920;
    left->height = 1080;
    left->mwidth = 508;
    left->mheight = 286;
    XRRSetMonitor(display, root, left);
    // The output's own monitor (the whole screen) gives way to one that
    // claims the output.
    XRRMonitorInfo* right = XRRAllocateMonitor(display, 1);
    right->name = XInternAtom(display, "RIGHT", False);
    right->x = 1920;
    right->width = 1920;
    right->height = 1080;
    right->mwidth = 508;
    right->mheight = 286;
    right->outputs[0] = output;
    XRRSetMonitor(display, root, right);
    XFree(left);
    XFree(right);
    XRRFreeScreenResources(resources);
  }
  // Waits until the server has handled the requests, so the monitors exist when the caller queries
  // them over another connection.
  XSync(display, False);
  XCloseDisplay(display);
}

// The server paints the background pixel itself, so no expose events need handling. If the display
// cannot be opened, display_ stays null and the destructor does nothing.
ColourBlock::ColourBlock(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = rgb;  // TrueColor 24-bit: 0xRRGGBB
  window_ =
      XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display_, window_);
  // Ensures that the window is mapped before the constructor returns, so a client on another
  // connection can already see it.
  XSync(display_, False);
}

ColourBlock::~ColourBlock() {
  if (!display_) return;
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

}  // namespace kivo::testing_support
