#include "platform/gtk/x11_curtain.hpp"

#include <X11/extensions/Xrender.h>

#include <utility>

#include "platform/gtk/x11_error_trap.hpp"

namespace kivo::platform::gtk {
namespace {

// RENDER's colours are premultiplied 16-bit values.
XRenderColor premultiplied(Tint tint) {
  auto channel = [&](std::uint8_t c) {
    return static_cast<unsigned short>((std::uint32_t{c} * tint.alpha * 257 + 127) / 255);
  };
  return XRenderColor{channel(tint.red), channel(tint.green), channel(tint.blue),
                      static_cast<unsigned short>(std::uint32_t{tint.alpha} * 257)};
}

}  // namespace

XPixmapHandle& XPixmapHandle::operator=(XPixmapHandle&& other) noexcept {
  if (this != &other) {
    reset();
    display_ = std::exchange(other.display_, nullptr);
    pixmap_ = std::exchange(other.pixmap_, 0);
  }
  return *this;
}

void XPixmapHandle::reset() {
  if (pixmap_ && display_) XFreePixmap(display_, pixmap_);
  pixmap_ = 0;
}

Pixmap XCurtain::raise(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                       Tint tint) {
  lower();
  int event_base = 0;
  int error_base = 0;
  if (!XRenderQueryExtension(display_, &event_base, &error_base)) return 0;
  const int screen = DefaultScreen(display_);
  const ::Window root = RootWindow(display_, screen);
  Visual* visual = DefaultVisual(display_, screen);
  const auto depth = static_cast<unsigned>(DefaultDepth(display_, screen));
  XRenderPictFormat* format = XRenderFindVisualFormat(display_, visual);
  if (!format) return 0;

  XErrorTrap trap(display_);
  XPixmapHandle copy(display_, XCreatePixmap(display_, root, width, height, depth));
  XGCValues values{};
  // The root's own contents are only the desktop background; the windows on
  // it are what the user sees.
  values.subwindow_mode = IncludeInferiors;
  values.graphics_exposures = False;
  GC gc = XCreateGC(display_, root, GCSubwindowMode | GCGraphicsExposures, &values);
  XCopyArea(display_, root, copy.get(), gc, x, y, width, height, 0, 0);
  XFreeGC(display_, gc);

  // Mapped, the window first shows its background: the very picture that
  // is on the screen already, so nothing changes yet. The tint then goes
  // over it on the screen itself. Should a part of the curtain be uncovered
  // later (a pop-up over it closing), the server repaints that part from
  // the background: frozen, only not dimmed.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = copy.get();
  attributes.border_pixel = 0;
  attributes.backing_store = NotUseful;
  window_ = XCreateWindow(
      display_, root, x, y, width, height, 0, static_cast<int>(depth), InputOutput, visual,
      CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWBackingStore, &attributes);
  XMapRaised(display_, window_);
  const Picture on_screen = XRenderCreatePicture(display_, window_, format, 0, nullptr);
  const XRenderColor colour = premultiplied(tint);
  XRenderFillRectangle(display_, PictOpOver, on_screen, &colour, 0, 0, width, height);
  XRenderFreePicture(display_, on_screen);
  picture_ = std::move(copy);
  tint_ = tint;
  if (trap.check()) {
    lower();
    return 0;
  }
  return picture_.get();
}

void XCurtain::lower() {
  if (!window_) return;
  XErrorTrap trap(display_);
  XDestroyWindow(display_, window_);
  window_ = 0;
  picture_.reset();
  XFlush(display_);
}

}  // namespace kivo::platform::gtk
