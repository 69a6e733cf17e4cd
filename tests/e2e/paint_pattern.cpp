// Paints the test pattern on the root window of $DISPLAY and exits; the
// picture stays as the root background. Every pixel of a screen up to
// 4096 x 4096 differs from every other, so a copied region can only match
// the exact place it came from:
//   red = x mod 256, green = y mod 256, blue = (x / 256) * 16 + y / 256 (mod 256).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const ::Window root = RootWindow(display, screen);
  const unsigned width = static_cast<unsigned>(DisplayWidth(display, screen));
  const unsigned height = static_cast<unsigned>(DisplayHeight(display, screen));
  Visual* visual = DefaultVisual(display, screen);
  if (DefaultDepth(display, screen) != 24 || visual->red_mask != 0xff0000) {
    std::fprintf(stderr, "needs a 24-bit TrueColor screen\n");
    return 1;
  }
  // Owned by the XImage from here on (XDestroyImage frees it).
  auto* data = static_cast<char*>(std::malloc(std::size_t{width} * height * 4));
  auto* pixels = reinterpret_cast<std::uint32_t*>(data);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const std::uint32_t r = x & 0xff;
      const std::uint32_t g = y & 0xff;
      const std::uint32_t b = (((x >> 8) << 4) | (y >> 8)) & 0xff;
      pixels[std::size_t{y} * width + x] = (r << 16) | (g << 8) | b;
    }
  }
  XImage* image = XCreateImage(display, visual, 24, ZPixmap, 0, data, width, height, 32, 0);
  const Pixmap pixmap = XCreatePixmap(display, root, width, height, 24);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XClearWindow(display, root);
  XFreeGC(display, gc);
  XDestroyImage(image);
  // The pixmap outlives this client (the server runs with -noreset).
  XSetCloseDownMode(display, RetainPermanent);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
