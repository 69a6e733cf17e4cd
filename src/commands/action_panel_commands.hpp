#pragma once
// The hand-overs between toolbar, action panel and settings window.

#include <expected>
#include <string>

#include "platform/shell.hpp"
#include "shell/app_state.hpp"

namespace kivo::commands {

// Signed in: a new action panel for the mode. Signed out: the mode is kept
// for after the sign-in, the toolbar hidden and the settings window shown.
std::expected<void, std::string> open_action_panel(platform::Shell& app, shell::AppState& state,
                                                   const std::string& mode);

// From the action panel's sign-in buttons: keeps the mode, hides the panel and
// shows the settings window; when that cannot be shown, the panel comes back.
std::expected<void, std::string> open_login_for_action(platform::Shell& app, shell::AppState& state,
                                                       const std::string& mode);

// Destroys the calling window. From the settings window it also abandons a
// pending sign-in and returns to the hidden panel, or else the toolbar.
std::expected<void, std::string> close_current_window(platform::Shell& app,
                                                      const platform::WindowPtr& window,
                                                      shell::AppState& state);

// Stops the running AI request and brings the toolbar back by the cursor.
std::expected<void, std::string> return_to_toolbar(platform::Shell& app, shell::AppState& state);

}  // namespace kivo::commands
