#pragma once
// Catching X protocol errors of one Display connection.
//
// Xlib's error handler is one process-wide function, which GDK swaps in and
// out on the main thread whenever it traps errors of its own connection.
// Swapping it from our side as well (the capture runs on a worker too) could
// interleave with GDK's swaps and leave either side without its handler, so
// a trap never touches it: it hooks the errors of its own connection only,
// through the connection's per-error-code conversion procedures (the hooks
// Xlib gives extensions), and keeps them from reaching the process-wide
// handler while it lives. Traps of one connection may nest; each error goes
// to the innermost.

#include <optional>
#include <string>

#include "platform/x11/x11.hpp"

namespace kivo::platform::x11 {

struct XErrorInfo {
  int error_code = 0;
  int request_code = 0;
  int minor_code = 0;
};

class XErrorTrap {
 public:
  // Use the connection on one thread at a time, as Xlib requires anyway.
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to process every request sent so far, then reports
  // the first error seen since the trap was set (or since the last check).
  std::optional<XErrorInfo> check();

 private:
  friend struct XErrorTrapHooks;
  Display* display_;
  XErrorTrap* outer_ = nullptr;  // the trap this one is nested in
  std::optional<XErrorInfo> first_error_;
};

// The X server's own words for an error ("BadAccess (attempt to access private
// resource denied)").
std::string describe_x_error(Display* display, const XErrorInfo& error);

}  // namespace kivo::platform::x11
