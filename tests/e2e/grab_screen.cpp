// Writes the pixels of a rectangle of the screen of $DISPLAY to stdout as raw
// 8-bit RGB, row by row:  kivo-e2e-grab X Y WIDTH HEIGHT
// One X request for just the pixels asked for, so that the end-to-end drivers
// can look at the screen many times a second even on a busy machine.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

bool parse(const char* text, int& value) {
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  return error == std::errc{} && end == view.data() + view.size();
}

}  // namespace

int main(int argc, char** argv) {
  int box[4] = {};
  if (argc != 5 || !parse(argv[1], box[0]) || !parse(argv[2], box[1]) || !parse(argv[3], box[2]) ||
      !parse(argv[4], box[3])) {
    std::fprintf(stderr, "usage: kivo-e2e-grab X Y WIDTH HEIGHT\n");
    return 2;
  }
  const auto [x, y, width, height] = box;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const bool inside = x >= 0 && y >= 0 && width > 0 && height > 0 &&
                      x + width <= DisplayWidth(display, screen) &&
                      y + height <= DisplayHeight(display, screen);
  Visual* visual = DefaultVisual(display, screen);
  if (!inside || DefaultDepth(display, screen) != 24 || visual->red_mask != 0xff0000 ||
      visual->green_mask != 0xff00 || visual->blue_mask != 0xff) {
    std::fprintf(stderr, "%s\n",
                 inside ? "needs a 24-bit TrueColor screen" : "the rectangle is not on the screen");
    XCloseDisplay(display);
    return 1;
  }
  XImage* image =
      XGetImage(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "cannot read the screen\n");
    XCloseDisplay(display);
    return 1;
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) *
                                 static_cast<std::size_t>(height) * 3);
  unsigned char* out = rgb.data();
  const bool plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  for (int row = 0; row < height; ++row) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(image->data) +
                              static_cast<std::ptrdiff_t>(row) * image->bytes_per_line;
    for (int column = 0; column < width; ++column, out += 3) {
      if (plain) {  // blue, green, red, unused: the usual layout, read directly
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        in += 4;
        continue;
      }
      const unsigned long pixel = XGetPixel(image, column, row);
      out[0] = static_cast<unsigned char>(pixel >> 16);
      out[1] = static_cast<unsigned char>(pixel >> 8);
      out[2] = static_cast<unsigned char>(pixel);
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  const bool written = std::fwrite(rgb.data(), 1, rgb.size(), stdout) == rgb.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}
