#include "platform/wayland/window_placement.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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

// The layer shell's first version with a keyboard taken on demand.
constexpr guint kOnDemandKeysVersion = 4;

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

WindowPlacement::WindowPlacement() {
  // sway names its IPC socket to every program it runs.
  const char* sway = std::getenv("SWAYSOCK");
  held_points_from_press_ = sway && *sway;
}

WindowPlacement::~WindowPlacement() {
  for (auto& [window, placed] : placed_) {
    stop_following(placed);
    g_signal_handlers_disconnect_by_data(window, this);
  }
}

void WindowPlacement::prepare(GtkWindow* window, const WindowSpec& spec) {
  Placed placed;
  const bool layer_shell = gtk_layer_is_supported();
  if (!layer_shell && HostedPlacement::hosts(spec)) {
    hosted_.prepare(window);
    return;
  }
  if (spec.replaces_curtain && !layer_shell) {
    placed.kind = Kind::kFullScreen;
  } else if ((spec.replaces_curtain || spec.always_on_top) && layer_shell) {
    placed.kind = spec.replaces_curtain ? Kind::kCovering : Kind::kMovable;
    // Before the window is ever mapped: a mapped toplevel keeps its role.
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window,
                            placed.kind == Kind::kCovering ? "kivo-rulo-overlay" : "kivo-rulo");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT,
                      GTK_LAYER_SHELL_EDGE_TOP, GTK_LAYER_SHELL_EDGE_BOTTOM}) {
      gtk_layer_set_anchor(window, edge, TRUE);
    }
    // Margins count from the output's edges, whatever panels reserve there;
    // the overlay covers those panels.
    gtk_layer_set_exclusive_zone(window, -1);
    // The overlay takes every key while it is up, as the curtain did before
    // it; the toolbar and the panel take them when shown and clicked. A
    // layer shell before version 4 (KWin 5.27's) has no keyboard on demand:
    // there they ask for none, as the library would do anyway after a
    // warning for each window, and KWin still hands such a surface the keys
    // when it shows and when it is clicked, and a click elsewhere takes them
    // on.
    gtk_layer_set_keyboard_mode(window, placed.kind == Kind::kCovering
                                            ? GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE
                                        : gtk_layer_get_protocol_version() >= kOnDemandKeysVersion
                                            ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                            : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  } else {
    return;
  }
  g_signal_connect(window, "destroy", G_CALLBACK(&WindowPlacement::on_destroy), this);
  placed_[window] = placed;
}

void WindowPlacement::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<WindowPlacement*>(data);
  auto found = self->placed_.find(GTK_WINDOW(widget));
  if (found == self->placed_.end()) return;
  self->stop_following(found->second);
  self->placed_.erase(found);
}

void WindowPlacement::stop_following(Placed& placed) {
  if (placed.clock && placed.after_paint)
    g_signal_handler_disconnect(placed.clock, placed.after_paint);
  if (placed.clock) g_object_unref(placed.clock);
  placed.clock = nullptr;
  placed.after_paint = 0;
  placed.drag.moving = false;
  placed.in_flight = false;
  placed.synced = false;
}

bool WindowPlacement::place(GtkWindow* window, PhysicalPosition position) {
  auto found = placed_.find(window);
  if (found == placed_.end() && !hosted_.holds(window)) return false;
  const auto layout = current_layout();
  const auto output = output_at(layout, position);
  if (!output) return false;
  if (found == placed_.end()) {
    hosted_.place(window, static_cast<std::size_t>(output->index), position);
    return true;
  }
  Placed& placed = found->second;
  if (placed.kind == Kind::kFullScreen) {
    placed.corner = output->monitor.position;
    gtk_window_fullscreen_on_monitor(window, gtk_window_get_screen(window), output->index);
    return true;
  }
  if (placed.output != output->index) {
    placed.output = output->index;
    gtk_layer_set_monitor(window,
                          gdk_display_get_monitor(gdk_display_get_default(), output->index));
  }
  if (placed.kind == Kind::kCovering) {
    // Its anchors give it the whole output; no margins.
    placed.corner = output->monitor.position;
    return true;
  }
  placed.drag.moving = false;
  placed.corner = position;
  const OutputGeometry& o = layout[static_cast<std::size_t>(output->index)];
  placed.margins = margins_for(o, position_scale(layout), position, placed.width, placed.height);
  apply(window, placed);
  return true;
}

std::optional<PhysicalPosition> WindowPlacement::position(GtkWindow* window) const {
  if (hosted_.holds(window)) return hosted_.position(window);
  auto found = placed_.find(window);
  if (found == placed_.end()) return std::nullopt;
  return found->second.corner;
}

void WindowPlacement::resized(GtkWindow* window, int width, int height) {
  if (hosted_.holds(window)) return hosted_.resized(window, width, height);
  auto found = placed_.find(window);
  if (found == placed_.end() || found->second.kind != Kind::kMovable) return;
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
  if (hosted_.holds(window)) return hosted_.begin_move(window);
  auto found = placed_.find(window);
  if (found == placed_.end() || found->second.kind != Kind::kMovable ||
      !found->second.drag.claimable() || found->second.output < 0) {
    return false;
  }
  Placed& placed = found->second;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window) return false;
  stop_following(placed);
  placed.clock = GDK_FRAME_CLOCK(g_object_ref(gdk_window_get_frame_clock(gdk_window)));
  placed.after_paint = g_signal_connect(placed.clock, "after-paint",
                                        G_CALLBACK(&WindowPlacement::on_after_paint), this);
  placed.drag.claim();
  placed.applied = placed.seen = placed.margins;
  // The page asks once the press has reached it: the pointer may have
  // moved on meanwhile, or been let go (then the move ends once the
  // compositor has the window where it was let go).
  follow(window, placed);
  if (!placed.drag.moving && !placed.in_flight) stop_following(placed);
  return true;
}

void WindowPlacement::pointer_event(GdkEventType type, GdkWindow* toplevel, double x, double y) {
  if (hosted_.pointer_event(type, toplevel, x, y)) return;
  for (auto& [window, placed] : placed_) {
    if (placed.kind != Kind::kMovable || gtk_widget_get_window(GTK_WIDGET(window)) != toplevel) {
      continue;
    }
    switch (type) {
      case GDK_BUTTON_PRESS:
        placed.press_margins = event_origin(placed);
        placed.drag.press(x, y);
        break;
      case GDK_BUTTON_RELEASE:
        if (placed.drag.release(x, y)) {
          follow(window, placed);
          if (!placed.in_flight) stop_following(placed);
        }
        break;
      case GDK_MOTION_NOTIFY:
        if (placed.drag.motion(x, y)) follow(window, placed);
        break;
      default:
        break;
    }
    return;
  }
}

std::optional<WindowPlacement::OutputPoint> WindowPlacement::output_point(GdkWindow* toplevel,
                                                                          double x,
                                                                          double y) const {
  if (const auto hosted = hosted_.output_point(toplevel, x, y)) {
    return OutputPoint{hosted->output, hosted->x, hosted->y};
  }
  for (const auto& [window, placed] : placed_) {
    if (placed.kind == Kind::kFullScreen || placed.output < 0 ||
        gtk_widget_get_window(GTK_WIDGET(window)) != toplevel) {
      continue;
    }
    const Margins& from = event_origin(placed);
    return OutputPoint{static_cast<std::size_t>(placed.output), from.left + x, from.top + y};
  }
  return std::nullopt;
}

const Margins& WindowPlacement::event_origin(const Placed& placed) const {
  if (placed.drag.pressed && held_points_from_press_) return placed.press_margins;
  return placed.clock ? placed.seen : placed.margins;
}

void WindowPlacement::follow(GtkWindow* window, Placed& placed) {
  // The pointer's point counts from where the compositor had the surface
  // when it sent it (or at the press, see held_points_from_press_): the
  // surface goes where that point is the pressed one.
  const int dx = static_cast<int>(std::lround(placed.drag.pointer_x - placed.drag.press_x));
  const int dy = static_cast<int>(std::lround(placed.drag.pointer_y - placed.drag.press_y));
  const auto layout = current_layout();
  if (static_cast<std::size_t>(placed.output) >= layout.size()) return;
  const OutputGeometry& o = layout[static_cast<std::size_t>(placed.output)];
  const Margins& origin = held_points_from_press_ ? placed.press_margins : placed.seen;
  placed.margins = moved_within(o, origin, dx, dy);
  placed.corner = corner_of(o, position_scale(layout), placed.margins);
  // One change at a time: the next once the compositor has this one.
  if (placed.in_flight || placed.margins == placed.applied) return;
  placed.applied = placed.margins;
  placed.in_flight = true;
  placed.synced = false;
  apply(window, placed);
}

void WindowPlacement::on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* self = static_cast<WindowPlacement*>(data);
  for (auto& [window, placed] : self->placed_) {
    if (placed.clock != clock || !placed.in_flight || placed.synced) continue;
    // GDK has committed the new margins by now. Every event that arrives
    // before the compositor answers a round trip was sent before it took
    // them; a mark after those in GDK's queue tells where the others begin.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk_window) continue;
    gdk_display_sync(gdk_window_get_display(gdk_window));
    placed.synced = true;
    GdkEvent* mark = gdk_event_new(GDK_NOTHING);
    mark->any.window = GDK_WINDOW(g_object_ref(gdk_window));
    gdk_event_put(mark);
    gdk_event_free(mark);
  }
}

bool WindowPlacement::take_mark(GdkEvent* event) {
  if (event->type != GDK_NOTHING || !event->any.window) return false;
  for (auto& [window, placed] : placed_) {
    if (gtk_widget_get_window(GTK_WIDGET(window)) != event->any.window) continue;
    if (!placed.in_flight || !placed.synced) return true;
    placed.seen = placed.applied;
    placed.in_flight = false;
    placed.synced = false;
    if (placed.margins != placed.applied) {
      placed.applied = placed.margins;
      placed.in_flight = true;
      apply(window, placed);
    } else if (!placed.drag.moving) {
      stop_following(placed);
    }
    return true;
  }
  return false;
}

void WindowPlacement::apply(GtkWindow* window, Placed& placed) {
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, placed.margins.left);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, placed.margins.top);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_RIGHT, placed.margins.right);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, placed.margins.bottom);
}

}  // namespace kivo::platform::wayland
