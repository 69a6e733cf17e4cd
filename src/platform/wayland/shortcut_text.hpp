#pragma once
// How each Wayland desktop writes a key combination, and the edits the
// shortcut routes make to what the desktop keeps. Pure functions: the routes
// (wayland_shortcuts.hpp) talk to the desktops.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shortcut.hpp"

namespace kivo::platform::wayland {

// The GlobalShortcuts portal's id for the shortcut: stable across runs, since
// the desktop keeps the user's trigger under it ("ctrl+shift+1").
std::string portal_shortcut_id(const Shortcut& shortcut);

// The portal's preferred trigger, in the XDG shortcut format ("CTRL+SHIFT+1").
// shifted_key, when given, is the keysym name the key gives with Shift on the
// user's layout ("exclam"): KWin matches only that form, without SHIFT
// ("CTRL+exclam").
std::string portal_trigger(const Shortcut& shortcut, std::string_view shifted_key = {});

// GNOME's accelerator text ("<Control><Shift>1").
std::string gnome_accelerator(const Shortcut& shortcut);
// Whether two GNOME accelerators name the same keys: modifier names in any
// order and spelling (<Primary>, <Ctrl>, <Control>), the key in either case.
bool same_gnome_accelerator(std::string_view a, std::string_view b);

// The custom-keybindings list with the program's entry added once (kept where
// it already is), or taken out; every other entry stays as it is, in its order.
std::vector<std::string> with_keybinding(std::vector<std::string> list, const std::string& path);
std::vector<std::string> without_keybinding(std::vector<std::string> list, const std::string& path);

// sway's key combination ("ctrl+shift+1").
std::string sway_combo(const Shortcut& shortcut);
// The command the program's binding for the session runs: a "nop" naming the
// program by its app id, which sway reports in its binding event and which
// does nothing else.
std::string sway_binding_marker(const std::string& app_id);
// Whether a binding event's command is that marker.
bool is_sway_binding_marker(std::string_view command, const std::string& app_id);
// The IPC commands that bind the combination to a command for the session and
// take the binding away again.
std::string sway_bind_command(const Shortcut& shortcut, const std::string& command);
std::string sway_unbind_command(const Shortcut& shortcut);
// What the user's sway configuration binds the combination to in the default
// mode (bindsym lines and blocks, with $variables from set lines): the
// command ("exec foot"), or nothing where the keys are free.
std::optional<std::string> sway_config_binding(std::string_view config, const Shortcut& shortcut);

// Whether a binding's command (GNOME's, or sway's after "exec") is the
// program's own forwarding start: the program (by its file name) with the
// flag. The user may have bound the keys so; they then hold them for us.
bool runs_forwarding_start(std::string_view command, const std::string& program);

// The shell command a desktop binding runs: the program with the flag that
// makes its start a press of the shortcut, quoted for a POSIX shell.
std::string forwarding_command(const std::string& program);

}  // namespace kivo::platform::wayland
