#pragma once
// submit_selection: the page's selection, taken out of the capture as a drag
// released on the curtain is (shell/selection.hpp).

#include <expected>
#include <string>

#include "platform/shell.hpp"
#include "shell/app_state.hpp"
#include "shell/selection_request.hpp"

namespace kivo::commands {

std::expected<void, std::string> submit_selection(platform::Shell& app, shell::AppState& state,
                                                  const shell::SelectionRequest& request);

}  // namespace kivo::commands
