#pragma once
// Catching X protocol errors of one Display connection. Xlib reports errors
// through one process-wide handler that by default ends the process; a trap
// routes the errors of its display into itself while it lives and passes
// those of other connections (GDK's own) on to the handler that was there
// before.

#include <optional>
#include <string>

#include "platform/gtk/x11.hpp"

namespace kivo::platform::gtk {

struct XErrorInfo {
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to process every request sent so far, then reports
  // the first error seen since the trap was set (or since the last check).
  std::optional<XErrorInfo> check();

 private:
  Display* display_;
};

// The X server's own words for an error ("BadAccess (attempt to access private
// resource denied)").
std::string describe_x_error(Display* display, const XErrorInfo& error);

}  // namespace kivo::platform::gtk
