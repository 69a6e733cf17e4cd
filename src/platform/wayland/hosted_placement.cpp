/*
 * Keeps a web view at a chosen rectangle inside a maximized, see-through host window. prepare()
 * must come first, as it registers the window in hosted_; the other calls do nothing for a window
 * not found there. place(), resized() and follow() change the stored rectangle, which is in output
 * coordinates, and apply() turns it into host coordinates, moves the view and limits input to it.
 * GTK's realize and size-allocate signals run apply() again, because the result depends on the
 * host's size.
 */
#include "platform/wayland/hosted_placement.hpp"

#include <algorithm>
#include <cmath>

#include "platform/wayland/wayland_curtains.hpp"
#include "platform/wayland/window_placement.hpp"

namespace kivo::platform::wayland {

// The handlers carry `this` as their data, so they must not outlive it. on_destroy() drops windows
// that went earlier, so the keys left here are still valid.
HostedPlacement::~HostedPlacement() {
  for (auto& [window, hosted] : hosted_) g_signal_handlers_disconnect_by_data(window, this);
}

bool HostedPlacement::hosts(const WindowSpec& spec) {
  return spec.always_on_top && !spec.replaces_curtain;
}

// A window without a child is left as it was and never registered.
void HostedPlacement::prepare(GtkWindow* window) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  if (!view) return;
  Hosted hosted;
  hosted.view = view;
  hosted.layout = gtk_fixed_new();
  // Removing the view from the window drops the window's reference, which may be the last; this
  // one keeps the view alive until the layout holds it.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(window), view);
  gtk_fixed_put(GTK_FIXED(hosted.layout), view, 0, 0);
  g_object_unref(view);
  gtk_container_add(GTK_CONTAINER(window), hosted.layout);
  gtk_widget_show(hosted.layout);
  // The host itself draws nothing: only the view shows. A see-through
  // window needs the RGBA visual, which a compositing desktop always has.
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)));
  if (visual) gtk_widget_set_visual(GTK_WIDGET(window), visual);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  g_signal_connect(window, "destroy", G_CALLBACK(&HostedPlacement::on_destroy), this);
  // Connected to run after GTK's own handler, so that the host's GdkWindow exists when apply()
  // sets the input shape.
  g_signal_connect_after(window, "realize", G_CALLBACK(&HostedPlacement::on_realize), this);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(&HostedPlacement::on_size_allocate),
                         this);
  // The size is 0 x 0 until resized() and the output is unset until place(); until then the view
  // sits at the host's corner and cannot be dragged.
  hosted_[window] = hosted;
}

void HostedPlacement::on_destroy(GtkWidget* widget, gpointer data) {
  static_cast<HostedPlacement*>(data)->hosted_.erase(GTK_WINDOW(widget));
}

void HostedPlacement::on_realize(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<HostedPlacement*>(data);
  auto found = self->hosted_.find(GTK_WINDOW(widget));
  if (found != self->hosted_.end()) self->apply(GTK_WINDOW(widget), found->second);
}

void HostedPlacement::on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
  // The host's size tells where it stands: the view follows.
  on_realize(widget, data);
}

// An output index beyond the current layout changes nothing. The margins depend on the view's
// size, so resized() should have given it before.
void HostedPlacement::place(GtkWindow* window, std::size_t output, PhysicalPosition corner) {
  auto found = hosted_.find(window);
  if (found == hosted_.end()) return;
  Hosted& hosted = found->second;
  const auto layout = current_layout();
  if (output >= layout.size()) return;
  hosted.output = output;
  gtk_window_maximize(window);
  // A new place ends a drag under way, which would otherwise pull the view back towards its old
  // course.
  hosted.drag.moving = false;
  hosted.corner = corner;
  const Margins margins =
      margins_for(layout[output], position_scale(layout), corner, hosted.width, hosted.height);
  hosted.left = margins.left;
  hosted.top = margins.top;
  apply(window, hosted);
}

std::optional<PhysicalPosition> HostedPlacement::position(GtkWindow* window) const {
  auto found = hosted_.find(window);
  if (found == hosted_.end()) return std::nullopt;
  return found->second.corner;
}

// left and top are not changed even if the larger view no longer fits; apply() only shifts what is
// shown. In a host 1920 wide, a view at left 1700 that grows from 200 to 400 shows at 1520, and
// returns to 1700 when it shrinks back.
void HostedPlacement::resized(GtkWindow* window, int width, int height) {
  auto found = hosted_.find(window);
  if (found == hosted_.end()) return;
  // The corner stays; the right and bottom edges follow the new size.
  found->second.width = width;
  found->second.height = height;
  apply(window, found->second);
}

bool HostedPlacement::begin_move(GtkWindow* window) {
  auto found = hosted_.find(window);
  if (found == hosted_.end() || !found->second.output) return false;
  Hosted& hosted = found->second;
  if (!hosted.drag.claimable()) return false;
  hosted.drag.claim();
  // The pointer may have moved on, or been let go, since the press.
  follow(window, hosted, hosted.drag.pointer_x, hosted.drag.pointer_y);
  return true;
}

// Returns true for every event type on a host, including those it does nothing with.
bool HostedPlacement::pointer_event(GdkEventType type, GdkWindow* toplevel, double x, double y) {
  for (auto& [window, hosted] : hosted_) {
    if (gtk_widget_get_window(GTK_WIDGET(window)) != toplevel) continue;
    switch (type) {
      case GDK_BUTTON_PRESS:
        hosted.drag.press(x, y);
        // The whole drag counts from this rectangle. follow() adds the pointer's total distance
        // since the press, so rounding and clamping do not build up from event to event.
        hosted.press_left = hosted.left;
        hosted.press_top = hosted.top;
        break;
      case GDK_BUTTON_RELEASE:
        if (hosted.drag.release(x, y)) follow(window, hosted, x, y);
        break;
      case GDK_MOTION_NOTIFY:
        if (hosted.drag.motion(x, y)) follow(window, hosted, x, y);
        break;
      default:
        break;
    }
    return true;
  }
  return false;
}

std::optional<HostedPlacement::OutputPoint> HostedPlacement::output_point(GdkWindow* toplevel,
                                                                          double x,
                                                                          double y) const {
  for (const auto& [window, hosted] : hosted_) {
    if (!hosted.output || gtk_widget_get_window(GTK_WIDGET(window)) != toplevel) continue;
    // With a 1920 x 1048 host on a 1920 x 1080 output the corner is (0, 32), so the host's point
    // (100, 50) is (100, 82) on the output.
    const auto [host_x, host_y] = host_corner(window, hosted);
    return OutputPoint{*hosted.output, host_x + x, host_y + y};
  }
  return std::nullopt;
}

// Does nothing when the output is unset or its index is no longer in the layout, as after a
// monitor is unplugged.
void HostedPlacement::follow(GtkWindow* window, Hosted& hosted, double x, double y) {
  const auto layout = current_layout();
  if (!hosted.output || *hosted.output >= layout.size()) return;
  const OutputGeometry& o = layout[*hosted.output];
  // The host does not move, so every point counts from the same corner.
  const Margins at_press{hosted.press_left, hosted.press_top,
                         o.width - hosted.press_left - hosted.width,
                         o.height - hosted.press_top - hosted.height};
  Margins moved = moved_within(o, at_press, static_cast<int>(std::lround(x - hosted.drag.press_x)),
                               static_cast<int>(std::lround(y - hosted.drag.press_y)));
  // Nor past the host's edges (the top bar), where the view could not follow.
  const auto [host_x, host_y] = host_corner(window, hosted);
  // std::clamp needs its upper bound no smaller than its lower one, hence std::max for a view
  // larger than the host. With host_y 32, a top of 10 becomes 32.
  moved.left = std::clamp(moved.left, host_x, std::max(host_x, o.width - hosted.width));
  moved.top = std::clamp(moved.top, host_y, std::max(host_y, o.height - hosted.height));
  // Worked out again after the clamp, so that margins and view size add up to the output before
  // corner_of() gets them. A view 60 high at top 32 on 1080 has a bottom of 988.
  moved.right = o.width - moved.left - hosted.width;
  moved.bottom = o.height - moved.top - hosted.height;
  // Without a real move the corner keeps the exact value place() was given, instead of one
  // converted back from whole logical pixels.
  if (moved.left == hosted.left && moved.top == hosted.top) return;
  hosted.left = moved.left;
  hosted.top = moved.top;
  hosted.corner = corner_of(o, position_scale(layout), moved);
  apply(window, hosted);
}

std::pair<int, int> HostedPlacement::host_corner(GtkWindow* window, const Hosted& hosted) {
  const auto layout = current_layout();
  if (!hosted.output || *hosted.output >= layout.size()) return {0, 0};
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  const OutputGeometry& o = layout[*hosted.output];
  // The clamp gives 0 when the host is reported larger than its output.
  return {std::clamp(o.width - width, 0, o.width), std::clamp(o.height - height, 0, o.height)};
}

void HostedPlacement::apply(GtkWindow* window, Hosted& hosted) {
  // Size hints of the view's size would keep the desktop from maximizing
  // the host.
  GdkGeometry none{};
  gtk_window_set_geometry_hints(window, nullptr, &none, static_cast<GdkWindowHints>(0));
  gtk_widget_set_size_request(hosted.view, hosted.width, hosted.height);
  const auto [host_x, host_y] = host_corner(window, hosted);
  int host_width = 0;
  int host_height = 0;
  gtk_window_get_size(window, &host_width, &host_height);
  // From output to host coordinates, then kept inside the host: a top of 10 with host_y 32 gives
  // -22, shown at 0. The stored left and top stay as asked, so a later change of the host's size
  // starts from them again.
  const int x = std::clamp(hosted.left - host_x, 0, std::max(0, host_width - hosted.width));
  const int y = std::clamp(hosted.top - host_y, 0, std::max(0, host_height - hosted.height));
  int at_x = 0;
  int at_y = 0;
  // The view's present place is read back because this also runs after each size-allocate, and
  // gtk_fixed_move would queue a new layout every time.
  gtk_container_child_get(GTK_CONTAINER(hosted.layout), hosted.view, "x", &at_x, "y", &at_y,
                          nullptr);
  // A move inside the host's own allocation must not ask for another.
  if (at_x != x || at_y != y) gtk_fixed_move(GTK_FIXED(hosted.layout), hosted.view, x, y);
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  // Not realized yet, so there is nothing to shape; on_realize() comes back here.
  if (!gdk_window) return;
  const cairo_rectangle_int_t rectangle{x, y, hosted.width, hosted.height};
  cairo_region_t* region = cairo_region_create_rectangle(&rectangle);
  // Replaces the earlier shape, so the place the view has left lets clicks through again. GDK
  // keeps its own copy of the region.
  gdk_window_input_shape_combine_region(gdk_window, region, 0, 0);
  cairo_region_destroy(region);
}

}  // namespace kivo::platform::wayland
