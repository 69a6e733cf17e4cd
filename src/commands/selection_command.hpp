#pragma once
// submit_selection: cuts the selected rectangle out of the capture's pixels,
// has a thread write it as the selection file, records the selection and
// places the toolbar beside the cursor.

#include <expected>
#include <string>

#include "platform/shell.hpp"
#include "shell/app_state.hpp"
#include "shell/selection_request.hpp"

namespace kivo::commands {

std::expected<void, std::string> submit_selection(platform::Shell& app, shell::AppState& state,
                                                  const shell::SelectionRequest& request);

// The selection-writer thread's body: writes the image as a PNG file.
std::expected<void, std::string> save_capture_thread_body(const platform::RgbaImage& image,
                                                          const std::filesystem::path& path);

}  // namespace kivo::commands
