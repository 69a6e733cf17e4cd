#include "platform/wayland/window_placement.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <cmath>

#include "platform/wayland/wayland_curtains.hpp"

namespace kivo::platform::wayland {
namespace {

struct OutputAt {
  int index = 0;
  Monitor monitor;
};

// The output whose physical rectangle holds the point, else the first.
std::optional<OutputAt> output_at(const std::vector<OutputGeometry>& layout,
                                  PhysicalPosition point) {
  if (layout.empty()) return std::nullopt;
  const double scale = position_scale(layout);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const Monitor m = monitor_of(layout[i], scale);
    if (point.x >= m.position.x && point.y >= m.position.y &&
        point.x < std::int64_t{m.position.x} + m.size.width &&
        point.y < std::int64_t{m.position.y} + m.size.height) {
      return OutputAt{static_cast<int>(i), m};
    }
  }
  return OutputAt{0, monitor_of(layout[0], scale)};
}

int to_logical(std::int64_t physical, double scale) {
  return static_cast<int>(std::lround(static_cast<double>(physical) / scale));
}

}  // namespace

Margins margins_for(const OutputGeometry& output, double position_scale, PhysicalPosition corner,
                    int width, int height) {
  const Monitor m = monitor_of(output, position_scale);
  Margins margins;
  margins.left = to_logical(std::int64_t{corner.x} - m.position.x, output.scale);
  margins.top = to_logical(std::int64_t{corner.y} - m.position.y, output.scale);
  margins.right = output.width - margins.left - width;
  margins.bottom = output.height - margins.top - height;
  return margins;
}

PhysicalPosition corner_of(const OutputGeometry& output, double position_scale,
                           const Margins& margins) {
  const Monitor m = monitor_of(output, position_scale);
  return {static_cast<std::int32_t>(m.position.x + std::lround(margins.left * output.scale)),
          static_cast<std::int32_t>(m.position.y + std::lround(margins.top * output.scale))};
}

Margins moved_within(const OutputGeometry& output, const Margins& margins, int dx, int dy) {
  const int width = output.width - margins.left - margins.right;
  const int height = output.height - margins.top - margins.bottom;
  Margins moved;
  moved.left = std::clamp(margins.left + dx, 0, std::max(0, output.width - width));
  moved.top = std::clamp(margins.top + dy, 0, std::max(0, output.height - height));
  moved.right = output.width - moved.left - width;
  moved.bottom = output.height - moved.top - height;
  return moved;
}

WindowPlacement::~WindowPlacement() {
  for (auto& [window, placed] : placed_) g_signal_handlers_disconnect_by_data(window, this);
}

void WindowPlacement::prepare(GtkWindow* window, const WindowSpec& spec) {
  Placed placed;
  if (spec.replaces_curtain) {
    placed.layer = false;
  } else if (spec.always_on_top && gtk_layer_is_supported()) {
    // Before the window is ever mapped: a mapped toplevel keeps its role.
    placed.layer = true;
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "kivo-rulo");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT,
                      GTK_LAYER_SHELL_EDGE_TOP, GTK_LAYER_SHELL_EDGE_BOTTOM}) {
      gtk_layer_set_anchor(window, edge, TRUE);
    }
    // Margins count from the output's edges, whatever panels reserve there.
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
  } else {
    return;
  }
  g_signal_connect(window, "destroy", G_CALLBACK(&WindowPlacement::on_destroy), this);
  placed_[window] = placed;
}

void WindowPlacement::on_destroy(GtkWidget* widget, gpointer data) {
  static_cast<WindowPlacement*>(data)->placed_.erase(GTK_WINDOW(widget));
}

bool WindowPlacement::place(GtkWindow* window, PhysicalPosition position) {
  auto found = placed_.find(window);
  if (found == placed_.end()) return false;
  const auto layout = current_layout();
  const auto output = output_at(layout, position);
  if (!output) return false;
  Placed& placed = found->second;
  if (!placed.layer) {
    placed.corner = output->monitor.position;
    gtk_window_fullscreen_on_monitor(window, gtk_window_get_screen(window), output->index);
    return true;
  }
  placed.moving = false;
  placed.corner = position;
  const OutputGeometry& o = layout[static_cast<std::size_t>(output->index)];
  placed.margins = margins_for(o, position_scale(layout), position, placed.width, placed.height);
  if (placed.output != output->index) {
    placed.output = output->index;
    gtk_layer_set_monitor(window,
                          gdk_display_get_monitor(gdk_display_get_default(), output->index));
  }
  apply(window, placed);
  return true;
}

std::optional<PhysicalPosition> WindowPlacement::position(GtkWindow* window) const {
  auto found = placed_.find(window);
  if (found == placed_.end()) return std::nullopt;
  return found->second.corner;
}

void WindowPlacement::resized(GtkWindow* window, int width, int height) {
  auto found = placed_.find(window);
  if (found == placed_.end() || !found->second.layer) return;
  Placed& placed = found->second;
  placed.width = width;
  placed.height = height;
  const auto layout = current_layout();
  if (placed.output < 0 || static_cast<std::size_t>(placed.output) >= layout.size()) return;
  // The corner stays; the right and bottom edges follow the new size.
  const OutputGeometry& o = layout[static_cast<std::size_t>(placed.output)];
  placed.margins.right = o.width - placed.margins.left - width;
  placed.margins.bottom = o.height - placed.margins.top - height;
  apply(window, placed);
}

bool WindowPlacement::begin_move(GtkWindow* window) {
  auto found = placed_.find(window);
  if (found == placed_.end() || !found->second.layer || !found->second.pressed ||
      found->second.output < 0) {
    return false;
  }
  found->second.moving = true;
  return true;
}

void WindowPlacement::pointer_event(GdkEventType type, GdkWindow* toplevel, double x, double y) {
  for (auto& [window, placed] : placed_) {
    if (!placed.layer || gtk_widget_get_window(GTK_WIDGET(window)) != toplevel) continue;
    switch (type) {
      case GDK_BUTTON_PRESS:
        placed.pressed = true;
        placed.press_x = x;
        placed.press_y = y;
        break;
      case GDK_BUTTON_RELEASE:
        placed.pressed = false;
        placed.moving = false;
        break;
      case GDK_MOTION_NOTIFY: {
        if (!placed.moving) break;
        // The point is in the surface where it stands now: the surface
        // moves by the pointer's way from where the press held it.
        const int dx = static_cast<int>(std::lround(x - placed.press_x));
        const int dy = static_cast<int>(std::lround(y - placed.press_y));
        const auto layout = current_layout();
        if ((dx == 0 && dy == 0) || static_cast<std::size_t>(placed.output) >= layout.size()) {
          break;
        }
        const OutputGeometry& o = layout[static_cast<std::size_t>(placed.output)];
        const Margins moved = moved_within(o, placed.margins, dx, dy);
        if (moved == placed.margins) break;
        placed.margins = moved;
        placed.corner = corner_of(o, position_scale(layout), moved);
        apply(window, placed);
        break;
      }
      default:
        break;
    }
    return;
  }
}

std::optional<WindowPlacement::OutputPoint> WindowPlacement::output_point(GdkWindow* toplevel,
                                                                          double x,
                                                                          double y) const {
  for (const auto& [window, placed] : placed_) {
    if (!placed.layer || placed.output < 0 ||
        gtk_widget_get_window(GTK_WIDGET(window)) != toplevel) {
      continue;
    }
    return OutputPoint{static_cast<std::size_t>(placed.output), placed.margins.left + x,
                       placed.margins.top + y};
  }
  return std::nullopt;
}

void WindowPlacement::apply(GtkWindow* window, Placed& placed) {
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, placed.margins.left);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, placed.margins.top);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_RIGHT, placed.margins.right);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, placed.margins.bottom);
}

}  // namespace kivo::platform::wayland
