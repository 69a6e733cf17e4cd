/*
 * Carries out what is asked of a simulated window and records the result. Changing calls go
 * through request(), which runs apply() at once on the main thread and posts it from other
 * threads; a destroy is posted from the main thread too. apply() turns away a destroyed window or
 * an injected failure, then changes state_ and logs. Queries go through query(), which reads on
 * the main thread and logs nothing. mutex_ guards shell_ and state_ and is not recursive, so code
 * that holds it must not call shell(), state() or another locking method.
 */
#include "platform/sim/sim_window.hpp"

#include <sstream>

#include "platform/sim/messages.hpp"
#include "platform/sim/sim_shell.hpp"
#include "support/saturating.hpp"

namespace kivo::platform::sim {

const char* to_string(WindowOp op) {
  switch (op) {
    case WindowOp::kCreate:
      return "create";
    case WindowOp::kShow:
      return "show";
    case WindowOp::kHide:
      return "hide";
    case WindowOp::kSetFocus:
      return "set_focus";
    case WindowOp::kSetDecorations:
      return "set_decorations";
    case WindowOp::kSetShadow:
      return "set_shadow";
    case WindowOp::kSetInnerSize:
      return "set_inner_size(logical)";
    case WindowOp::kSetInnerSizePhysical:
      return "set_inner_size(physical)";
    case WindowOp::kSetOuterPosition:
      return "set_outer_position";
    case WindowOp::kDestroy:
      return "destroy";
    case WindowOp::kOuterPosition:
      return "outer_position";
    case WindowOp::kInnerSize:
      return "inner_size";
    case WindowOp::kCurrentMonitor:
      return "current_monitor";
    case WindowOp::kIsVisible:
      return "is_visible";
  }
  // Reached only by a value outside the enumerators, since the switch names them all and has no
  // default.
  return "?";
}

namespace {

// Writes the argument with its own leading space, so an operation without one adds nothing to the
// line. std::visit needs an overload for each alternative of OpValue, so a new alternative needs
// one here too.
struct ValuePrinter {
  std::ostream& out;
  void operator()(std::monostate) const {}
  void operator()(bool on) const { out << ' ' << (on ? "on" : "off"); }
  void operator()(LogicalSize s) const { out << ' ' << s.width << " x " << s.height << " logical"; }
  void operator()(PhysicalSize s) const { out << ' ' << s.width << " x " << s.height; }
  void operator()(PhysicalPosition p) const { out << " (" << p.x << ", " << p.y << ')'; }
  void operator()(const std::string& s) const { out << " \"" << s << '"'; }
};

}  // namespace

// A refused set_shadow(false) on "toolbar" reads: toolbar set_shadow off [failed].
std::string to_string(const OpEntry& entry) {
  std::ostringstream out;
  out << entry.label << ' ' << to_string(entry.op);
  std::visit(ValuePrinter{out}, entry.value);
  if (entry.failed) out << " [failed]";
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const OpEntry& entry) {
  return out << to_string(entry);
}

// spec_ and detached_ are const from here on, which is why label(), spec() and detached() take no
// lock.
SimWindow::SimWindow(SimShell* shell, WindowSpec spec, SimWindowState initial, bool detached)
    : spec_(std::move(spec)), detached_(detached), shell_(shell), state_(std::move(initial)) {}

// The lock covers only the read of the pointer. Callers test the copy for null, which it is once
// orphan() has run.
SimShell* SimWindow::shell() const {
  std::lock_guard lock(mutex_);
  return shell_;
}

// Returns a copy, so its fields belong to one moment; two calls in a row may see different states.
SimWindowState SimWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Touches this window's flag alone and writes no log entry.
void SimWindow::set_focused(bool on) {
  std::lock_guard lock(mutex_);
  state_.focused = on;
}

// All three flags change under one lock, so no snapshot shows a destroyed window still visible or
// focused. Title, size and position stay readable.
void SimWindow::mark_destroyed() {
  std::lock_guard lock(mutex_);
  state_.destroyed = true;
  state_.visible = false;
  state_.focused = false;
}

// From here on request(), apply() and query() answer kShellGone, while state() still works.
void SimWindow::orphan() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

Status SimWindow::show() { return request(WindowOp::kShow, {}); }
Status SimWindow::hide() { return request(WindowOp::kHide, {}); }
Status SimWindow::destroy() { return request(WindowOp::kDestroy, {}); }
Status SimWindow::set_focus() { return request(WindowOp::kSetFocus, {}); }
Status SimWindow::set_decorations(bool on) { return request(WindowOp::kSetDecorations, on); }
Status SimWindow::set_shadow(bool on) { return request(WindowOp::kSetShadow, on); }
Status SimWindow::set_inner_size(LogicalSize size) {
  return request(WindowOp::kSetInnerSize, size);
}
Status SimWindow::set_inner_size(PhysicalSize size) {
  return request(WindowOp::kSetInnerSizePhysical, size);
}
Status SimWindow::set_outer_position(PhysicalPosition position) {
  return request(WindowOp::kSetOuterPosition, position);
}

// On the main thread the result is that of the operation itself. From a worker it says only
// whether the work was queued: what apply() returns later is dropped, though an injected failure
// still shows in the log.
Status SimWindow::request(WindowOp op, OpValue value) {
  SimShell* owner = shell();
  if (owner == nullptr) return fail(kShellGone);
  MainQueue& queue = owner->main_queue();
  // The queued lambdas hold this pointer, so the window outlives its last outside owner until they
  // have run. It needs a window already owned by a shared_ptr.
  auto self = shared_from_this();

  if (op == WindowOp::kDestroy) {
    if (queue.is_main_thread()) {
      // Refused destroys keep the window and its label.
      if (auto text = owner->take_window_fault(label(), op)) {
        owner->log({label(), op, {}, true});
        return fail(*text);
      }
      if (state().destroyed) return fail(kWindowDestroyed);
      // The label goes now, before the posted destroy runs, so it need not wait for the queue. The
      // failure check above must come first, or a refused destroy would have lost its label.
      owner->release_label(this);
      // The destroy itself waits until the work in hand is done; once the
      // loop has ended there is no later, so it happens now.
      if (queue.post([self] { self->apply(WindowOp::kDestroy, {}, false); })) return ok();
      return apply(WindowOp::kDestroy, {}, false);
    }
    // From a worker the label is free at once too; the queued destroy may
    // still meet an injected failure, which leaves an unlabelled window.
    owner->release_label(this);
    return queue.post([self] { self->apply(WindowOp::kDestroy, {}); });
  }

  if (queue.is_main_thread()) return apply(op, value);
  return queue.post([self, op, value = std::move(value)] { self->apply(op, value); });
}

// Looks up the shell and the destroyed flag afresh, because both may have changed while the
// operation sat in the queue. An operation queued behind a destroy ends here with kWindowDestroyed
// and no log entry.
Status SimWindow::apply(WindowOp op, const OpValue& value, bool check_fault) {
  SimShell* owner = shell();
  if (owner == nullptr) return fail(kShellGone);
  if (state().destroyed) return fail(kWindowDestroyed);
  if (check_fault) {
    if (auto text = owner->take_window_fault(label(), op)) {
      owner->log({label(), op, value, true});
      return fail(*text);
    }
  }

  switch (op) {
    case WindowOp::kShow: {
      {
        // The inner block drops the lock before the call into the shell below.
        std::lock_guard lock(mutex_);
        state_.visible = true;
      }
      // The simulated screen paints at once: the window takes over from the curtain.
      if (spec_.replaces_curtain) owner->screen_capture().lower_curtain();
      break;
    }
    case WindowOp::kHide: {
      std::lock_guard lock(mutex_);
      state_.visible = false;
      state_.focused = false;
      break;
    }
    case WindowOp::kSetFocus:
      // Called without mutex_, as set_focused() takes it for itself.
      owner->focus_only(this);
      break;
    case WindowOp::kSetDecorations: {
      std::lock_guard lock(mutex_);
      // std::get throws if the alternative is not the expected one; the public setters pair each
      // operation with its type.
      state_.decorations = std::get<bool>(value);
      break;
    }
    case WindowOp::kSetShadow: {
      std::lock_guard lock(mutex_);
      state_.shadow = std::get<bool>(value);
      break;
    }
    case WindowOp::kSetInnerSize: {
      const LogicalSize size = std::get<LogicalSize>(value);
      // The scale is read before locking, because state() takes the same mutex. It is the scale at
      // the window's top-left corner: 400 x 300 logical at 1.5 becomes 600 x 450 physical. A later
      // move to a monitor with another scale leaves inner_size as it is.
      const double scale = owner->scale_at(state().outer_position);
      std::lock_guard lock(mutex_);
      state_.inner_size = {support::round_to_u32(size.width * scale),
                           support::round_to_u32(size.height * scale)};
      break;
    }
    case WindowOp::kSetInnerSizePhysical: {
      std::lock_guard lock(mutex_);
      state_.inner_size = std::get<PhysicalSize>(value);
      break;
    }
    case WindowOp::kSetOuterPosition: {
      std::lock_guard lock(mutex_);
      state_.outer_position = std::get<PhysicalPosition>(value);
      break;
    }
    case WindowOp::kDestroy:
      mark_destroyed();
      break;
    default:
      break;
  }
  // Logged last, after the change and with mutex_ released, so an entry without the failed mark
  // means the state has already changed.
  owner->log({label(), op, value, false});
  return ok();
}

// The template can stay in this source file because its only callers are the four queries below. A
// destroyed window is reported before an injected failure is looked for, and `read` runs only when
// neither applies.
template <typename T, typename F>
Result<T> SimWindow::query(WindowOp op, F read) {
  SimShell* owner = shell();
  if (owner == nullptr) return fail(kShellGone);
  auto self = shared_from_this();
  return owner->main_queue().call<T>([self, owner, op, read]() -> Result<T> {
    if (self->state().destroyed) return fail(kWindowDestroyed);
    if (auto text = owner->take_window_fault(self->label(), op)) return fail(*text);
    return read(*self, *owner);
  });
}

Result<PhysicalPosition> SimWindow::outer_position() {
  return query<PhysicalPosition>(WindowOp::kOuterPosition, [](SimWindow& w, SimShell&) {
    return Result<PhysicalPosition>(w.state().outer_position);
  });
}

Result<PhysicalSize> SimWindow::inner_size() {
  return query<PhysicalSize>(WindowOp::kInnerSize, [](SimWindow& w, SimShell&) {
    return Result<PhysicalSize>(w.state().inner_size);
  });
}

Result<std::optional<Monitor>> SimWindow::current_monitor() {
  return query<std::optional<Monitor>>(WindowOp::kCurrentMonitor, [](SimWindow& w, SimShell& s) {
    // The window's top-left corner alone decides the monitor. An empty optional is still a
    // successful answer.
    return Result<std::optional<Monitor>>(s.monitor_at(w.state().outer_position));
  });
}

Result<bool> SimWindow::is_visible() {
  return query<bool>(WindowOp::kIsVisible,
                     [](SimWindow& w, SimShell&) { return Result<bool>(w.state().visible); });
}

}  // namespace kivo::platform::sim
