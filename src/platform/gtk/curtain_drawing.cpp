/*
 * Lays out the size label of a selection and paints the selection with its tint, ring, frame and
 * label over a curtain's picture. A label is laid out first; the region and painting functions
 * then both read its box, so they agree on where it sits. Both also derive the ring and frame
 * widths with the same rounding, and a change to one must be made in the other, or the region no
 * longer matches what is painted.
 */
#include "platform/gtk/curtain_drawing.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace kivo::platform::gtk {
namespace {

// The overlay page's styles of the selection, in CSS pixels: the accent
// frame inside the box, a faint light ring outside it, and the size label
// above its top-left corner.
constexpr double kFrameWidth = 2;
constexpr double kRingWidth = 1;
constexpr double kAccent[] = {0x20 / 255.0, 0xa5 / 255.0, 0x6b / 255.0, 1.0};
// White at about 36 percent opacity: 0x5c is 92 of 255.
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

// A negative amount shrinks the rectangle. A width of 10 shrunk by 2 gives 6, but a width of 3
// gives -1, so callers test the result for being empty.
cairo_rectangle_int_t grown(cairo_rectangle_int_t r, int by) {
  return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by};
}

// Halves round away from zero: 17 at scale 1.5 is 25.5 and becomes 26.
int css(double pixels, double scale) { return static_cast<int>(std::lround(pixels * scale)); }

void rounded_rectangle(cairo_t* cr, const cairo_rectangle_int_t& r, double radius) {
  const double x = r.x;
  const double y = r.y;
  const double w = r.width;
  const double h = r.height;
  // Limited to half the shorter side, so that opposite corner arcs cannot overlap in a small box.
  radius = std::min({radius, w / 2, h / 2});
  // Without a new sub-path, cairo would draw a line from any current point to the first arc.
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
  // Under the even-odd rule the area inside both rectangles is crossed twice and stays unpainted.
  // This needs the inner rectangle to lie within the outer one; an empty inner one is left out,
  // and the whole outer one is filled.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, outer.x, outer.y, outer.width, outer.height);
  if (inner.width > 0 && inner.height > 0) {
    cairo_rectangle(cr, inner.x, inner.y, inner.width, inner.height);
  }
  cairo_set_source_rgba(cr, colour[0], colour[1], colour[2], colour[3]);
  cairo_fill(cr);
  cairo_restore(cr);
}

void set_tint(cairo_t* cr, Tint tint) {
  cairo_set_source_rgba(cr, tint.red / 255.0, tint.green / 255.0, tint.blue / 255.0,
                        tint.alpha / 255.0);
}

}  // namespace

SelectionLabel::~SelectionLabel() {
  // A label that was never laid out has no layout to release.
  if (layout) g_object_unref(layout);
}

cairo_rectangle_int_t box_of(const CurtainSelection& s) {
  return {s.x, s.y, static_cast<int>(s.width), static_cast<int>(s.height)};
}

PangoContext* new_label_context() {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  pango_cairo_context_set_resolution(context, 96);
  return context;
}

// Expects a label without a layout, since the new pointer simply replaces the old. The label owns
// the layout from here on, while the context stays with the caller.
void lay_out_label(SelectionLabel& label, PangoContext* context, const CurtainSelection& s) {
  label.layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string(kLabelFonts);
  // An absolute size is in device units, independent of the context's dpi: 11 at scale 2 is 22
  // pixels, times PANGO_SCALE.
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
  // The width follows the text, but the height uses the fixed line height. At scale 1 the box is
  // 17 + 8 = 25 high and starts 26 above the selection, so it ends one pixel short of it, where
  // the ring runs.
  label.box = {s.x, s.y + css(kLabelTop, s.scale), text_w + 2 * pad_x, line + 2 * pad_y};
  label.text_x = label.box.x + pad_x;
  // Centres the text in the line: a height of 14 in a line of 17 starts 1.5 lower.
  label.text_y = label.box.y + pad_y + (line - text_h) / 2.0;
}

void add_selection_marks(cairo_region_t* region, const CurtainSelection& s,
                         const SelectionLabel& label) {
  const cairo_rectangle_int_t box = box_of(s);
  // At least one pixel, so a small scale cannot round the frame away.
  const int frame = std::max(1, css(kFrameWidth, s.scale));
  const int ring = std::max(1, css(kRingWidth, s.scale));
  const cairo_rectangle_int_t outer = grown(box, ring);
  // Built as a separate region, because subtracting the inside directly from the caller's region
  // would remove areas it already holds.
  cairo_region_t* marks = cairo_region_create_rectangle(&outer);
  const cairo_rectangle_int_t inner = grown(box, -frame);
  // A selection 4 pixels wide with a frame of 2 has no inside left, so its whole box counts as
  // marked.
  if (inner.width > 0 && inner.height > 0) cairo_region_subtract_rectangle(marks, &inner);
  cairo_region_union_rectangle(marks, &label.box);
  cairo_region_union(region, marks);
  cairo_region_destroy(marks);
}

void paint_tint(cairo_t* cr, const cairo_rectangle_int_t& area, Tint tint) {
  cairo_save(cr);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  set_tint(cr, tint);
  cairo_fill(cr);
  cairo_restore(cr);
}

// The order matters: the tint goes down first, so the ring, frame and label are not dimmed by it.
// The label comes last and covers whatever it overlaps.
void paint_selection(cairo_t* cr, const cairo_rectangle_int_t& area, const CurtainSelection& s,
                     const SelectionLabel& label, Tint tint) {
  const double colour[] = {tint.red / 255.0, tint.green / 255.0, tint.blue / 255.0,
                           tint.alpha / 255.0};
  const cairo_rectangle_int_t box = box_of(s);
  cairo_save(cr);
  fill_frame(cr, area, box, colour);
  const int frame = std::max(1, css(kFrameWidth, s.scale));
  const int ring = std::max(1, css(kRingWidth, s.scale));
  // The ring lies just outside the box, over the tinted picture; the frame lies just inside it,
  // over the undimmed one.
  fill_frame(cr, grown(box, ring), box, kRing);
  fill_frame(cr, box, grown(box, -frame), kAccent);
  rounded_rectangle(cr, label.box, kLabelRadius * s.scale);
  cairo_set_source_rgba(cr, kLabelBackground[0], kLabelBackground[1], kLabelBackground[2],
                        kLabelBackground[3]);
  cairo_fill(cr);
  // Filling has cleared the label's path, and pango takes this point as the top-left corner of the
  // text.
  cairo_move_to(cr, label.text_x, label.text_y);
  cairo_set_source_rgb(cr, 1, 1, 1);
  pango_cairo_show_layout(cr, label.layout);
  cairo_restore(cr);
}

}  // namespace kivo::platform::gtk
