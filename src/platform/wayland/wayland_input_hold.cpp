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
  follow_.reset();
  following_ = false;
  held_ = true;
  gtk::trace_point("input-held", "curtains");
  return ok();
}

void WaylandInputHold::follow(const WindowPtr& window) {
  if (!held_ || !window) return;
  follow_ = window;
  try_follow();
}

void WaylandInputHold::window_mapped(const Window& window) {
  auto followed = follow_.lock();
  if (held_ && followed.get() == &window) try_follow();
}

void WaylandInputHold::try_follow() {
  auto window = follow_.lock();
  if (!held_ || following_ || !window || curtains_.button_down()) return;
  auto visible = window->is_visible();
  if (visible && *visible) following_ = true;
}

void WaylandInputHold::release() {
  held_ = false;
  following_ = false;
  follow_.reset();
  handler_ = nullptr;
}

void WaylandInputHold::deliver(const HoldEvent& event) {
  if (!held_ || following_ || !handler_) return;
  // The handler may end the hold (a cancel, a submission): it runs on a copy.
  HoldHandler handler = handler_;
  handler(event);
  // A drag that kept the hold from following its window has ended.
  if (event.kind == HoldEventKind::kRelease) try_follow();
}

}  // namespace kivo::platform::wayland
