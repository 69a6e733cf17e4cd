#include "platform/wayland/wayland_input_hold.hpp"

#include "platform/gtk/timing.hpp"

namespace kivo::platform::wayland {

WaylandInputHold::WaylandInputHold(WaylandCurtains& curtains, WaylandScreenCapture& capture)
    : curtains_(curtains), capture_(capture) {
  curtains_.set_input([this](const HoldEvent& event) { deliver(event); });
}

WaylandInputHold::~WaylandInputHold() { curtains_.set_input(nullptr); }

Status WaylandInputHold::hold(HoldHandler handler) {
  // The curtains catch the input from here on, before the picture is in.
  capture_.arm();
  handler_ = std::move(handler);
  held_ = true;
  gtk::trace_point("input-held", "curtains");
  return ok();
}

void WaylandInputHold::release() {
  held_ = false;
  handler_ = nullptr;
}

void WaylandInputHold::deliver(const HoldEvent& event) {
  // A curtain's event is the hold's, followed window or not (see the header).
  if (!held_ || !handler_) return;
  // The handler may end the hold (a cancel, a submission): it runs on a copy.
  HoldHandler handler = handler_;
  handler(event);
}

}  // namespace kivo::platform::wayland
