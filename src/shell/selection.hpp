#pragma once
// Taking the selection out of a capture: the rectangle is cut out of the
// capture's pixels, a thread writes it as the selection file, the session
// records it and the toolbar is placed beside the cursor. The page's
// submit_selection and a drag released on the curtain both come here.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/shell.hpp"
#include "shell/app_state.hpp"
#include "shell/selection_request.hpp"

namespace kivo::shell {

// Any thread.
std::expected<void, std::string> submit_selection_request(platform::Shell& shell,
                                                          AppState& state,
                                                          const SelectionRequest& request);

// The selection-writer thread's body: writes the image as a PNG file.
std::expected<void, std::string> save_capture_thread_body(const platform::RgbaImage& image,
                                                          const std::filesystem::path& path);

}  // namespace kivo::shell
