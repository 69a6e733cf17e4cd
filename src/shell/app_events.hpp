#pragma once
// The handlers of the global shortcut, a second start and the run events.
// All run on the main thread (a shortcut release may come from elsewhere and
// touches nothing); their failures are dropped.

#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace kivo::shell {

struct AppState;

// A press starts a capture; a release does nothing.
void on_capture_shortcut(platform::Shell& shell, const platform::Shortcut& shortcut,
                         platform::ShortcutState state);

// A later start of the program: the settings window comes to the front.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args,
                        const std::string& cwd);

// An exit request without a code (the last window closed) is refused, so the
// program stays in the tray; the final exit closes the capture flow and stops
// every running task.
void on_run_event(platform::Shell& shell, platform::RunEvent& event);

// The program is quitting: sign-ins, SMS codes, refreshes, knowledge lists
// and AI requests stop waiting on the cloud and end without storing what
// they had not stored yet. Safe to call more than once.
void stop_all_tasks(AppState& state);

}  // namespace kivo::shell
