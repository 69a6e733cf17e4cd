/*
 * Collects X errors per display in one locked registry shared by all traps, since Xlib's error
 * handler carries no context of its own. A trap's constructor opens a slot for its display,
 * trap_handler fills it as errors arrive, check() empties it, and the destructor removes it. The
 * first live trap installs trap_handler and the last one to go puts the earlier handler back.
 */
#include "platform/gtk/x11_error_trap.hpp"

#include <map>
#include <mutex>

namespace kivo::platform::gtk {
namespace {

using Handler = int (*)(Display*, XErrorEvent*);

struct TrapRegistry {
  std::mutex mutex;
  // The first error of each trapped display, until checked.
  std::map<Display*, std::optional<XErrorInfo>> trapped;
  Handler previous = nullptr;
  int active = 0;
};

TrapRegistry& registry() {
  static TrapRegistry instance;
  return instance;
}

int trap_handler(Display* display, XErrorEvent* event) {
  Handler previous = nullptr;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    const auto found = reg.trapped.find(display);
    if (found != reg.trapped.end()) {
      if (!found->second) {
        found->second = XErrorInfo{event->error_code, event->request_code, event->minor_code};
      }
      return 0;
    }
    // Copied under the lock but called after its release, so that a previous handler which itself
    // uses a trap does not deadlock on the mutex.
    previous = reg.previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  // Requests sent before the trap belong to whoever sent them.
  XSync(display_, False);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.trapped[display_] = std::nullopt;
  if (reg.active++ == 0) reg.previous = XSetErrorHandler(trap_handler);
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.trapped.erase(display_);
  if (--reg.active == 0) {
    XSetErrorHandler(reg.previous);
    reg.previous = nullptr;
  }
}

std::optional<XErrorInfo> XErrorTrap::check() {
  // The sync must come before the lock: it can run trap_handler on this very thread, and that
  // takes the same non-recursive mutex.
  XSync(display_, False);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.trapped[display_];
  auto error = slot;
  slot.reset();
  return error;
}

std::string describe_x_error(Display* display, const XErrorInfo& error) {
  char text[256] = {};
  XGetErrorText(display, error.error_code, text, sizeof text);
  return std::string(text) + " (request " + std::to_string(error.request_code) + "." +
         std::to_string(error.minor_code) + ")";
}

}  // namespace kivo::platform::gtk
