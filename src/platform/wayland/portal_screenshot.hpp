#pragma once
// The whole desktop's picture through the Screenshot portal
// (org.freedesktop.portal.Screenshot, interactive=false), the route every
// Wayland desktop offers an unprivileged program.
//
// The answer comes as a Response signal on a Request object whose path the
// caller can name beforehand (handle_token), so the signal is subscribed to
// before the call and a quick answer is never missed. Some portal versions
// never answer when their backend cannot show a dialog: the wait ends at a
// time-out with a clear failure. The portal leaves its PNG file behind (in
// /tmp, the home folder, ~/Pictures): it is read and deleted at once.

#include <gio/gio.h>

#include <chrono>
#include <string>

#include "platform/types.hpp"

namespace kivo::platform::wayland {

struct PortalOptions {
  // How long the portal may take to answer before the capture gives up.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // The bus the portal is on; empty: the session bus.
  std::string bus_address;
};

// Takes the picture and waits for it on the calling thread (not the main
// thread: the wait runs a main context of its own), at most the time-out.
// Cancelling `cancel` (any thread) ends the wait with kCaptureCancelled.
// The pixels are 8-bit RGBA with alpha 255.
Result<RgbaImage> take_portal_screenshot(const PortalOptions& options, GCancellable* cancel);

// The Request object the portal makes for a call from this bus name with
// this token: /org/freedesktop/portal/desktop/request/SENDER/TOKEN, the
// sender without its leading colon and with '_' for each '.'.
std::string portal_request_path(const std::string& unique_name, const std::string& token);

}  // namespace kivo::platform::wayland
