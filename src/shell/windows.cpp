/*
 * Creates, places, shows and removes the overlay, toolbar, settings and action panel windows. They
 * are looked up by label when needed, so a window that is gone is simply not found. Showing one
 * stage of a capture puts the windows of the other stages away: the toolbar is hidden and used
 * again, while the overlay and the action panel are destroyed and built anew. The functions that
 * show or resize a window report the first step that failed; the clean-up of other windows ignores
 * failures.
 */
#include "shell/windows.hpp"

#include <cmath>

#include "shell/messages.hpp"
#include "shell/placement.hpp"

namespace kivo::shell {
namespace {

using platform::LogicalSize;
using platform::PageLoadState;
using platform::PhysicalPosition;
using platform::Shell;
using platform::Status;
using platform::WindowPtr;
using platform::WindowSpec;

std::unexpected<std::string> window_not_found() {
  return std::unexpected(std::string(kWindowNotFound));
}

// Runs the steps in order and stops at the first failure.
template <typename... Steps>
Status first_failure(Steps&&... steps) {
  // A fresh Status counts as success. The fold runs from left to right and skips the remaining
  // steps after a failure: if the second of three steps fails, the third is not called and the
  // second one's error is returned.
  Status status;
  ((status ? (status = steps(), 0) : 0), ...);
  return status;
}

// A scale factor usable as a divisor.
double usable_scale(double scale) { return scale > 0 && std::isfinite(scale) ? scale : 1.0; }

// Applies the undecorated look and the size again once the page has loaded. It leaves the
// toolbar's visibility alone, and failures are dropped because a load handler has no caller to
// report to.
void on_toolbar_page_load(const WindowPtr& window, PageLoadState state) {
  if (state != PageLoadState::kFinished || !window) return;
  (void)window->set_decorations(false);
  (void)window->set_inner_size(kToolbarSize);
}

// Every finished load puts the panel back where it was created and hands
// the screen over to it.
platform::PageLoadHandler action_page_load_handler(Shell* shell, PhysicalPosition position) {
  return [shell, position](const WindowPtr& window, PageLoadState state) {
    if (state != PageLoadState::kFinished || !window) return;
    (void)window->set_decorations(false);
    (void)window->set_inner_size(kActionPanelSize);
    (void)window->set_outer_position(position);
    (void)window->show();
    (void)window->set_focus();
    // The new panel is created hidden, so the toolbar and the settings window are put away only
    // here, after the panel has been told to show. Doing it earlier would leave the screen empty
    // while the page loads.
    hide_window_by_label(*shell, kToolbarLabel);
    destroy_window_by_label(*shell, kSettingsLabel);
  };
}

// The attributes every program window shares: undecorated and fixed in size.
WindowSpec base_spec(std::string_view label, std::string_view title, std::string url) {
  WindowSpec spec;
  spec.label = std::string(label);
  spec.title = std::string(title);
  spec.url = std::move(url);
  spec.decorations = false;
  spec.resizable = false;
  return spec;
}

// The anchor of a new action panel: the toolbar's corner (also while hidden),
// else the settings window's, else the fixed default. A failed position
// query gives the default without consulting the other window.
PhysicalPosition action_panel_anchor(Shell& shell) {
  WindowPtr window = shell.get_window(kToolbarLabel);
  if (!window) window = shell.get_window(kSettingsLabel);
  if (!window) return kDefaultPanelAnchor;
  auto position = window->outer_position();
  return position ? *position : kDefaultPanelAnchor;
}

}  // namespace

void hide_window_by_label(Shell& shell, std::string_view label) {
  if (WindowPtr window = shell.get_window(label)) (void)window->hide();
}

void destroy_window_by_label(Shell& shell, std::string_view label) {
  if (WindowPtr window = shell.get_window(label)) (void)window->destroy();
}

// The curtain is lowered whether or not an overlay window exists, so this also clears a curtain
// that no window has replaced yet.
void destroy_overlay_window(Shell& shell) {
  destroy_window_by_label(shell, kOverlayLabel);
  shell.screen_capture().lower_curtain();
}

// The results have two layers: the outer one tells whether the query worked, the inner one whether
// there is a monitor. A failed query is returned at once, a point on no monitor falls back to the
// primary one, and without a primary one the window-not-found error is returned.
platform::Result<platform::Monitor> choose_monitor(Shell& shell, double x, double y) {
  auto at_point =
      shell.monitor_from_point(monitor_lookup_coordinate(x), monitor_lookup_coordinate(y));
  if (!at_point) return std::unexpected(at_point.error());
  if (*at_point) return **at_point;
  auto primary = shell.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  if (*primary) return **primary;
  return window_not_found();
}

Status show_overlay_window(Shell& shell, std::int32_t x, std::int32_t y, std::uint32_t width,
                           std::uint32_t height, double scale) {
  // destroy_overlay_window is not used here because it would also lower the curtain, which the new
  // window is marked to replace. The old overlay must go first, as the new one takes its label.
  destroy_window_by_label(shell, kOverlayLabel);
  destroy_window_by_label(shell, kActionLabel);
  hide_window_by_label(shell, kToolbarLabel);

  // Creation takes logical units, so the physical monitor rectangle is divided by the scale: 2880
  // by 1800 at scale 2 becomes 1440 by 900. A zero, negative or non-finite scale counts as 1.
  const double s = usable_scale(scale);
  WindowSpec spec = base_spec(kOverlayLabel, kOverlayTitle, std::string(kPageAddress));
  spec.inner_size = {static_cast<double>(width) / s, static_cast<double>(height) / s};
  spec.position = platform::LogicalPosition{static_cast<double>(x) / s, static_cast<double>(y) / s};
  // Still hidden when this function returns; making it visible is a separate step.
  spec.visible = false;
  spec.transparent = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = true;
  spec.replaces_curtain = true;
  auto created = shell.create_window(std::move(spec));
  if (!created) return std::unexpected(created.error());
  WindowPtr window = *created;
  // The shell applied its own scale at creation; the physical steps make the
  // window cover exactly the monitor whatever that scale was.
  return first_failure([&] { return window->set_decorations(false); },
                       [&] {
                         return window->set_outer_position({x, y});
                       },
                       [&] {
                         return window->set_inner_size(platform::PhysicalSize{width, height});
                       });
}

// An existing toolbar is left as it is, shown or hidden, so this can be called repeatedly. A new
// one starts hidden and without focus.
Status ensure_toolbar_window(Shell& shell) {
  if (shell.get_window(kToolbarLabel)) return {};
  WindowSpec spec = base_spec(kToolbarLabel, kToolbarTitle, std::string(kPageAddress));
  spec.inner_size = kToolbarSize;
  spec.visible = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = false;
  spec.shadow = false;
  spec.on_page_load = on_toolbar_page_load;
  auto created = shell.create_window(std::move(spec));
  if (!created) return std::unexpected(created.error());
  WindowPtr window = *created;
  return first_failure([&] { return window->set_decorations(false); },
                       [&] { return window->set_inner_size(kToolbarSize); });
}

Status show_toolbar_window(Shell& shell) {
  if (auto ensured = ensure_toolbar_window(shell); !ensured) return ensured;
  // The cursor decides which monitor the toolbar appears on, so it is queried anew for each
  // showing.
  auto cursor = shell.cursor_position();
  if (!cursor) return std::unexpected(cursor.error());
  auto monitor = choose_monitor(shell, cursor->x, cursor->y);
  if (!monitor) return std::unexpected(monitor.error());
  const ToolbarPlacement placement = place_toolbar(*cursor, *monitor);

  WindowPtr window = shell.get_window(kToolbarLabel);
  if (!window) return window_not_found();
  // Size and position come before show(), so a hidden toolbar does not first appear at its former
  // place.
  auto shown = first_failure([&] { return window->set_decorations(false); },
                             [&] { return window->set_inner_size(kToolbarSize); },
                             [&] { return window->set_outer_position(placement.position); },
                             [&] { return window->show(); }, [&] { return window->set_focus(); });
  if (!shown) return shown;
  (void)shell.emit(std::string(kToolbarShownEvent), nullptr);
  // Reached only once the toolbar is up. If an earlier step fails, the overlay, the curtain and
  // the action panel stay as they were.
  destroy_overlay_window(shell);
  destroy_window_by_label(shell, kActionLabel);
  return {};
}

Status show_settings_window(Shell& shell) {
  if (WindowPtr window = shell.get_window(kSettingsLabel)) {
    // An open settings window is brought forward as it is, which keeps its page and its current
    // size.
    return first_failure([&] { return window->show(); }, [&] { return window->set_focus(); });
  }
  WindowSpec spec = base_spec(kSettingsLabel, kSettingsTitle, std::string(kPageAddress));
  spec.inner_size = kSettingsSize;
  spec.min_inner_size = kSettingsMinSize;
  spec.max_inner_size = kSettingsMaxSize;
  spec.centered = true;
  spec.visible = true;
  spec.transparent = true;
  spec.always_on_top = false;
  spec.skip_taskbar = false;
  spec.focused = true;
  spec.shadow = false;
  auto created = shell.create_window(std::move(spec));
  if (!created) return std::unexpected(created.error());
  return (*created)->set_shadow(false);
}

Status show_action_panel(Shell& shell, std::string_view mode) {
  // Taken now and passed on by value, because the load handler later hides the toolbar and
  // destroys the settings window, the two windows the anchor can come from.
  const PhysicalPosition anchor = action_panel_anchor(shell);
  // The new panel takes the same label, so the old one goes first. It stays gone even if a later
  // step fails.
  destroy_window_by_label(shell, kActionLabel);
  auto monitor = choose_monitor(shell, anchor.x, anchor.y);
  if (!monitor) return std::unexpected(monitor.error());
  const PhysicalPosition position = place_action_panel(anchor, *monitor);

  WindowSpec spec = base_spec(kActionLabel, kActionTitle,
                              std::string(kActionPageAddressPrefix) + std::string(mode));
  spec.inner_size = kActionPanelSize;
  spec.min_inner_size = kActionPanelMinSize;
  spec.max_inner_size = kActionPanelMaxSize;
  spec.visible = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.focused = true;
  spec.shadow = false;
  // The handler is what shows the panel, after its page has loaded. Success from this function
  // therefore means that the window was created and laid out, not that it is visible.
  spec.on_page_load = action_page_load_handler(&shell, position);
  auto created = shell.create_window(std::move(spec));
  if (!created) return std::unexpected(created.error());
  WindowPtr window = *created;
  return first_failure([&] { return window->set_decorations(false); },
                       [&] { return window->set_inner_size(kActionPanelSize); },
                       [&] { return window->set_outer_position(position); });
}

// Having no panel open counts as success. The width stays fixed; the height, and if needed the top
// edge, come from the layout computed for the panel's monitor.
Status resize_action_panel(Shell& shell, double height) {
  WindowPtr window = shell.get_window(kActionLabel);
  if (!window) return {};
  auto position = window->outer_position();
  if (!position) return std::unexpected(position.error());
  auto on = window->current_monitor();
  if (!on) return std::unexpected(on.error());
  platform::Monitor monitor;
  // A panel that is on no monitor is laid out against the primary one.
  if (*on) {
    monitor = **on;
  } else {
    auto primary = shell.primary_monitor();
    if (!primary) return std::unexpected(primary.error());
    if (!*primary) return window_not_found();
    monitor = **primary;
  }
  const ActionPanelResize layout = resize_action_panel_layout(position->y, monitor, height);
  if (auto sized =
          window->set_inner_size(LogicalSize{kActionPanelSize.width, layout.logical_height});
      !sized) {
    return sized;
  }
  // The left edge is kept. If the panel's top is at 700 and the layout answers 620, it moves up by
  // 80; with equal tops the move is skipped.
  if (layout.top != position->y) return window->set_outer_position({position->x, layout.top});
  return {};
}

// The requested height is clamped before use and the width stays fixed. A closed settings window
// counts as success.
Status resize_settings_window(Shell& shell, double height) {
  WindowPtr window = shell.get_window(kSettingsLabel);
  if (!window) return {};
  return window->set_inner_size(LogicalSize{kSettingsSize.width, clamp_settings_height(height)});
}

// Acts on the window it is given instead of looking one up, so the pointer must not be null.
Status show_current_window(const WindowPtr& window) {
  return first_failure([&] { return window->set_decorations(false); },
                       [&] { return window->show(); }, [&] { return window->set_focus(); });
}

}  // namespace kivo::shell
