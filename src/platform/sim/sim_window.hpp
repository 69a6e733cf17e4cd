#pragma once
// A simulated web-view window and the operation log that every window of a
// SimShell writes to. The window keeps the threading contract of window.hpp:
// on the main thread operations take effect at once (destroy after the work
// in hand); from other threads operations are queued in order and queries and
// creation wait for the main thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <variant>

#include "platform/types.hpp"
#include "platform/window.hpp"

namespace kivo::platform::sim {

class SimShell;

// What a window can be asked to do. Creation and the queries are listed so
// that failures can be injected for them; only operations that change a
// window (kCreate … kDestroy) appear in the operation log.
enum class WindowOp {
  kCreate,
  kShow,
  kHide,
  kSetFocus,
  kSetDecorations,
  kSetShadow,
  kSetInnerSize,          // logical pixels
  kSetInnerSizePhysical,  // physical pixels
  kSetOuterPosition,
  kDestroy,  // logged when carried out, not when requested
  kOuterPosition,
  kInnerSize,
  kCurrentMonitor,
  kIsVisible,
};
const char* to_string(WindowOp op);

// The argument of a logged operation: none (show, hide, focus, destroy), the
// flag (decorations, shadow), a size or position, or the page address
// (create).
using OpValue =
    std::variant<std::monostate, bool, LogicalSize, PhysicalSize, PhysicalPosition, std::string>;

// One entry of the operation log, in the order the operations took effect
// across all windows.
struct OpEntry {
  OpEntry() = default;
  // So tests can write {"toolbar", WindowOp::kShow} and leave out the rest.
  OpEntry(std::string label_, WindowOp op_, OpValue value_ = {}, bool failed_ = false)
      : label(std::move(label_)), op(op_), value(std::move(value_)), failed(failed_) {}

  std::string label;
  WindowOp op = WindowOp::kShow;
  OpValue value;
  bool failed = false;  // an injected failure refused it; the window is unchanged
  friend bool operator==(const OpEntry&, const OpEntry&) = default;
};
std::string to_string(const OpEntry& entry);
std::ostream& operator<<(std::ostream& out, const OpEntry& entry);

// A snapshot of a window as the user would see it.
struct SimWindowState {
  std::string title;
  std::string url;
  bool visible = false;
  bool decorations = true;
  bool shadow = true;
  bool focused = false;
  bool destroyed = false;  // the destroy has been carried out
  PhysicalPosition outer_position;
  PhysicalSize inner_size;
};

class SimWindow final : public Window, public std::enable_shared_from_this<SimWindow> {
 public:
  // Made by SimShell only; `detached` windows belong to no registry (see
  // SimShell::invoke).
  SimWindow(SimShell* shell, WindowSpec spec, SimWindowState initial, bool detached);

  const std::string& label() const override { return spec_.label; }

  Status show() override;
  Status hide() override;
  Status destroy() override;
  Status set_focus() override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Status set_inner_size(LogicalSize size) override;
  Status set_inner_size(PhysicalSize size) override;
  Status set_outer_position(PhysicalPosition position) override;

  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<bool> is_visible() override;

  // For tests: the current state, the creation attributes as given, and
  // whether the window is outside the registry.
  SimWindowState state() const;
  const WindowSpec& spec() const { return spec_; }
  bool detached() const { return detached_; }

 private:
  friend class SimShell;

  SimShell* shell() const;
  // Routes an operation by thread: applies it on the main thread, queues it
  // from elsewhere.
  Status request(WindowOp op, OpValue value);
  // Main thread: checks the injected failure (unless a destroy already did
  // when requested), changes the state, logs.
  Status apply(WindowOp op, const OpValue& value, bool check_fault = true);
  // Runs a query on the main thread (waiting when called elsewhere).
  template <typename T, typename F>
  Result<T> query(WindowOp op, F read);
  void set_focused(bool on);
  void mark_destroyed();
  void orphan();  // the shell is being destroyed

  const WindowSpec spec_;
  const bool detached_;
  mutable std::mutex mutex_;
  SimShell* shell_;  // null once the shell has gone
  SimWindowState state_;
};

}  // namespace kivo::platform::sim
