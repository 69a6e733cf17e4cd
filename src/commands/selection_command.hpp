#pragma once
// submit_selection: cuts the selected rectangle out of the capture's pixels,
// has a thread write it as the selection file, records the selection and
// places the toolbar beside the cursor.

#include <expected>
#include <string>

#include "lib/app_state.hpp"
#include "lib/selection_request.hpp"
#include "platform/shell.hpp"

namespace kivo::commands {

std::expected<void, std::string> submit_selection(platform::Shell& app, lib::AppState& state,
                                                  const lib::SelectionRequest& request);

// The selection-writer thread's body: writes the image as a PNG file.
std::expected<void, std::string> save_capture_thread_body(const platform::RgbaImage& image,
                                                          const std::filesystem::path& path);

}  // namespace kivo::commands
