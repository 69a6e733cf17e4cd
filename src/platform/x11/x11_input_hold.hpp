#pragma once
// The input hold on X11, taken on GDK's own connection, where the global
// shortcut's key grab lives: while the shortcut's keys are still down only a
// core keyboard grab of this same connection replaces that grab (one from
// another connection, or an XInput 2 grab, is refused). So the keyboard is
// held with a core grab, and the pointer through GDK's device grab, which
// keeps GDK's XInput 2 event selection working.
//
// Held, both grabs are on a window of the hold's own (input only, off the
// screen) without owner events: every pointer event and every key is
// reported to it, whatever window is under the pointer (the curtain belongs
// to the capture's own connection), and goes to the handler. Followed, the
// pointer grab moves to the web view of the window once it is mapped, with
// owner events, and the keyboard is let go to the focused window: the page
// gets its input as usual, the pointer still when it leaves the window.

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/input_hold.hpp"
#include "platform/x11/x11.hpp"

namespace kivo::platform::x11 {}  // namespace kivo::platform::x11
namespace kivo::platform::gtk {
class WebWindow;
}  // namespace kivo::platform::gtk
namespace kivo::platform::x11 {

class X11InputHold final : public InputHold {
 public:
  // The scale from GDK's coordinates to physical pixels. Main thread, once
  // GDK is up: the window the hold reports to is mapped from here on, so
  // that it is viewable by the time a capture holds the input.
  explicit X11InputHold(std::function<int()> scale);
  ~X11InputHold() override;
  X11InputHold(const X11InputHold&) = delete;
  X11InputHold& operator=(const X11InputHold&) = delete;

  Status hold(HoldHandler handler) override;
  void follow(const WindowPtr& window) override;
  void release() override;

  // From the shell's event handler, before GTK sees the event: true when the
  // pointer event was the hold's (the handler got it, or it was dropped).
  bool handle_event(GdkEvent* event);
  // From the shell's X event filter: a key reported to the hold's window.
  // `shortcut` gets it first as if it had reached the root (the shortcut's
  // own keys, their release included); Esc goes to the handler. True when
  // the key was the hold's.
  bool handle_key(XEvent& event, const std::function<bool(XEvent&)>& shortcut);
  // From a window's map (or its reveal, where it was shown concealed): the
  // hold moves to it when it is the followed one.
  void window_mapped(gtk::WebWindow& window);
  // Whether nothing holds the input now but for that window: no hold, or
  // one that is to follow it (not one a drag on the curtain has taken back).
  bool may_follow(const gtk::WebWindow& window) const {
    return !held_ || follow_.lock().get() == &window;
  }

 private:
  bool grab_pointer(GdkWindow* window, bool owner_events, GdkCursor* cursor);
  // The catcher at the top-left corner of the pointer's monitor while held,
  // off the screen otherwise.
  void place_catcher(bool held);
  void deliver(const HoldEvent& event);
  GdkCursor* crosshair();
  GdkWindow* catcher();

  std::function<int()> scale_;
  HoldHandler handler_;
  std::weak_ptr<gtk::WebWindow> follow_;
  bool held_ = false;
  bool following_ = false;  // the pointer grab is on the followed window
  bool keyboard_ = false;   // the keyboard is held
  GdkCursor* cursor_ = nullptr;
  GdkWindow* catcher_ = nullptr;  // the window the held input is reported to
};

}  // namespace kivo::platform::x11
