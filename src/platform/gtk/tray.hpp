#pragma once
// The notification-area icon of X11's XEmbed system tray: a GtkStatusIcon.
// It reports plain left clicks, which start a capture here. Right click (on
// release) opens the menu. Where a StatusNotifier watcher runs, the item on
// the bus (sni_tray.hpp) stands in for it.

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
  // Shows or hides the built icon (main thread), as when another tray route takes over.
  void set_visible(bool visible);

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
