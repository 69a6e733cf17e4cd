#include "commands/capture_commands.hpp"

#include <chrono>
#include <thread>

#include "shell/capture_flow.hpp"

namespace kivo::commands {

std::expected<void, std::string> start_capture(platform::Shell& app,
                                               const platform::WindowPtr& window) {
  if (auto hidden = window->hide(); !hidden) return hidden;
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  return shell::start_capture_flow(app);
}

}  // namespace kivo::commands
