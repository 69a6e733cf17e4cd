#pragma once
// The selection drawn on a screen curtain as the overlay page draws its own
// (undimmed inside, the accent frame, a faint ring, the size label), in the
// curtain's physical pixels. Shared by every curtain: X11's override-redirect
// window and the Wayland curtains.

#include <cairo.h>
#include <pango/pango.h>

#include "platform/screen_capture.hpp"

namespace kivo::platform::gtk {

// The selection's rectangle in the curtain's pixels.
cairo_rectangle_int_t box_of(const CurtainSelection& selection);

// The size label's text laid out at the selection's scale.
struct SelectionLabel {
  PangoLayout* layout = nullptr;
  cairo_rectangle_int_t box{};
  double text_x = 0;
  double text_y = 0;
  SelectionLabel() = default;
  SelectionLabel(const SelectionLabel&) = delete;
  SelectionLabel& operator=(const SelectionLabel&) = delete;
  ~SelectionLabel();
};

// A Pango context for the label at 96 dpi (the caller unrefs it).
PangoContext* new_label_context();
void lay_out_label(SelectionLabel& label, PangoContext* context, const CurtainSelection& s);

// Adds to the region what a drawn selection covers beyond the plain tinted
// picture: its frame, its ring and its label.
void add_selection_marks(cairo_region_t* region, const CurtainSelection& s,
                         const SelectionLabel& label);

// Over the undimmed picture drawn in `area` already: the tint everywhere
// but inside the selection, then its ring, its frame and its label.
void paint_selection(cairo_t* cr, const cairo_rectangle_int_t& area, const CurtainSelection& s,
                     const SelectionLabel& label, Tint tint);
// The plain tint over `area`.
void paint_tint(cairo_t* cr, const cairo_rectangle_int_t& area, Tint tint);

}  // namespace kivo::platform::gtk
