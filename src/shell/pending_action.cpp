/*
 * Keeps one action mode in the application state until restore_pending_action takes it out and
 * opens the action panel in it.
 */
#include "shell/pending_action.hpp"

#include "shell/messages.hpp"
#include "shell/windows.hpp"

namespace kivo::shell {

bool is_valid_action_mode(std::string_view mode) { return mode == kModeAsk || mode == kModeOcr; }

std::expected<void, std::string> record_pending_action(AppState& state, std::string_view mode) {
  auto pending = state.pending_action.lock();
  if (!pending) return std::unexpected(std::string(kCannotRecordPendingAction));
  **pending = std::string(mode);
  return {};
}

std::expected<void, std::string> restore_pending_action(platform::Shell& app, AppState& state) {
  std::optional<std::string> mode;
  {
    auto pending = state.pending_action.lock();
    if (!pending) return std::unexpected(std::string(kCannotRestorePendingAction));
    // Read and emptied under one lock, so two restores cannot both open a panel for the same mode;
    // the lock is released before the panel opens.
    mode = std::exchange(**pending, std::nullopt);
  }
  if (!mode) return {};
  return show_action_panel(app, *mode);
}

}  // namespace kivo::shell
