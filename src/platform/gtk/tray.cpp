/*
 * Turns a TraySpec into a GTK menu and status icon, then translates GTK's signals into the spec's
 * callbacks. build() prepares everything in locals and stores it in the object only at the end, so
 * a failed build leaves the tray unbuilt. Each signal carries the StatusTray as its data, so
 * remove() has to cut those connections before the object goes. A non-null icon_ marks the tray as
 * built.
 */
#include "platform/gtk/tray.hpp"

#include <gtk/gtk.h>

#include <cstring>

#include "platform/gtk/messages.hpp"
#include "platform/shortcut.hpp"

// GtkStatusIcon and gtk_menu_popup are marked deprecated in GTK 3, but they
// are the X11 system-tray protocol; nothing replaces them within GTK 3.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kivo::platform::gtk {
namespace {

constexpr const char* kItemIdKey = "kivo-item-id";

MouseButton button_of(guint button) {
  switch (button) {
    case 1:
      return MouseButton::kLeft;
    case 3:
      return MouseButton::kRight;
    default:
      return MouseButton::kMiddle;
  }
}

// Writes mods only on success; on failure the caller's value stays as it was.
Result<guint> parse_accelerator(const std::string& text, GdkModifierType* mods) {
  auto shortcut = parse_shortcut(text);
  if (!shortcut) return fail(fill(kTrayBadAccelerator, {text}));
  // GDK's key names are case-sensitive, so a single letter is lowered: "S" is looked up as "s",
  // while "F5" goes unchanged. The temporary string lives until the call returns, which keeps its
  // c_str() valid.
  const guint key = gdk_keyval_from_name(
      shortcut->key.size() == 1
          ? std::string(1, static_cast<char>(std::tolower(shortcut->key[0]))).c_str()
          : shortcut->key.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return fail(fill(kTrayBadAccelerator, {text}));
  unsigned m = 0;
  if (shortcut->ctrl) m |= GDK_CONTROL_MASK;
  if (shortcut->shift) m |= GDK_SHIFT_MASK;
  if (shortcut->alt) m |= GDK_MOD1_MASK;
  if (shortcut->super) m |= GDK_SUPER_MASK;
  *mods = static_cast<GdkModifierType>(m);
  return key;
}

}  // namespace

StatusTray::~StatusTray() { remove(); }

void StatusTray::remove() {
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }
  if (icon_) {
    // Someone else may still hold a reference to the icon, so the handlers are cut before ours is
    // dropped; none can then reach a dead tray.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    icon_ = nullptr;
  }
}

void StatusTray::set_visible(bool visible) {
  if (icon_) gtk_status_icon_set_visible(icon_, visible);
}

Status StatusTray::build(TraySpec spec) {
  // remove() clears icon_, so the tray can be built again after it.
  if (icon_) return fail(fill(kTrayAlreadyBuilt, {spec_.id}));
  GtkWidget* menu = gtk_menu_new();
  // Takes a reference of our own, which gtk_widget_destroy does not release; hence the
  // g_object_unref after each destroy of the menu.
  g_object_ref_sink(menu);
  for (const MenuEntry& entry : spec.menu) {
    if (std::holds_alternative<MenuSeparator>(entry)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    const auto& item = std::get<MenuItem>(entry);
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.accelerator) {
      GdkModifierType mods{};
      auto key = parse_accelerator(*item.accelerator, &mods);
      if (!key) {
        gtk_widget_destroy(widget);
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        return std::unexpected(key.error());
      }
      // This only draws the shortcut beside the text; no accelerator group is involved, so
      // pressing the keys does not activate the item.
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), *key, mods);
      }
    }
    // The widget owns this copy of the id and frees it with itself, so on_item_activate needs no
    // lookup in the spec.
    g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  GtkStatusIcon* icon = nullptr;
  if (spec.icon && spec.icon->pixels && spec.icon->width > 0 && spec.icon->height > 0) {
    // Four bytes a pixel, rows without padding: a 32 x 32 icon takes 4096 bytes with a row stride
    // of 128. g_bytes_new copies them, so the caller's pixels need not outlive this call.
    const std::size_t bytes = std::size_t{spec.icon->width} * spec.icon->height * 4;
    GBytes* data = g_bytes_new(spec.icon->pixels, bytes);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        data, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon->width),
        static_cast<int>(spec.icon->height), static_cast<int>(spec.icon->width * 4));
    g_bytes_unref(data);
    if (!pixbuf) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      return fail(std::string(kTrayBadIcon));
    }
    icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
  } else {
    icon = gtk_status_icon_new();
  }
  gtk_status_icon_set_tooltip_text(icon, spec.tooltip.c_str());
  gtk_status_icon_set_name(icon, spec.id.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), this);
  gtk_status_icon_set_visible(icon, TRUE);

  spec_ = std::move(spec);
  menu_ = menu;
  icon_ = icon;
  return ok();
}

int StatusTray::on_button_press(GtkStatusIcon*, void* raw, void* data) {
  auto* self = static_cast<StatusTray*>(data);
  const auto* event = static_cast<GdkEventButton*>(raw);
  // GDK sends this in addition to the third plain press, which has already been reported as a
  // click.
  if (event->type == GDK_3BUTTON_PRESS) return TRUE;
  TrayIconEvent out;
  // A double click reaches the handler as click down, click up, click down, double click, click
  // up, because GDK sends the second plain press before the double one.
  out.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::kDoubleClick
                                              : TrayIconEvent::Kind::kClick;
  out.icon_id = self->spec_.id;
  out.button = button_of(event->button);
  out.state = ButtonState::kDown;
  const int scale = self->scale_ ? self->scale_() : 1;
  // GDK units become physical pixels: x_root 100 at scale 2 gives 200. Without a scale function
  // the factor is 1.
  out.cursor = {event->x_root * scale, event->y_root * scale};
  if (self->spec_.on_icon_event) self->spec_.on_icon_event(out);
  // Handled here: the icon's own activate / popup-menu reactions to a press
  // would open the menu on press and report left clicks on press.
  return TRUE;
}

int StatusTray::on_button_release(GtkStatusIcon*, void* raw, void* data) {
  auto* self = static_cast<StatusTray*>(data);
  const auto* event = static_cast<GdkEventButton*>(raw);
  TrayIconEvent out;
  out.kind = TrayIconEvent::Kind::kClick;
  out.icon_id = self->spec_.id;
  out.button = button_of(event->button);
  out.state = ButtonState::kUp;
  const int scale = self->scale_ ? self->scale_() : 1;
  out.cursor = {event->x_root * scale, event->y_root * scale};
  // The menu opens on release of the right button (or the left one when so
  // configured), before the handler runs, as a menu is expected to.
  if (event->button == 3 || (event->button == 1 && self->spec_.menu_on_left_click)) {
    self->popup(event->button, event->time);
  }
  // gtk_menu_popup does not wait for a choice, so this runs while the menu may still be open.
  if (self->spec_.on_icon_event) self->spec_.on_icon_event(out);
  return TRUE;
}

// Presses are consumed in on_button_press, so this serves menu requests that reach the icon
// another way.
void StatusTray::on_popup_menu(GtkStatusIcon*, unsigned button, unsigned time, void* data) {
  static_cast<StatusTray*>(data)->popup(button, time);
}

void StatusTray::popup(unsigned button, unsigned time) {
  if (!menu_ || !icon_) return;
  gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button,
                 time);
}

void StatusTray::on_item_activate(GtkWidget* item, void* data) {
  auto* self = static_cast<StatusTray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && self->spec_.on_menu_event) self->spec_.on_menu_event(id);
}

}  // namespace kivo::platform::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
