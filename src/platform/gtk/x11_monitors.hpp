#pragma once
// Monitors as XRandR reports them, in physical pixels of the root window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/x11.hpp"

namespace kivo::platform::gtk {

struct XMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::string name;
  friend bool operator==(const XMonitor&, const XMonitor&) = default;
};

// The root window's size as the server has it now. Xlib's DisplayWidth and
// DisplayHeight keep the size of when the connection was opened unless the
// connection follows screen changes, which a connection of our own does not.
struct XScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
XScreenSize current_screen_size(Display* display);

// The active monitors in the server's order. Without RandR (or with no
// monitor reported) the whole screen counts as one primary monitor.
std::vector<XMonitor> list_monitors(Display* display);

// The index of the monitor whose half-open rectangle [x, x + width) ×
// [y, y + height) holds the point; the first such in list order.
std::optional<std::size_t> monitor_index_at(const std::vector<XMonitor>& monitors, std::int64_t x,
                                            std::int64_t y);

// The primary monitor, or else the first; nothing for an empty list.
std::optional<std::size_t> primary_or_first(const std::vector<XMonitor>& monitors);

// The monitor that shares the largest area with the rectangle; nothing when
// the rectangle touches none.
std::optional<std::size_t> monitor_index_for_rect(const std::vector<XMonitor>& monitors,
                                                  std::int64_t x, std::int64_t y,
                                                  std::int64_t width, std::int64_t height);

}  // namespace kivo::platform::gtk
