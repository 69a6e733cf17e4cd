#include "shell/app_events.hpp"

#include "ai/request_registry.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/windows.hpp"

namespace kivo::shell {

void on_capture_shortcut(platform::Shell& shell, const platform::Shortcut&,
                         platform::ShortcutState state) {
  if (state == platform::ShortcutState::kPressed) begin_capture_flow(shell);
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
      // Tasks first: a capture a worker is finishing sees the flag and takes
      // itself back, or stored its session before this close removes it.
      if (auto state = shell.state<AppState>()) stop_all_tasks(*state);
      close_capture_flow(shell);
      break;
  }
}

void stop_all_tasks(AppState& state) {
  // First the flag, then the active request: a request that registers in
  // between finds the flag set (registration checks it under the registry
  // lock), one registered before is cancelled here.
  state.quitting.request_stop();
  (void)ai::cancel_active_ai_request(state, std::nullopt);
}

}  // namespace kivo::shell
