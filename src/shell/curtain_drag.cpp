#include "shell/curtain_drag.hpp"

#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/hold_watchdog.hpp"
#include "shell/messages.hpp"
#include "shell/selection.hpp"
#include "shell/windows.hpp"
#include "support/saturating.hpp"

namespace kivo::shell {
namespace {

using platform::HoldEvent;
using platform::HoldEventKind;

// The page's rule: below this many CSS pixels on either side a release is a
// click; 8 itself is enough.
constexpr double kMinSelectionSide = 8;

double usable_scale(double scale) { return scale > 0 && std::isfinite(scale) ? scale : 1.0; }

struct PageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

PageRect rect_of(PagePoint a, PagePoint b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

PagePoint page_point(const platform::Monitor& monitor, double x, double y) {
  const double s = usable_scale(monitor.scale_factor);
  return {(x - monitor.position.x) / s, (y - monitor.position.y) / s};
}

SelectionRequest request_of(const platform::Monitor& monitor, const PageRect& rect) {
  const double s = usable_scale(monitor.scale_factor);
  return {rect.x,
          rect.y,
          rect.width,
          rect.height,
          static_cast<double>(monitor.size.width) / s,
          static_cast<double>(monitor.size.height) / s};
}

// The page's size label: each side rounded to the nearest whole pixel,
// halves upward.
std::string size_label(const PageRect& rect) {
  const auto side = [](double v) { return support::round_to_i64(std::floor(v + 0.5)); };
  return std::to_string(side(rect.width)) + " × " + std::to_string(side(rect.height));
}

// The rectangle in the monitor's physical pixels, as the page's CSS pixels
// land on the screen.
std::optional<platform::CurtainSelection> curtain_selection(const CurtainDragState& drag) {
  if (!drag.start) return std::nullopt;
  const PageRect rect = rect_of(*drag.start, drag.current);
  const double s = usable_scale(drag.monitor.scale_factor);
  const std::int32_t left = support::round_to_i32(rect.x * s);
  const std::int32_t top = support::round_to_i32(rect.y * s);
  const std::int32_t right = support::round_to_i32((rect.x + rect.width) * s);
  const std::int32_t bottom = support::round_to_i32((rect.y + rect.height) * s);
  return platform::CurtainSelection{left,
                                    top,
                                    static_cast<std::uint32_t>(std::max(0, right - left)),
                                    static_cast<std::uint32_t>(std::max(0, bottom - top)),
                                    s,
                                    size_label(rect)};
}

// What an event asks for, carried out once the state's lock is released.
struct Effects {
  bool draw = false;
  std::optional<platform::CurtainSelection> selection;
  bool cancel = false;
  std::optional<SelectionRequest> submit;
  CurtainDragFlow flow = 0;
  bool take_back = false;  // the hold comes back from the window it follows
  bool clear_page = false;
  platform::WindowPtr show;    // the overlay whose showing waited
  platform::WindowPtr follow;  // the hold follows the overlay
};

void redraw(const CurtainDragState& drag, Effects& effects) {
  effects.draw = true;
  effects.selection = curtain_selection(drag);
}

// This side's drag has ended without a selection: the page gets the input
// once its window is asked for.
void native_drag_over(CurtainDragState& drag, Effects& effects) {
  if (!drag.page_ready) return;
  drag.native_owns = false;
  if (!drag.overlay) return;
  effects.follow = drag.overlay;
  if (drag.show_waits) {
    drag.show_waits = false;
    effects.show = drag.overlay;
  }
}

void carry_out(platform::Shell& shell, Effects effects);

// A submission failed as the page's would: the rectangle stays, the drag is
// this side's no longer.
void submission_failed(platform::Shell& shell, CurtainDragFlow flow) {
  auto state = shell.state<AppState>();
  if (!state) return;
  Effects effects;
  {
    auto drag = state->curtain_drag.lock();
    if (!drag || !(*drag)->active || (*drag)->flow != flow) return;
    (*drag)->submitting = false;
    native_drag_over(**drag, effects);
  }
  carry_out(shell, std::move(effects));
}

void submit(platform::Shell& shell, const SelectionRequest& request, CurtainDragFlow flow) {
  auto state = shell.state<AppState>();
  if (!state) return;
  // On success the toolbar has the screen and the flow's hold has ended.
  if (!submit_selection_request(shell, *state, request)) submission_failed(shell, flow);
}

void carry_out(platform::Shell& shell, Effects effects) {
  if (effects.cancel) {
    close_capture_flow(shell);
    return;
  }
  if (effects.draw) shell.screen_capture().draw_on_curtain(effects.selection);
  if (effects.clear_page) (void)shell.emit(std::string(kCurtainDragClearedEvent), nullptr);
  if (effects.take_back) {
    (void)shell.input_hold().hold(
        [&shell](const HoldEvent& event) { on_curtain_input(shell, event); });
  }
  if (effects.follow) shell.input_hold().follow(effects.follow);
  if (effects.show) (void)show_current_window(effects.show);
  if (effects.submit) submit(shell, *effects.submit, effects.flow);
}

bool is_wheel(std::uint32_t button) { return button >= 4 && button <= 7; }
std::uint32_t button_bit(std::uint32_t button) { return button < 32 ? 1u << button : 0; }

void on_motion(CurtainDragState& drag, PagePoint at, Effects& effects) {
  if (!drag.start || drag.submitting) return;
  drag.current = at;
  redraw(drag, effects);
}

void on_press(CurtainDragState& drag, std::uint32_t button, PagePoint at, Effects& effects) {
  if (is_wheel(button) || button == 0) return;
  if (drag.buttons != 0) {
    // One more button while the drag goes on changes nothing but the point.
    drag.buttons |= button_bit(button);
    on_motion(drag, at, effects);
    return;
  }
  drag.buttons |= button_bit(button);
  if (drag.submitting) return;
  drag.start = at;
  drag.current = at;
  if (drag.page_ready) {
    // The page's window is not on the screen yet: this drag is this side's
    // to the end, and the page's rectangle (if any) is gone.
    drag.native_owns = true;
    effects.take_back = true;
    effects.clear_page = std::exchange(drag.page_has_points, false);
  }
  redraw(drag, effects);
}

void on_release(CurtainDragState& drag, std::uint32_t button, PagePoint at, Effects& effects) {
  // The secondary press ended the flow (hold_watchdog.hpp); its release is nothing.
  if (is_wheel(button) || button == 0 || button == 3) return;
  drag.buttons &= ~button_bit(button);
  if (drag.buttons != 0) {
    on_motion(drag, at, effects);
    return;
  }
  if (!drag.start || drag.submitting) return;
  const PageRect rect = rect_of(*drag.start, at);
  if (rect.width < kMinSelectionSide || rect.height < kMinSelectionSide) {
    drag.start.reset();
    effects.clear_page = std::exchange(drag.page_has_points, false);
    redraw(drag, effects);
    native_drag_over(drag, effects);
    return;
  }
  drag.current = at;
  drag.submitting = true;
  drag.native_owns = true;  // until the submission has an answer
  redraw(drag, effects);
  const SelectionRequest request = request_of(drag.monitor, rect);
  if (drag.capture_stored) {
    effects.submit = request;
    effects.flow = drag.flow;
  } else {
    drag.waiting = request;
  }
}

void on_drag_event(CurtainDragState& d, const HoldEvent& event, Effects& effects) {
  const PagePoint at = page_point(d.monitor, event.x, event.y);
  switch (event.kind) {
    case HoldEventKind::kPress:
      on_press(d, event.button, at, effects);
      break;
    case HoldEventKind::kMotion:
      on_motion(d, at, effects);
      break;
    case HoldEventKind::kRelease:
      on_release(d, event.button, at, effects);
      break;
    default:
      break;  // the watch's facts that end nothing
  }
}

}  // namespace

std::optional<CurtainDragFlow> begin_curtain_drag(platform::Shell& shell,
                                                  const MonitorChoice& monitor) {
  auto begun = shell.main_queue().call<CurtainDragFlow>(
      [&shell, monitor]() -> platform::Result<CurtainDragFlow> {
        auto state = shell.state<AppState>();
        if (!state) return 0;
        CurtainDragFlow flow = 0;
        {
          auto drag = state->curtain_drag.lock();
          if (!drag) return 0;
          flow = (*drag)->flow + 1;
          **drag = CurtainDragState{};
          (*drag)->flow = flow;
          (*drag)->active = true;
          (*drag)->monitor_known = monitor.has_value();
          if (monitor) (*drag)->monitor = *monitor;
        }
        // A hold the desktop refuses leaves the capture as it was before the
        // hold existed: the overlay takes the input once it shows.
        (void)shell.input_hold().hold(
            [&shell](const HoldEvent& event) { on_curtain_input(shell, event); });
        return flow;
      });
  if (!begun) return std::nullopt;
  return *begun;
}

bool curtain_selection_waits(AppState& state, CurtainDragFlow flow) {
  auto drag = state.curtain_drag.lock();
  return drag && (*drag)->active && (*drag)->flow == flow && (*drag)->waiting.has_value();
}

void curtain_drag_capture_stored(platform::Shell& shell, CurtainDragFlow flow) {
  if (!shell.main_queue().is_main_thread()) {
    (void)shell.main_queue().post([&shell, flow] { curtain_drag_capture_stored(shell, flow); });
    return;
  }
  auto state = shell.state<AppState>();
  if (!state) return;
  std::optional<SelectionRequest> waiting;
  platform::Monitor monitor;
  {
    auto drag = state->curtain_drag.lock();
    if (!drag || !(*drag)->active || (*drag)->flow != flow) return;
    (*drag)->capture_stored = true;
    waiting = std::exchange((*drag)->waiting, std::nullopt);
    monitor = (*drag)->monitor;
  }
  if (!waiting) return;
  if (submit_selection_request(shell, *state, *waiting)) return;
  // The capture goes on as any other: the page takes over from the curtain.
  if (!shell.get_window(kOverlayLabel)) {
    (void)show_overlay_window(shell, monitor.position.x, monitor.position.y, monitor.size.width,
                              monitor.size.height, monitor.scale_factor);
  }
  submission_failed(shell, flow);
}

namespace {

void end_drag(platform::Shell& shell, std::optional<CurtainDragFlow> flow) {
  if (!shell.main_queue().is_main_thread()) {
    (void)shell.main_queue().post([&shell, flow] { end_drag(shell, flow); });
    return;
  }
  auto state = shell.state<AppState>();
  if (!state) {
    shell.input_hold().release();
    return;
  }
  {
    auto drag = state->curtain_drag.lock();
    if (drag) {
      if (flow && (*drag)->flow != *flow) return;
      const CurtainDragFlow kept = (*drag)->flow;
      **drag = CurtainDragState{};
      (*drag)->flow = kept;
    }
  }
  shell.input_hold().release();
  shell.screen_capture().draw_on_curtain(std::nullopt);
}

}  // namespace

void end_curtain_drag(platform::Shell& shell) { end_drag(shell, std::nullopt); }

void end_curtain_drag(platform::Shell& shell, CurtainDragFlow flow) { end_drag(shell, flow); }

CurtainDragFlow current_curtain_drag_flow(AppState& state) {
  auto drag = state.curtain_drag.lock();
  return drag ? (*drag)->flow : 0;
}

std::optional<TakenDrag> take_curtain_drag(platform::Shell& shell,
                                           const platform::WindowPtr& window) {
  auto state = shell.state<AppState>();
  if (!state || !window || window->label() != kOverlayLabel) return std::nullopt;
  auto drag = state->curtain_drag.lock();
  if (!drag || !(*drag)->active) return std::nullopt;
  CurtainDragState& d = **drag;
  d.page_ready = true;
  // A submission in flight keeps the drag here until it has its answer;
  // otherwise the page carries whatever is in progress from now on.
  d.native_owns = d.submitting;
  if (!d.start) return std::nullopt;
  d.page_has_points = true;
  return TakenDrag{*d.start, d.current};
}

platform::Status show_page_window(platform::Shell& shell, const platform::WindowPtr& window) {
  auto state = shell.state<AppState>();
  if (!state || !window || window->label() != kOverlayLabel) return show_current_window(window);
  bool follow = false;
  {
    auto drag = state->curtain_drag.lock();
    if (drag && (*drag)->active) {
      CurtainDragState& d = **drag;
      if (!d.page_ready) {
        // A page that did not take the drag starts with none of its own.
        d.page_ready = true;
        d.native_owns = d.submitting || (d.start && d.buttons != 0);
      }
      d.overlay = window;
      if (d.native_owns) {
        d.show_waits = true;
        return {};
      }
      follow = true;
    }
  }
  if (follow) shell.input_hold().follow(window);
  return show_current_window(window);
}

namespace {

// The monitor under an event's point, for a flow whose monitor the pointer
// chooses: looked up outside the state's lock.
std::optional<platform::Monitor> monitor_for(platform::Shell& shell, AppState& state,
                                             const HoldEvent& event) {
  // Only the pointer's events have a point; Esc and the watch's facts none.
  if (event.kind != HoldEventKind::kPress && event.kind != HoldEventKind::kMotion &&
      event.kind != HoldEventKind::kRelease) {
    return std::nullopt;
  }
  {
    auto drag = state.curtain_drag.lock();
    if (!drag || !(*drag)->active || (*drag)->monitor_known) return std::nullopt;
  }
  auto found = shell.monitor_from_point(std::floor(event.x), std::floor(event.y));
  if (!found || !*found) return std::nullopt;
  return **found;
}

}  // namespace

void on_curtain_input(platform::Shell& shell, const HoldEvent& event) {
  auto state = shell.state<AppState>();
  if (!state) return;
  const auto chosen = monitor_for(shell, *state, event);
  Effects effects;
  std::string_view notice;
  {
    auto drag = state->curtain_drag.lock();
    if (!drag || !(*drag)->active) return;
    CurtainDragState& d = **drag;
    if (!d.monitor_known && chosen) {
      d.monitor = *chosen;
      d.monitor_known = true;
    }
    const bool native_drag = d.native_owns && d.start && (d.buttons != 0 || d.submitting);
    if (const auto end = flow_end_for(event, native_drag)) {
      // The way out, whatever the drag, the hand-over, the page and the monitor.
      notice = flow_end_notice(*end);
      effects.cancel = true;
    } else if (d.monitor_known) {
      // Off every monitor, only the ways out mean anything.
      on_drag_event(d, event, effects);
    }
  }
  if (!notice.empty()) std::cerr << notice << std::endl;
  carry_out(shell, std::move(effects));
}

}  // namespace kivo::shell
