#include "commands/action_panel_commands.hpp"

#include "ai/request_registry.hpp"
#include "auth/auth.hpp"
#include "lib/messages.hpp"
#include "lib/pending_action.hpp"
#include "lib/windows.hpp"

namespace kivo::commands {
namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<void, std::string> open_action_panel(platform::Shell& app, lib::AppState& state,
                                                   const std::string& mode) {
  if (!lib::is_valid_action_mode(mode)) return failure(lib::kUnsupportedActionMode);
  auto signed_in = auth::is_logged_in(*state.auth);
  if (!signed_in) return std::unexpected(signed_in.error());
  if (*signed_in) return lib::show_action_panel(app, mode);

  if (auto recorded = lib::record_pending_action(state, mode); !recorded) return recorded;
  lib::hide_window_by_label(app, lib::kToolbarLabel);
  return lib::show_settings_window(app);
}

std::expected<void, std::string> open_login_for_action(platform::Shell& app, lib::AppState& state,
                                                       const std::string& mode) {
  if (!lib::is_valid_action_mode(mode)) return failure(lib::kUnsupportedActionMode);
  if (auto recorded = lib::record_pending_action(state, mode); !recorded) return recorded;
  lib::hide_window_by_label(app, lib::kActionLabel);
  auto shown = lib::show_settings_window(app);
  if (shown) return {};

  // No sign-in is possible: forget the action and give the panel back.
  if (auto pending = state.pending_action.lock()) (*pending)->reset();
  if (platform::WindowPtr panel = app.get_window(lib::kActionLabel)) {
    (void)panel->show();
    (void)panel->set_focus();
  }
  return shown;
}

std::expected<void, std::string> close_current_window(platform::Shell& app,
                                                      const platform::WindowPtr& window,
                                                      lib::AppState& state) {
  bool was_pending = false;
  if (window->label() == lib::kSettingsLabel) {
    auto pending = state.pending_action.lock();
    if (!pending) return failure(lib::kCannotReadPendingAction);
    was_pending = std::exchange(**pending, std::nullopt).has_value();
  }
  if (auto destroyed = window->destroy(); !destroyed) return destroyed;
  if (!was_pending) return {};
  if (platform::WindowPtr panel = app.get_window(lib::kActionLabel)) {
    if (auto shown = panel->show(); !shown) return shown;
    return panel->set_focus();
  }
  return lib::show_toolbar_window(app);
}

std::expected<void, std::string> return_to_toolbar(platform::Shell& app, lib::AppState& state) {
  if (auto cancelled = ai::cancel_active_ai_request(state, std::nullopt); !cancelled) {
    return cancelled;
  }
  return lib::show_toolbar_window(app);
}

}  // namespace kivo::commands
