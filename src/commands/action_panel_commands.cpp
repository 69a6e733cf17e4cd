/*
 * Moves the user between toolbar, action panel and settings window, using the pending action in
 * the shared state as the link. Opening an action while signed out, or asking for the sign-in from
 * the panel, records the mode and shows the settings window. Closing that window takes the mode
 * out again and decides by it which window comes back.
 */
#include "commands/action_panel_commands.hpp"

#include "ai/request_registry.hpp"
#include "auth/auth.hpp"
#include "shell/messages.hpp"
#include "shell/pending_action.hpp"
#include "shell/windows.hpp"

namespace kivo::commands {
namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> open_action_panel(platform::Shell& app, shell::AppState& state,
                                                   const std::string& mode) {
  // Checked first, so an unsupported mode neither records a pending action nor hides a window.
  if (!shell::is_valid_action_mode(mode)) return failure(shell::kUnsupportedActionMode);
  auto signed_in = auth::is_logged_in(*state.auth);
  if (!signed_in) return std::unexpected(signed_in.error());
  if (*signed_in) return shell::show_action_panel(app, mode);

  // Recorded before any window changes: if this fails, the toolbar is still showing, and once the
  // settings window is up the mode is already there for the sign-in to find.
  if (auto recorded = shell::record_pending_action(state, mode); !recorded) return recorded;
  shell::hide_window_by_label(app, shell::kToolbarLabel);
  return shell::show_settings_window(app);
}

std::expected<void, std::string> open_login_for_action(platform::Shell& app, shell::AppState& state,
                                                       const std::string& mode) {
  if (!shell::is_valid_action_mode(mode)) return failure(shell::kUnsupportedActionMode);
  if (auto recorded = shell::record_pending_action(state, mode); !recorded) return recorded;
  shell::hide_window_by_label(app, shell::kActionLabel);
  auto shown = shell::show_settings_window(app);
  if (shown) return {};

  // No sign-in is possible: forget the action and give the panel back.
  if (auto pending = state.pending_action.lock()) (*pending)->reset();
  if (platform::WindowPtr panel = app.get_window(shell::kActionLabel)) {
    (void)panel->show();
    (void)panel->set_focus();
  }
  return shown;
}

std::expected<void, std::string> close_current_window(platform::Shell& app,
                                                      const platform::WindowPtr& window,
                                                      shell::AppState& state) {
  // Stays false for windows other than settings, which are therefore destroyed without bringing
  // another one back.
  bool was_pending = false;
  if (window->label() == shell::kSettingsLabel) {
    auto pending = state.pending_action.lock();
    if (!pending) return failure(shell::kCannotReadPendingAction);
    // Reads and clears the mode in one step under the lock, so no other thread can take the same
    // action in between. The lock ends with this block, before the window calls.
    was_pending = std::exchange(**pending, std::nullopt).has_value();
  }
  if (auto destroyed = window->destroy(); !destroyed) return destroyed;
  if (!was_pending) return {};
  if (platform::WindowPtr panel = app.get_window(shell::kActionLabel)) {
    if (auto shown = panel->show(); !shown) return shown;
    return panel->set_focus();
  }
  return shell::show_toolbar_window(app);
}

std::expected<void, std::string> return_to_toolbar(platform::Shell& app, shell::AppState& state) {
  // No request id is given, so the cancel is not tied to a particular request. If it fails, the
  // toolbar is not shown and the error goes to the caller.
  if (auto cancelled = ai::cancel_active_ai_request(state, std::nullopt); !cancelled) {
    return cancelled;
  }
  return shell::show_toolbar_window(app);
}

}  // namespace kivo::commands
