/*
 * Asks the server afresh on each call and keeps nothing between calls, taking the monitors from
 * RandR and falling back on the root window's size when that yields none.
 */
#include "platform/x11/x11_monitors.hpp"

#include <algorithm>
#include <memory>

#include "platform/x11/x11.hpp"

namespace kivo::platform::x11 {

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
    // A zero size makes the capture's bounds check refuse every monitor.
    return {};
  }
  return {width, height};
}

std::vector<gtk::DesktopMonitor> list_monitors(Display* display) {
  std::vector<gtk::DesktopMonitor> monitors;
  const ::Window root = DefaultRootWindow(display);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // XRRGetMonitors came with RandR 1.5: 1.4 falls through to the whole-screen entry, 2.0 passes.
  if (XRRQueryExtension(display, &event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> info(
        XRRGetMonitors(display, root, True, &count), &XRRFreeMonitors);
    for (int i = 0; info && i < count; ++i) {
      const XRRMonitorInfo& m = info.get()[i];
      // A negative size would wrap to a huge unsigned one in the casts below.
      if (m.width <= 0 || m.height <= 0) continue;
      gtk::DesktopMonitor monitor;
      monitor.x = m.x;
      monitor.y = m.y;
      monitor.width = static_cast<std::uint32_t>(m.width);
      monitor.height = static_cast<std::uint32_t>(m.height);
      monitor.primary = m.primary != 0;
      // Xlib allocates the name, so it is copied before XFree.
      if (char* name = m.name != None ? XGetAtomName(display, m.name) : nullptr) {
        monitor.name = name;
        XFree(name);
      }
      monitors.push_back(std::move(monitor));
    }
  }
  // Even a failed size query adds an entry, 0x0, so the list is never empty.
  if (monitors.empty()) {
    const XScreenSize screen = current_screen_size(display);
    monitors.push_back(gtk::DesktopMonitor{0, 0, screen.width, screen.height, true, "screen"});
  }
  return monitors;
}

}  // namespace kivo::platform::x11
