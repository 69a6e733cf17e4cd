#include "shell/app_events.hpp"

#include "shell/capture_flow.hpp"
#include "shell/windows.hpp"

namespace kivo::shell {

void on_capture_shortcut(platform::Shell& shell, const platform::Shortcut&,
                         platform::ShortcutState state) {
  if (state == platform::ShortcutState::kPressed) (void)start_capture_flow(shell);
}

void on_second_instance(platform::Shell& shell, const std::vector<std::string>&,
                        const std::string&) {
  (void)show_settings_window(shell);
}

void on_run_event(platform::Shell& shell, platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::kExitRequested:
      if (!event.exit_code && event.prevent_exit) event.prevent_exit();
      break;
    case platform::RunEvent::Kind::kExit:
      close_capture_flow(shell);
      break;
  }
}

}  // namespace kivo::shell
