#pragma once
// The input hold on X11, taken through GDK's own seat grab on GDK's
// connection: the global shortcut's key grab lives there too, so the hold
// can be taken while the shortcut's keys are still down (a grab from any
// other connection is refused then).
//
// Held, the grab is on the root window without owner events: every pointer
// event and every key is reported on the root, whatever window is under the
// pointer (the curtain belongs to the capture's own connection), and goes
// to the handler. Followed, the grab moves to the web view of the window once
// it is mapped, with owner events: the page gets the pointer as usual, and
// still when it leaves the window.

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/input_hold.hpp"

namespace kivo::platform::gtk {

class WebWindow;

class GtkInputHold final : public InputHold {
 public:
  // The scale from GDK's coordinates to physical pixels.
  explicit GtkInputHold(std::function<int()> scale) : scale_(std::move(scale)) {}
  ~GtkInputHold() override;
  GtkInputHold(const GtkInputHold&) = delete;
  GtkInputHold& operator=(const GtkInputHold&) = delete;

  Status hold(HoldHandler handler) override;
  void follow(const WindowPtr& window) override;
  void release() override;

  // From the shell's event handler, before GTK sees the event: true when the
  // event was the hold's (the handler got it, or it was dropped).
  bool handle_event(GdkEvent* event);
  // From a window's map: the hold moves to it when it is the followed one.
  void window_mapped(WebWindow& window);

 private:
  bool grab(GdkWindow* window, bool owner_events, GdkCursor* cursor);
  GdkCursor* crosshair();

  std::function<int()> scale_;
  HoldHandler handler_;
  std::weak_ptr<WebWindow> follow_;
  bool held_ = false;
  bool following_ = false;  // the grab is on the followed window
  GdkCursor* cursor_ = nullptr;
};

}  // namespace kivo::platform::gtk
