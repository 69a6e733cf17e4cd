// Xlib's extension interface first: it needs Xlib's "Status" macro, which
// x11.hpp takes away once Xlib's own declarations are in.
#include <X11/Xlibint.h>
// Xlibint.h's own helper macros would clash with the standard headers.
#undef min
#undef max

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "platform/x11/x11_error_trap.hpp"

namespace kivo::platform::x11 {

using WireToError = Bool (*)(Display*, XErrorEvent*, xError*);

// Per connection: its innermost trap and the conversion procedures that were
// there before the outermost one, put back when it ends.
struct XErrorTrapHooks {
  struct Hooked {
    XErrorTrap* innermost = nullptr;
    std::array<WireToError, 256> previous{};
  };

  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::map<Display*, Hooked>& hooked() {
    static std::map<Display*, Hooked> instance;
    return instance;
  }

  // Xlib calls this, for a connection that has a trap, with each error read
  // from it; False keeps the error from the process-wide handler.
  static Bool record(Display* display, XErrorEvent* error, xError*) {
    std::lock_guard lock(mutex());
    const auto found = hooked().find(display);
    if (found == hooked().end() || !found->second.innermost) return True;
    auto& first = found->second.innermost->first_error_;
    if (!first) first = XErrorInfo{error->error_code, error->request_code, error->minor_code};
    return False;
  }

  static void push(XErrorTrap* trap) {
    std::lock_guard lock(mutex());
    auto [entry, fresh] = hooked().try_emplace(trap->display_);
    trap->outer_ = entry->second.innermost;
    entry->second.innermost = trap;
    if (!fresh) return;
    // Error code 0 is not an error; Xlib's table starts at 1.
    for (int code = 1; code < 256; ++code) {
      entry->second.previous[static_cast<std::size_t>(code)] =
          XESetWireToError(trap->display_, code, &record);
    }
  }

  static void pop(XErrorTrap* trap) {
    std::lock_guard lock(mutex());
    const auto found = hooked().find(trap->display_);
    if (found == hooked().end()) return;
    found->second.innermost = trap->outer_;
    if (trap->outer_) return;
    for (int code = 1; code < 256; ++code) {
      XESetWireToError(trap->display_, code,
                       found->second.previous[static_cast<std::size_t>(code)]);
    }
    hooked().erase(found);
  }
};

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  // Requests sent before the trap belong to whoever sent them.
  XSync(display_, False);
  XErrorTrapHooks::push(this);
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  XErrorTrapHooks::pop(this);
}

std::optional<XErrorInfo> XErrorTrap::check() {
  XSync(display_, False);
  std::lock_guard lock(XErrorTrapHooks::mutex());
  return std::exchange(first_error_, std::nullopt);
}

std::string describe_x_error(Display* display, const XErrorInfo& error) {
  char text[256] = {};
  XGetErrorText(display, error.error_code, text, sizeof text);
  return std::string(text) + " (request " + std::to_string(error.request_code) + "." +
         std::to_string(error.minor_code) + ")";
}

}  // namespace kivo::platform::x11
