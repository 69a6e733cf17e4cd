#pragma once
// The notification-area icon: a GtkStatusIcon (XEmbed system tray). It is the
// one X11 tray that reports plain left clicks, which start a capture here;
// the StatusNotifier route (libayatana-appindicator) only offers a menu and
// cannot tell a left click. Right click (on release) opens the menu.

#include <functional>
#include <memory>

#include "platform/tray.hpp"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace kivo::platform::gtk {

class StatusTray final : public Tray {
 public:
  // scale: physical pixels per GDK unit, for the cursor of icon events.
  explicit StatusTray(std::function<int()> scale) : scale_(std::move(scale)) {}
  ~StatusTray() override;

  Status build(TraySpec spec) override;  // main thread
  // Takes the icon and its menu away (main thread); the handlers no longer run.
  void remove();

  // For tests: the GTK objects once built.
  GtkStatusIcon* status_icon() const { return icon_; }
  GtkWidget* menu() const { return menu_; }

 private:
  static int on_button_press(GtkStatusIcon* icon, void* event, void* self);
  static int on_button_release(GtkStatusIcon* icon, void* event, void* self);
  static void on_popup_menu(GtkStatusIcon* icon, unsigned button, unsigned time, void* self);
  static void on_item_activate(GtkWidget* item, void* self);
  void popup(unsigned button, unsigned time);

  std::function<int()> scale_;
  TraySpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace kivo::platform::gtk
