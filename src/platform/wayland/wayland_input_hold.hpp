#pragma once
// The input hold on a Wayland desktop. No program may grab the input there:
// the curtains play that part. Each takes the keyboard exclusively (the
// layer shell) or as the focused full-screen window, and a button pressed
// on one keeps the pointer there until its release (the pointer's implicit
// grab). Every event comes from a curtain, and the curtains stay above the
// window the hold follows until that window has drawn and they are handed
// over (lowered; a drag in progress keeps its curtain until its release):
// the window has had none of it, so the hold reports whatever lands on them
// until then. A press between the window's showing and the hand-over is
// not lost, and a drag ends on the curtain where its press was.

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
  // The curtains' hand-over ends what the hold reports (see above).
  void follow(const WindowPtr&) override {}
  void release() override;

 private:
  void deliver(const HoldEvent& event);

  WaylandCurtains& curtains_;
  WaylandScreenCapture& capture_;
  HoldHandler handler_;
  bool held_ = false;
};

}  // namespace kivo::platform::wayland
