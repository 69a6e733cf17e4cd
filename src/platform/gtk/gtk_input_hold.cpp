/*
 * Takes the pointer and keyboard in two stages and turns the grabbed events into HoldEvents.
 * hold() grabs on the root window, and from then on handle_event() passes presses, releases,
 * motion and Escape to the handler. follow() names the window that is to take over, and
 * window_mapped() moves the grab to its web view once that can be seen. After the move
 * handle_event() claims nothing more, so GTK and the page get the input, until release() ends
 * either stage.
 */
#include "platform/gtk/gtk_input_hold.hpp"

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/messages.hpp"
#include "platform/gtk/timing.hpp"

namespace kivo::platform::gtk {
namespace {

constexpr auto kCapabilities =
    static_cast<GdkSeatCapabilities>(GDK_SEAT_CAPABILITY_ALL_POINTING | GDK_SEAT_CAPABILITY_KEYBOARD);

GdkSeat* default_seat() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gdk_display_get_default_seat(display) : nullptr;
}

}  // namespace

GtkInputHold::~GtkInputHold() {
  if (cursor_) g_object_unref(cursor_);
}

GdkCursor* GtkInputHold::crosshair() {
  if (!cursor_) cursor_ = gdk_cursor_new_for_display(gdk_display_get_default(), GDK_CROSSHAIR);
  return cursor_;
}

// No display, no seat or a null window counts as a refused grab, just as a status other than
// success does.
bool GtkInputHold::grab(GdkWindow* window, bool owner_events, GdkCursor* cursor) {
  GdkSeat* seat = default_seat();
  if (!seat || !window) return false;
  const GdkGrabStatus status = gdk_seat_grab(seat, window, kCapabilities, owner_events ? TRUE : FALSE,
                                             cursor, nullptr, nullptr, nullptr);
  return status == GDK_GRAB_SUCCESS;
}

Status GtkInputHold::hold(HoldHandler handler) {
  // A hold starts on the root again: with following_ left true, handle_event() would ignore the
  // root's events.
  follow_.reset();
  following_ = false;
  if (!grab(gdk_get_default_root_window(), false, crosshair())) {
    held_ = false;
    handler_ = nullptr;
    return fail(std::string(kInputHoldRefused));
  }
  trace_point("input-held");
  handler_ = std::move(handler);
  held_ = true;
  return ok();
}

void GtkInputHold::follow(const WindowPtr& window) {
  if (!held_) return;
  auto web = std::dynamic_pointer_cast<WebWindow>(window);
  if (!web) return;
  follow_ = web;
  // A window that is already mapped may send no further map event, so the move is tried at once.
  if (web->gtk_window() && gtk_widget_get_mapped(GTK_WIDGET(web->gtk_window()))) {
    window_mapped(*web);
  }
}

void GtkInputHold::window_mapped(WebWindow& window) {
  auto followed = follow_.lock();
  if (!held_ || following_ || followed.get() != &window || window.destroyed()) return;
  GtkWidget* view = GTK_WIDGET(window.web_view());
  GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
  // GDK refuses a grab on a window that is not viewable. following_ stays false here, so a later
  // map can try again.
  if (!target || !gdk_window_is_viewable(target)) return;
  // The web view's own window: moves and the release keep reaching the page
  // when the pointer leaves the window, as a press inside it would have it.
  if (grab(target, true, nullptr)) {
    following_ = true;
    trace_point("input-follows", window.label());
  }
}

void GtkInputHold::release() {
  if (!held_) return;
  held_ = false;
  following_ = false;
  follow_.reset();
  handler_ = nullptr;
  if (GdkSeat* seat = default_seat()) gdk_seat_ungrab(seat);
  trace_point("input-released");
}

bool GtkInputHold::handle_event(GdkEvent* event) {
  if (!held_ || following_ || !event) return false;
  GdkWindow* root = gdk_get_default_root_window();
  if (event->any.window != root) return false;
  // Root coordinates become physical pixels: at scale 2, x_root 150.5 is reported as 301. Without
  // a scale function they pass unchanged.
  const double scale = scale_ ? scale_() : 1;
  HoldEvent hold;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      hold = {HoldEventKind::kPress, event->button.button, event->button.x_root * scale,
              event->button.y_root * scale};
      break;
    case GDK_BUTTON_RELEASE:
      hold = {HoldEventKind::kRelease, event->button.button, event->button.x_root * scale,
              event->button.y_root * scale};
      break;
    case GDK_MOTION_NOTIFY:
      hold = {HoldEventKind::kMotion, 0, event->motion.x_root * scale,
              event->motion.y_root * scale};
      break;
    case GDK_KEY_PRESS:
      // Other keys are claimed but dropped, so they reach neither the handler nor GTK.
      if (event->key.keyval != GDK_KEY_Escape) return true;
      hold = {HoldEventKind::kEscape, 0, 0, 0};
      break;
    // GDK sends these two in addition to the ordinary press, so no click is lost.
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_SCROLL:
      return true;  // the curtain has no use for them
    default:
      return false;
  }
  // The handler may end the hold (a cancel, a submission): it runs on a copy.
  HoldHandler handler = handler_;
  if (handler) handler(hold);
  return true;
}

}  // namespace kivo::platform::gtk
