#pragma once
// Monitors as XRandR reports them, in physical pixels of the root window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/desktop_monitors.hpp"
#include "platform/x11/x11.hpp"

namespace kivo::platform::x11 {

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
std::vector<gtk::DesktopMonitor> list_monitors(Display* display);

}  // namespace kivo::platform::x11
