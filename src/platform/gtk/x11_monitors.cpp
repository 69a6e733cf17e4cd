/*
 * Reads the monitor layout from the X server and answers questions about it. Only
 * current_screen_size and list_monitors talk to the server; the lookups work on the vector they
 * are given, so an index holds only for that same list and says nothing about a layout queried
 * later. Coordinates are widened to 64 bits in the lookups.
 */
#include "platform/gtk/x11_monitors.hpp"

#include <algorithm>
#include <memory>

#include "platform/gtk/x11.hpp"

namespace kivo::platform::gtk {

XScreenSize current_screen_size(Display* display) {
  ::Window root_of_root = 0;
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root_of_root, &x, &y, &width, &height,
                    &border, &depth)) {
    return {};
  }
  return {width, height};
}

std::vector<XMonitor> list_monitors(Display* display) {
  std::vector<XMonitor> monitors;
  const ::Window root = DefaultRootWindow(display);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // XRRGetMonitors arrived with RandR 1.5, so 1.4 takes the whole-screen fallback below while 1.5
  // and 2.0 pass.
  if (XRRQueryExtension(display, &event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> info(
        XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
    for (int i = 0; info && i < count; ++i) {
      const XRRMonitorInfo& m = info.get()[i];
      if (m.width <= 0 || m.height <= 0) continue;
      XMonitor monitor;
      monitor.x = m.x;
      monitor.y = m.y;
      monitor.width = static_cast<std::uint32_t>(m.width);
      monitor.height = static_cast<std::uint32_t>(m.height);
      monitor.primary = m.primary != 0;
      if (char* name = m.name != None ? XGetAtomName(display, m.name) : nullptr) {
        monitor.name = name;
        XFree(name);
      }
      monitors.push_back(std::move(monitor));
    }
  }
  // This keeps the result from ever being empty; if the geometry query fails too, the one entry is
  // 0 by 0 and contains no point.
  if (monitors.empty()) {
    const XScreenSize screen = current_screen_size(display);
    monitors.push_back(XMonitor{0, 0, screen.width, screen.height, true, "screen"});
  }
  return monitors;
}

std::optional<std::size_t> monitor_index_at(const std::vector<XMonitor>& monitors, std::int64_t x,
                                            std::int64_t y) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const XMonitor& m = monitors[i];
    // Without the widening, int32 plus uint32 would be unsigned: x = -1920 with width 1280 must
    // end at -640, not at 4294966656.
    if (x >= m.x && x < std::int64_t{m.x} + m.width && y >= m.y &&
        y < std::int64_t{m.y} + m.height) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> primary_or_first(const std::vector<XMonitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return i;
  }
  return 0;
}

std::optional<std::size_t> monitor_index_for_rect(const std::vector<XMonitor>& monitors,
                                                  std::int64_t x, std::int64_t y,
                                                  std::int64_t width, std::int64_t height) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const XMonitor& m = monitors[i];
    const std::int64_t left = std::max<std::int64_t>(x, m.x);
    const std::int64_t top = std::max<std::int64_t>(y, m.y);
    const std::int64_t right = std::min<std::int64_t>(x + width, std::int64_t{m.x} + m.width);
    const std::int64_t bottom = std::min<std::int64_t>(y + height, std::int64_t{m.y} + m.height);
    // Both spans are tested before multiplying, as two negative ones would give a positive area. A
    // 400 by 300 window at x = 1800 across two side-by-side 1920 by 1080 monitors scores 120 * 300
    // = 36000 and 280 * 300 = 84000, so the second wins.
    const std::int64_t area = (right > left && bottom > top) ? (right - left) * (bottom - top) : 0;
    // Strictly greater, so a tie keeps the earlier monitor and an area of zero never counts as a
    // match.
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
