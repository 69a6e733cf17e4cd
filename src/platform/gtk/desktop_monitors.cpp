/*
 * Looks up monitors in a list by point, by primary flag or by overlap with a rectangle. Each
 * lookup returns an index, good only for the list it was given, or nothing when no monitor fits.
 */
#include "platform/gtk/desktop_monitors.hpp"

#include <algorithm>

namespace kivo::platform::gtk {

std::optional<std::size_t> monitor_index_at(const std::vector<DesktopMonitor>& monitors,
                                            std::int64_t x, std::int64_t y) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const DesktopMonitor& m = monitors[i];
    // Widened to 64 bits because adding an unsigned width to a negative 32-bit x would wrap. A
    // monitor at -1920 with width 1920 holds -1920 to -1; 0 belongs to its neighbour.
    if (x >= m.x && x < std::int64_t{m.x} + m.width && y >= m.y &&
        y < std::int64_t{m.y} + m.height) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> primary_or_first(const std::vector<DesktopMonitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return i;
  }
  return 0;
}

std::optional<std::size_t> monitor_index_for_rect(const std::vector<DesktopMonitor>& monitors,
                                                  std::int64_t x, std::int64_t y,
                                                  std::int64_t width, std::int64_t height) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const DesktopMonitor& m = monitors[i];
    const std::int64_t left = std::max<std::int64_t>(x, m.x);
    const std::int64_t top = std::max<std::int64_t>(y, m.y);
    const std::int64_t right = std::min<std::int64_t>(x + width, std::int64_t{m.x} + m.width);
    const std::int64_t bottom = std::min<std::int64_t>(y + height, std::int64_t{m.y} + m.height);
    // Both sides are tested, since two negative differences would multiply to a positive area.
    const std::int64_t area = (right > left && bottom > top) ? (right - left) * (bottom - top) : 0;
    // Strictly greater, so equal overlaps keep the earlier monitor and a zero overlap selects
    // none.
    if (area > best_area) {
      best_area = area;
      best = i;
    }
  }
  // A window of no size (not yet mapped) still sits on the monitor at its corner.
  if (!best && (width <= 0 || height <= 0)) return monitor_index_at(monitors, x, y);
  return best;
}

}  // namespace kivo::platform::gtk
