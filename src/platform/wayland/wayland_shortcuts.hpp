#pragma once
// The global shortcut in a Wayland session. No Wayland client may grab keys,
// so the desktop must report the combination or run a command for it. The
// route is picked at the first registration:
//   - the GlobalShortcuts portal where it exists (KDE, GNOME 48 and later):
//     the shortcut is offered in CreateSession with its preferred trigger,
//     which KWin binds without a dialog (with the shifted keysym, which is
//     what KWin matches); where the session does not list it afterwards,
//     BindShortcuts lets the desktop ask the user. Which trigger it gets is
//     then the desktop's and the user's: none is no failure. Activated is
//     the press, Deactivated the release;
//   - GNOME before 48: a custom keybinding of the media-keys settings, added
//     at start under a path of the program's own and taken out at the end;
//     the user's own keybindings stay as they are, and one of them on the
//     same keys means the combination is taken (unless it runs the
//     program's forwarding start: then it serves as it is);
//   - sway: a bindsym for the session through the IPC socket to a "nop"
//     naming the program, taken back at the end; sway's binding event, to
//     which the route subscribes, is the press (nothing is started for it). A
//     bindsym of the same keys in the user's configuration means the
//     combination is taken (again unless it runs the forwarding start);
//   - elsewhere nothing is bound, and the user may bind the program's
//     forwarding start (below) in the desktop's own settings.
// A keybinding (or the user's own bindsym) runs the program with kShortcutFlag: that start
// hands over to the running instance, which takes it as a press and release
// of the registered shortcut (press_forwarded), on any route.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/forwarded_shortcut.hpp"
#include "platform/shortcut.hpp"

namespace kivo::platform::wayland {

inline constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* kCustomKeybindingSchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr const char* kCustomKeybindingsBase =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

enum class ShortcutRoute { kUndecided, kPortal, kGnomeKeybinding, kSwayIpc, kForwardOnly };

struct WaylandShortcutsOptions {
  std::string app_id;       // "com.kivo.rulo": names the portal session and the keybinding
  std::string name;         // what the desktop's settings call the shortcut
  std::string program;      // the program's path, for the bindings' command
  std::string desktop;      // XDG_CURRENT_DESKTOP
  std::string sway_socket;  // SWAYSOCK
  // The session bus; null: none (the portal route is left out).
  GDBusConnection* bus = nullptr;
  // The keysym name the key gives with Shift ("exclam" for "1" on a US
  // layout), for KWin's form of the trigger; empty when unknown.
  std::function<std::string(const std::string& key)> shifted_key;
  // How long a portal request may take before the route is given up.
  int portal_timeout_ms = 10000;
};

// The options of this process: its environment, its path, the session bus
// and the keyboard layout GDK knows.
WaylandShortcutsOptions default_shortcuts_options(std::string app_id, std::string name);

class WaylandShortcuts final : public GlobalShortcuts, public gtk::ForwardedShortcut {
 public:
  explicit WaylandShortcuts(WaylandShortcutsOptions options);
  ~WaylandShortcuts() override;
  WaylandShortcuts(const WaylandShortcuts&) = delete;
  WaylandShortcuts& operator=(const WaylandShortcuts&) = delete;

  // Main thread (the setup step registers the one shortcut).
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  // Main thread: a start made by a binding reached the instance.
  bool press_forwarded() override;
  // Main thread, at the end: every binding is taken back.
  void release_all();

  ShortcutRoute route() const { return route_; }

  class Route;

 private:
  struct Registration {
    Shortcut shortcut;
    ShortcutHandler handler;
  };
  void choose_route();
  void activated(const std::string& portal_id, ShortcutState state);

  WaylandShortcutsOptions options_;
  ShortcutRoute route_ = ShortcutRoute::kUndecided;
  std::unique_ptr<Route> binder_;
  std::vector<Registration> registrations_;
};

// Runs one command of sway's over its IPC socket and waits for its answer.
// Any thread.
Status sway_run_command(const std::string& socket_path, const std::string& command);

}  // namespace kivo::platform::wayland
