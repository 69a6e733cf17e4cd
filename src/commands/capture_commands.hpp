#pragma once
// start_capture: the page's way into a new capture.

#include <expected>
#include <string>

#include "platform/shell.hpp"

namespace kivo::commands {

// Hides the calling window, lets the desktop repaint for 80 ms (blocking
// this task's thread), then starts the capture flow.
std::expected<void, std::string> start_capture(platform::Shell& app,
                                               const platform::WindowPtr& window);

}  // namespace kivo::commands
