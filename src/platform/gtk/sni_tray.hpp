#pragma once
// The notification-area icon over D-Bus: a StatusNotifierItem, registered
// with the desktop's StatusNotifierWatcher, whose menu is served over
// com.canonical.dbusmenu. KDE shows it, GNOME with the AppIndicator
// extension, and the bars of wlroots desktops that have a tray; X11 and
// Wayland sessions alike. The item's Activate (the host's left click) is
// reported as a left click, down then up, so a left click starts a capture
// as the XEmbed icon's does; the host opens the menu itself on a right click.
//
// DesktopTray picks the route: the StatusNotifier item whenever a watcher
// runs, the XEmbed icon (StatusTray) on X11 while none does, and no icon at
// all otherwise. A watcher that appears later (a panel started after the
// program) gets the item at once, and the XEmbed icon goes.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/tray.hpp"
#include "platform/tray.hpp"

namespace kivo::platform::gtk {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// A menu label as dbusmenu reads it: an underscore there marks a mnemonic,
// so a literal one is doubled.
std::string dbusmenu_label(const std::string& text);

class SniTray {
 public:
  // item_id: the item's Id property (the program's identifier).
  explicit SniTray(std::string item_id);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  // What build refuses in a tray's description (a bad accelerator or picture),
  // in the words it reports it with.
  static Status check_spec(const TraySpec& spec);

  // Main thread: checks the description, exports the item and its menu on the
  // connection, and registers with the watcher whenever one is there.
  // on_watcher(true) once registered, (false) when there is no watcher or it
  // refused the item or went away.
  Status build(const TraySpec& spec, GDBusConnection* connection,
               std::function<void(bool registered)> on_watcher = {});
  // Main thread: the item and its menu leave the bus; the handlers no longer run.
  void remove();

  bool registered() const { return registered_; }
  // The bus name the item is registered under (once built).
  const std::string& bus_name() const { return bus_name_; }

 private:
  struct Entry {
    int dbus_id = 0;
    bool separator = false;
    MenuItem item;
    std::vector<std::string> shortcut;  // dbusmenu's key names, e.g. "Control", "Shift", "1"
  };

  static void on_item_call(GDBusConnection*, const char* sender, const char* path,
                           const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, void* self);
  static GVariant* on_item_property(GDBusConnection*, const char* sender, const char* path,
                                    const char* interface, const char* property, GError** error,
                                    void* self);
  static void on_menu_call(GDBusConnection*, const char* sender, const char* path,
                           const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, void* self);
  static GVariant* on_menu_property(GDBusConnection*, const char* sender, const char* path,
                                    const char* interface, const char* property, GError** error,
                                    void* self);
  static void on_name_acquired(GDBusConnection*, const char* name, void* self);
  static void on_name_lost(GDBusConnection*, const char* name, void* self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner,
                                  void* self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, void* self);
  static void on_registered(GObject* source, GAsyncResult* result, void* self);

  void try_register();
  void set_registered(bool registered);
  void click(MouseButton button, int x, int y);
  const Entry* entry(int dbus_id) const;
  GVariant* item_properties(const Entry* entry, GVariant* names) const;    // a{sv}, floating
  GVariant* layout(const Entry* entry, int depth, GVariant* names) const;  // (ia{sv}av)
  GVariant* icon_pixmaps() const;                                          // a(iiay), floating

  std::string item_id_;
  TraySpec spec_;
  std::vector<Entry> entries_;
  std::vector<unsigned char> icon_argb_;  // ARGB32, network byte order
  unsigned icon_width_ = 0;
  unsigned icon_height_ = 0;
  GDBusConnection* connection_ = nullptr;
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint name_owner_ = 0;
  guint watch_ = 0;
  bool name_acquired_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  std::string bus_name_;
  std::function<void(bool)> on_watcher_;
  // Tells pending D-Bus replies whether this tray still exists.
  std::shared_ptr<SniTray*> alive_;
};

// The program's tray: the StatusNotifier item where a watcher runs, else the
// XEmbed icon where it can show (X11), else nothing.
class DesktopTray final : public Tray {
 public:
  // xembed: the session is X11, where the XEmbed tray exists.
  DesktopTray(std::string item_id, std::function<int()> scale, bool xembed);
  ~DesktopTray() override;

  Status build(TraySpec spec) override;  // main thread
  void remove();                         // main thread

  // For tests.
  SniTray& sni() { return sni_; }
  StatusTray& status_tray() { return status_; }

 private:
  void watcher_changed(bool registered);

  SniTray sni_;
  StatusTray status_;
  bool xembed_ = false;
  bool built_ = false;
  std::string spec_id_;
};

}  // namespace kivo::platform::gtk
