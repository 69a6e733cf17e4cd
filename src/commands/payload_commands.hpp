#pragma once
// The commands that hand the capture to the pages and to the clipboard.

#include <expected>
#include <string>

#include "platform/shell.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_payload.hpp"

namespace kivo::commands {

// The whole capture, also after a selection (its file is complete before
// the session exists, so nothing is waited for).
std::expected<shell::CapturePayload, std::string> get_capture_payload(shell::AppState& state);

// The current image once its writer has finished, with the mode echoed.
std::expected<shell::ActionPanelPayload, std::string> get_action_panel_payload(
    shell::AppState& state, const std::string& mode);

// Puts the current image on the clipboard (PNG, then the bitmap), then
// closes the capture flow. A failure leaves the flow as it was.
std::expected<void, std::string> copy_capture(platform::Shell& app, shell::AppState& state);

// Puts the text, untrimmed, on the clipboard unless it is only white space.
std::expected<void, std::string> copy_text(platform::Shell& app, const std::string& text);

}  // namespace kivo::commands
