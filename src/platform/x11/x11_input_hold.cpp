#include "platform/x11/x11_input_hold.hpp"

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/timing.hpp"
#include "platform/x11/messages.hpp"
#include "platform/x11/x11_error_trap.hpp"

namespace kivo::platform::x11 {
namespace {

constexpr auto kPointerEvents = static_cast<GdkEventMask>(
    GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
    GDK_SMOOTH_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);

GdkDevice* pointer_device() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

}  // namespace

X11InputHold::X11InputHold(std::function<int()> scale) : scale_(std::move(scale)) {
  (void)catcher();
}

X11InputHold::~X11InputHold() {
  if (cursor_) g_object_unref(cursor_);
  if (catcher_) gdk_window_destroy(catcher_);
}

GdkCursor* X11InputHold::crosshair() {
  if (!cursor_) cursor_ = gdk_cursor_new_for_display(gdk_display_get_default(), GDK_CROSSHAIR);
  return cursor_;
}

GdkWindow* X11InputHold::catcher() {
  if (catcher_) return catcher_;
  // A grab reports every event to its window when owner events are off, so
  // any viewable window of this connection will do: a pixel, off the screen
  // until a hold places it (place_catcher).
  GdkWindowAttr attributes{};
  attributes.x = -10;
  attributes.y = -10;
  attributes.width = 1;
  attributes.height = 1;
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.window_type = GDK_WINDOW_TEMP;
  attributes.override_redirect = TRUE;
  attributes.event_mask = kPointerEvents | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK;
  catcher_ = gdk_window_new(gdk_get_default_root_window(), &attributes,
                            GDK_WA_X | GDK_WA_Y | GDK_WA_NOREDIR);
  gdk_window_show_unraised(catcher_);
  return catcher_;
}

bool X11InputHold::grab_pointer(GdkWindow* window, bool owner_events, GdkCursor* cursor) {
  GdkDevice* pointer = pointer_device();
  if (!pointer || !window) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GdkGrabStatus status =
      gdk_device_grab(pointer, window, GDK_OWNERSHIP_NONE, owner_events ? TRUE : FALSE,
                      kPointerEvents, cursor, GDK_CURRENT_TIME);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return status == GDK_GRAB_SUCCESS;
}

void X11InputHold::place_catcher(bool held) {
  GdkWindow* window = catcher();
  int x = -10;
  int y = -10;
  if (held) {
    // At the top-left corner of the monitor under the pointer, where the
    // overlay will stand: events the server reported to the catcher just
    // before the grab moves to the overlay carry the catcher's coordinates,
    // and GDK hands them on to the overlay as they are.
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = pointer_device();
    int px = 0;
    int py = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &px, &py);
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, px, py)) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      x = area.x;
      y = area.y;
    }
  }
  gdk_window_move(window, x, y);
}

Status X11InputHold::hold(HoldHandler handler) {
  follow_.reset();
  following_ = false;
  place_catcher(true);
  if (!grab_pointer(catcher(), false, crosshair())) {
    release();
    return fail(std::string(gtk::kInputHoldRefused));
  }
  Display* display = x_display();
  keyboard_ = XGrabKeyboard(display, GDK_WINDOW_XID(catcher()), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime) == GrabSuccess;
  gtk::trace_point("input-held", keyboard_ ? "pointer keyboard" : "pointer");
  handler_ = std::move(handler);
  held_ = true;
  return ok();
}

void X11InputHold::follow(const WindowPtr& window) {
  if (!held_) return;
  auto web = std::dynamic_pointer_cast<gtk::WebWindow>(window);
  if (!web) return;
  follow_ = web;
  if (web->concealed()) {
    web->reveal_when_ready();  // it tells the hold when it has the screen
    return;
  }
  if (web->gtk_window() && gtk_widget_get_mapped(GTK_WIDGET(web->gtk_window()))) {
    window_mapped(*web);
  }
}

void X11InputHold::window_mapped(gtk::WebWindow& window) {
  auto followed = follow_.lock();
  if (!held_ || following_ || followed.get() != &window || window.destroyed() ||
      window.concealed()) {
    return;
  }
  GtkWidget* view = GTK_WIDGET(window.web_view());
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  if (!target || !gdk_window_is_viewable(target)) return;
  // The web view's own window: moves and the release keep reaching the page
  // when the pointer leaves the window, as a press inside it would have it.
  if (!grab_pointer(target, true, nullptr)) return;
  following_ = true;
  if (keyboard_) {
    XUngrabKeyboard(x_display(), CurrentTime);
    keyboard_ = false;
  }
  gtk::trace_point("input-follows", window.label());
}

void X11InputHold::release() {
  const bool was_held = held_;
  // Off the screen again, where it can catch no click while nothing is held.
  if (catcher_) place_catcher(false);
  held_ = false;
  following_ = false;
  follow_.reset();
  handler_ = nullptr;
  if (keyboard_) {
    XUngrabKeyboard(x_display(), CurrentTime);
    keyboard_ = false;
  }
  if (GdkDevice* pointer = pointer_device()) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_device_ungrab(pointer, GDK_CURRENT_TIME);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (was_held) gtk::trace_point("input-released");
}

void X11InputHold::deliver(const HoldEvent& event) {
  // The handler may end the hold (a cancel, a submission): it runs on a copy.
  HoldHandler handler = handler_;
  if (handler) handler(event);
}

bool X11InputHold::handle_event(GdkEvent* event) {
  if (!held_ || following_ || !event || !catcher_ || event->any.window != catcher_) return false;
  const double scale = scale_ ? scale_() : 1;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      deliver({event->type == GDK_BUTTON_PRESS ? HoldEventKind::kPress : HoldEventKind::kRelease,
               event->button.button, event->button.x_root * scale, event->button.y_root * scale});
      return true;
    case GDK_MOTION_NOTIFY:
      deliver(
          {HoldEventKind::kMotion, 0, event->motion.x_root * scale, event->motion.y_root * scale});
      return true;
    case GDK_KEY_PRESS:
      if (event->key.keyval == GDK_KEY_Escape) deliver({HoldEventKind::kEscape, 0, 0, 0});
      return true;
    default:
      return true;  // the curtain has no use for the rest (wheel, crossings)
  }
}

bool X11InputHold::handle_key(XEvent& event, const std::function<bool(XEvent&)>& shortcut) {
  if (event.type != KeyPress && event.type != KeyRelease) return false;
  if (!catcher_ || event.xkey.window != GDK_WINDOW_XID(catcher_)) return false;
  // The shortcut's keys are the shortcut's, as on any other window.
  XEvent as_on_root = event;
  as_on_root.xkey.window = DefaultRootWindow(event.xkey.display);
  if (shortcut && shortcut(as_on_root)) return true;
  if (held_ && !following_ && event.type == KeyPress &&
      XLookupKeysym(&event.xkey, 0) == XK_Escape) {
    deliver({HoldEventKind::kEscape, 0, 0, 0});
  }
  return true;
}

}  // namespace kivo::platform::x11
