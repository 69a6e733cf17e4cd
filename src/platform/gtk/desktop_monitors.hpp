#pragma once
// Monitors as a desktop session reports them, in physical pixels of the
// virtual desktop, and the lookups the windows and the shell make in them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform::gtk {

struct DesktopMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::string name;
  // Physical pixels per logical (GDK) pixel on this monitor.
  double scale = 1.0;
  friend bool operator==(const DesktopMonitor&, const DesktopMonitor&) = default;
};

// The index of the monitor whose half-open rectangle [x, x + width) ×
// [y, y + height) holds the point; the first such in list order.
std::optional<std::size_t> monitor_index_at(const std::vector<DesktopMonitor>& monitors,
                                            std::int64_t x, std::int64_t y);

// The primary monitor, or else the first; nothing for an empty list.
std::optional<std::size_t> primary_or_first(const std::vector<DesktopMonitor>& monitors);

// The monitor that shares the largest area with the rectangle; nothing when
// the rectangle touches none.
std::optional<std::size_t> monitor_index_for_rect(const std::vector<DesktopMonitor>& monitors,
                                                  std::int64_t x, std::int64_t y,
                                                  std::int64_t width, std::int64_t height);

}  // namespace kivo::platform::gtk
