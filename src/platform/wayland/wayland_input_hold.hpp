#pragma once
// The input hold on a Wayland desktop. No program may grab the input there:
// the curtains play that part. Each takes the keyboard exclusively (the
// layer shell) or as the focused full-screen window, and a button pressed
// on one keeps the pointer there until its release (the pointer's implicit
// grab). Following a window, the hold stops reporting once that window is
// on the screen and no button is down on a curtain: a drag in progress
// ends on the curtain, where its press was, and is reported to the end.

#include <functional>
#include <memory>

#include "platform/input_hold.hpp"
#include "platform/wayland/wayland_curtains.hpp"
#include "platform/wayland/wayland_screen_capture.hpp"

namespace kivo::platform::wayland {

class WaylandInputHold final : public InputHold {
 public:
  // Main thread; both live as long as this.
  WaylandInputHold(WaylandCurtains& curtains, WaylandScreenCapture& capture);
  ~WaylandInputHold() override;
  WaylandInputHold(const WaylandInputHold&) = delete;
  WaylandInputHold& operator=(const WaylandInputHold&) = delete;

  Status hold(HoldHandler handler) override;
  void follow(const WindowPtr& window) override;
  void release() override;

  // From the session: a window of ours is mapped.
  void window_mapped(const Window& window);

 private:
  void deliver(const HoldEvent& event);
  // The hold follows its window from now on when it can.
  void try_follow();

  WaylandCurtains& curtains_;
  WaylandScreenCapture& capture_;
  HoldHandler handler_;
  std::weak_ptr<Window> follow_;
  bool held_ = false;
  bool following_ = false;
};

}  // namespace kivo::platform::wayland
