#include "platform/wayland/window_placement.hpp"

#include "platform/wayland/output_crop.hpp"
#include "platform/wayland/wayland_curtains.hpp"

namespace kivo::platform::wayland {
namespace {

struct OutputAt {
  int index = 0;
  Monitor monitor;
};

// The output whose physical rectangle holds the point, else the first.
std::optional<OutputAt> output_at(PhysicalPosition point) {
  const auto layout = current_layout();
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

}  // namespace

WindowPlacement::~WindowPlacement() {
  for (auto& [window, position] : covering_) g_signal_handlers_disconnect_by_data(window, this);
}

void WindowPlacement::prepare(GtkWindow* window, const WindowSpec& spec) {
  if (!spec.replaces_curtain) return;
  g_signal_connect(window, "destroy", G_CALLBACK(&WindowPlacement::on_destroy), this);
  covering_[window] = std::nullopt;
}

void WindowPlacement::on_destroy(GtkWidget* widget, gpointer data) {
  static_cast<WindowPlacement*>(data)->covering_.erase(GTK_WINDOW(widget));
}

bool WindowPlacement::place(GtkWindow* window, PhysicalPosition position) {
  auto found = covering_.find(window);
  if (found == covering_.end()) return false;
  const auto output = output_at(position);
  if (!output) return false;
  found->second = output->monitor.position;
  gtk_window_fullscreen_on_monitor(window, gtk_window_get_screen(window), output->index);
  return true;
}

std::optional<PhysicalPosition> WindowPlacement::position(GtkWindow* window) const {
  auto found = covering_.find(window);
  if (found == covering_.end()) return std::nullopt;
  return found->second;
}

}  // namespace kivo::platform::wayland
