#include "platform/x11/x11_curtain.hpp"

#include <X11/extensions/Xrender.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/gtk/curtain_drawing.hpp"
#include "platform/x11/x11_error_trap.hpp"

namespace kivo::platform::x11 {

using gtk::add_selection_marks;
using gtk::box_of;
using gtk::lay_out_label;
using gtk::new_label_context;
using gtk::paint_selection;
using gtk::paint_tint;
using gtk::SelectionLabel;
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
  width_ = width;
  height_ = height;
  drawn_.reset();
  if (trap.check()) {
    lower();
    return 0;
  }
  return picture_.get();
}

void XCurtain::repaint() {
  if (!window_ || !picture_) return;
  XErrorTrap trap(display_);
  const int screen = DefaultScreen(display_);
  GC gc = XCreateGC(display_, window_, 0, nullptr);
  XCopyArea(display_, picture_.get(), window_, gc, 0, 0, width_, height_, 0, 0);
  XFreeGC(display_, gc);
  if (XRenderPictFormat* format =
          XRenderFindVisualFormat(display_, DefaultVisual(display_, screen))) {
    const Picture on_screen = XRenderCreatePicture(display_, window_, format, 0, nullptr);
    const XRenderColor colour = premultiplied(tint_);
    XRenderFillRectangle(display_, PictOpOver, on_screen, &colour, 0, 0, width_, height_);
    XRenderFreePicture(display_, on_screen);
  }
  // The plain tinted picture is on the window now; the selection goes over it.
  if (const auto selection = std::exchange(drawn_, std::nullopt)) draw_selection(selection);
  XFlush(display_);
  (void)trap.check();
}

void XCurtain::release_surfaces() {
  if (window_surface_) cairo_surface_destroy(window_surface_);
  if (picture_surface_) cairo_surface_destroy(picture_surface_);
  window_surface_ = nullptr;
  picture_surface_ = nullptr;
  drawn_.reset();
}

void XCurtain::draw_selection(const std::optional<CurtainSelection>& selection) {
  if (!window_ || !picture_ || drawn_ == selection) return;
  XErrorTrap trap(display_);
  const int screen = DefaultScreen(display_);
  Visual* visual = DefaultVisual(display_, screen);
  const int w = static_cast<int>(width_);
  const int h = static_cast<int>(height_);
  if (!window_surface_)
    window_surface_ = cairo_xlib_surface_create(display_, window_, visual, w, h);
  if (!picture_surface_) {
    picture_surface_ = cairo_xlib_surface_create(display_, picture_.get(), visual, w, h);
  }

  PangoContext* context = new_label_context();
  SelectionLabel old_label;
  SelectionLabel new_label;
  // What changes: the part of either box the other one does not cover, and
  // both boxes' frames and labels.
  cairo_region_t* damage = cairo_region_create();
  if (drawn_) {
    lay_out_label(old_label, context, *drawn_);
    const cairo_rectangle_int_t box = box_of(*drawn_);
    cairo_region_union_rectangle(damage, &box);
  }
  if (selection) {
    lay_out_label(new_label, context, *selection);
    const cairo_rectangle_int_t box = box_of(*selection);
    // The area both boxes cover is undimmed already and stays so.
    cairo_region_xor_rectangle(damage, &box);
  }
  if (drawn_) add_selection_marks(damage, *drawn_, old_label);
  if (selection) add_selection_marks(damage, *selection, new_label);
  const cairo_rectangle_int_t whole{0, 0, w, h};
  cairo_region_intersect_rectangle(damage, &whole);

  cairo_t* on_screen = cairo_create(window_surface_);
  const int pieces = cairo_region_num_rectangles(damage);
  for (int i = 0; i < pieces; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(damage, i, &r);
    // Composed off the screen, then copied in one step.
    cairo_surface_t* piece =
        cairo_surface_create_similar(window_surface_, CAIRO_CONTENT_COLOR, r.width, r.height);
    cairo_t* cr = cairo_create(piece);
    cairo_translate(cr, -r.x, -r.y);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, picture_surface_, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (selection) {
      paint_selection(cr, r, *selection, new_label, tint_);
    } else {
      paint_tint(cr, r, tint_);
    }
    cairo_destroy(cr);
    cairo_set_source_surface(on_screen, piece, r.x, r.y);
    cairo_rectangle(on_screen, r.x, r.y, r.width, r.height);
    cairo_fill(on_screen);
    cairo_surface_destroy(piece);
  }
  cairo_destroy(on_screen);
  cairo_region_destroy(damage);
  g_object_unref(context);
  cairo_surface_flush(window_surface_);
  XFlush(display_);
  drawn_ = selection;
  (void)trap.check();
}

void XCurtain::lower() {
  if (!window_) return;
  release_surfaces();
  XErrorTrap trap(display_);
  XDestroyWindow(display_, window_);
  window_ = 0;
  picture_.reset();
  XFlush(display_);
}

}  // namespace kivo::platform::x11
