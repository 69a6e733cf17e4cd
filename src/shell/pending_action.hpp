#pragma once
// The action-panel mode remembered while the user signs in, and its
// restoration after a successful sign-in.

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "shell/app_state.hpp"

namespace kivo::shell {

// "ask" or "ocr", exactly.
bool is_valid_action_mode(std::string_view mode);

// Stores the mode, replacing any earlier one ("无法记录当前截图操作。" on a
// broken lock).
std::expected<void, std::string> record_pending_action(AppState& state, std::string_view mode);

// Takes the pending mode out and, when there was one, opens a new action
// panel in it ("无法恢复截图操作。" on a broken lock; the shell's text when the
// panel cannot be opened). Used by the sign-in commands after a success.
std::expected<void, std::string> restore_pending_action(platform::Shell& app, AppState& state);

}  // namespace kivo::shell
