#include "commands/selection_command.hpp"

#include "shell/selection.hpp"

namespace kivo::commands {

std::expected<void, std::string> submit_selection(platform::Shell& app, shell::AppState& state,
                                                  const shell::SelectionRequest& request) {
  return shell::submit_selection_request(app, state, request);
}

}  // namespace kivo::commands
