#pragma once
// The program's app id for the desktop portal. A program that is not
// sandboxed gets its id from its systemd scope, which a start from a terminal
// or a launcher often lacks; xdg-desktop-portal 1.19.4 and later let it say
// its id instead, once, before any other portal call on its connection. The
// GlobalShortcuts portal needs an id, and GNOME keeps the screenshot
// permission under it. The id must be the name of the installed desktop
// file ("com.kivo.rulo" for com.kivo.rulo.desktop).

#include <gio/gio.h>

#include <string>

namespace kivo::platform::wayland {

// Registers the id with the host portal's Registry; false where the portal
// has no Registry (an older one, or none), which is no fault: the id then
// comes from the scope, as before.
bool register_host_app_id(GDBusConnection* bus, const std::string& app_id, int timeout_ms = 5000);

}  // namespace kivo::platform::wayland
