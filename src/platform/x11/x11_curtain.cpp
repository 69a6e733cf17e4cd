#include "platform/x11/x11_curtain.hpp"

#include <X11/extensions/Xrender.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/x11/x11_error_trap.hpp"

namespace kivo::platform::x11 {
namespace {

// RENDER's colours are premultiplied 16-bit values.
XRenderColor premultiplied(Tint tint) {
  auto channel = [&](std::uint8_t c) {
    return static_cast<unsigned short>((std::uint32_t{c} * tint.alpha * 257 + 127) / 255);
  };
  return XRenderColor{channel(tint.red), channel(tint.green), channel(tint.blue),
                      static_cast<unsigned short>(std::uint32_t{tint.alpha} * 257)};
}

// The overlay page's styles of the selection, in CSS pixels: the accent
// frame inside the box, a faint light ring outside it, and the size label
// above its top-left corner.
constexpr double kFrameWidth = 2;
constexpr double kRingWidth = 1;
constexpr double kAccent[] = {0x20 / 255.0, 0xa5 / 255.0, 0x6b / 255.0, 1.0};
constexpr double kRing[] = {1.0, 1.0, 1.0, 0x5c / 255.0};
constexpr double kLabelBackground[] = {0x18 / 255.0, 0x1e / 255.0, 0x1a / 255.0, 0xd6 / 255.0};
constexpr double kLabelFontSize = 11;
constexpr double kLabelLineHeight = 17;
constexpr double kLabelPaddingX = 7;
constexpr double kLabelPaddingY = 4;
constexpr double kLabelRadius = 6;
constexpr double kLabelTop = -26;  // 28 above the box's padding edge, inside its 2px border
constexpr const char* kLabelFonts =
    "Noto Sans CJK SC, Noto Sans SC, Source Han Sans SC, WenQuanYi Micro Hei, sans-serif";

cairo_rectangle_int_t box_of(const CurtainSelection& s) {
  return {s.x, s.y, static_cast<int>(s.width), static_cast<int>(s.height)};
}

cairo_rectangle_int_t grown(cairo_rectangle_int_t r, int by) {
  return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

int css(double pixels, double scale) { return static_cast<int>(std::lround(pixels * scale)); }

// The label's text laid out at the selection's scale.
struct Label {
  PangoLayout* layout = nullptr;
  cairo_rectangle_int_t box{};
  double text_x = 0;
  double text_y = 0;
  Label() = default;
  Label(const Label&) = delete;
  Label& operator=(const Label&) = delete;
  ~Label() {
    if (layout) g_object_unref(layout);
  }
};

void lay_out(Label& label, PangoContext* context, const CurtainSelection& s) {
  label.layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string(kLabelFonts);
  pango_font_description_set_absolute_size(font, kLabelFontSize * s.scale * PANGO_SCALE);
  pango_layout_set_font_description(label.layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(label.layout, s.label.c_str(), -1);
  int text_w = 0;
  int text_h = 0;
  pango_layout_get_pixel_size(label.layout, &text_w, &text_h);
  const int pad_x = css(kLabelPaddingX, s.scale);
  const int pad_y = css(kLabelPaddingY, s.scale);
  const int line = css(kLabelLineHeight, s.scale);
  label.box = {s.x, s.y + css(kLabelTop, s.scale), text_w + 2 * pad_x, line + 2 * pad_y};
  label.text_x = label.box.x + pad_x;
  label.text_y = label.box.y + pad_y + (line - text_h) / 2.0;
}

void rounded_rectangle(cairo_t* cr, const cairo_rectangle_int_t& r, double radius) {
  const double x = r.x;
  const double y = r.y;
  const double w = r.width;
  const double h = r.height;
  radius = std::min({radius, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Fills `outer` except `inner` (a frame), in the colour.
void fill_frame(cairo_t* cr, const cairo_rectangle_int_t& outer, const cairo_rectangle_int_t& inner,
                const double (&colour)[4]) {
  cairo_save(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, outer.x, outer.y, outer.width, outer.height);
  if (inner.width > 0 && inner.height > 0) {
    cairo_rectangle(cr, inner.x, inner.y, inner.width, inner.height);
  }
  cairo_set_source_rgba(cr, colour[0], colour[1], colour[2], colour[3]);
  cairo_fill(cr);
  cairo_restore(cr);
}

// The screen area a drawn selection covers beyond the plain tinted picture.
void add_marks(cairo_region_t* region, const CurtainSelection& s, const Label& label) {
  const cairo_rectangle_int_t box = box_of(s);
  const int frame = std::max(1, css(kFrameWidth, s.scale));
  const int ring = std::max(1, css(kRingWidth, s.scale));
  const cairo_rectangle_int_t outer = grown(box, ring);
  cairo_region_t* marks = cairo_region_create_rectangle(&outer);
  const cairo_rectangle_int_t inner = grown(box, -frame);
  if (inner.width > 0 && inner.height > 0) cairo_region_subtract_rectangle(marks, &inner);
  cairo_region_union_rectangle(marks, &label.box);
  cairo_region_union(region, marks);
  cairo_region_destroy(marks);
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

  PangoFontMap* fonts = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(fonts);
  pango_cairo_context_set_resolution(context, 96);
  Label old_label;
  Label new_label;
  // What changes: the part of either box the other one does not cover, and
  // both boxes' frames and labels.
  cairo_region_t* damage = cairo_region_create();
  if (drawn_) {
    lay_out(old_label, context, *drawn_);
    const cairo_rectangle_int_t box = box_of(*drawn_);
    cairo_region_union_rectangle(damage, &box);
  }
  if (selection) {
    lay_out(new_label, context, *selection);
    const cairo_rectangle_int_t box = box_of(*selection);
    // The area both boxes cover is undimmed already and stays so.
    cairo_region_xor_rectangle(damage, &box);
  }
  if (drawn_) add_marks(damage, *drawn_, old_label);
  if (selection) add_marks(damage, *selection, new_label);
  const cairo_rectangle_int_t whole{0, 0, w, h};
  cairo_region_intersect_rectangle(damage, &whole);

  const double tint[] = {tint_.red / 255.0, tint_.green / 255.0, tint_.blue / 255.0,
                         tint_.alpha / 255.0};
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
    const cairo_rectangle_int_t area = r;
    if (selection) {
      const cairo_rectangle_int_t box = box_of(*selection);
      fill_frame(cr, area, box, tint);
      const int frame = std::max(1, css(kFrameWidth, selection->scale));
      const int ring = std::max(1, css(kRingWidth, selection->scale));
      fill_frame(cr, grown(box, ring), box, kRing);
      fill_frame(cr, box, grown(box, -frame), kAccent);
      rounded_rectangle(cr, new_label.box, kLabelRadius * selection->scale);
      cairo_set_source_rgba(cr, kLabelBackground[0], kLabelBackground[1], kLabelBackground[2],
                            kLabelBackground[3]);
      cairo_fill(cr);
      cairo_move_to(cr, new_label.text_x, new_label.text_y);
      cairo_set_source_rgb(cr, 1, 1, 1);
      pango_cairo_show_layout(cr, new_label.layout);
    } else {
      cairo_rectangle(cr, area.x, area.y, area.width, area.height);
      cairo_set_source_rgba(cr, tint[0], tint[1], tint[2], tint[3]);
      cairo_fill(cr);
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
