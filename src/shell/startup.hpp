#pragma once
// Start-up: run() configures and builds the shell and hands the main thread
// to its loop; app_setup() is the one-time setup step the loop runs when it
// is ready.

#include <memory>
#include <optional>

#include "config/app_context.hpp"
#include "platform/shell.hpp"
#include "shell/command_router.hpp"

namespace kivo::shell {

inline constexpr int kExitCodeStartupFailure = 101;
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

struct SetupOptions {
  // The tray icon's picture, when the application has a default window icon.
  std::optional<platform::RgbaView> default_icon;
};

// In order: delete old captures, build the AI client, build the account
// component, register AppState, create the hidden toolbar, claim
// "Ctrl+Shift+1", build the tray, show the settings window. The first
// failing step ends the setup with its text.
platform::Status app_setup(platform::Shell& shell, const SetupOptions& options);

// The shell configuration of the program: identity, the embedded page, the
// asset scope and the window grant from the context; the dispatcher, the
// setup step and the handlers of this program. The context is shared with
// the closures that serve pages.
platform::ShellConfig make_shell_config(std::shared_ptr<const config::AppContext> context,
                                        std::shared_ptr<CommandRouter> commands);

// Builds the application context on a thread with an 8 MiB stack and waits
// for it; the failure is the line for the standard error stream.
std::expected<config::AppContext, std::string> build_context_on_large_stack(
    config::AssetTable assets);

// The program: 0 after the tray's quit or a hand-over to a running
// instance; 101, with the fatal line on the standard error stream, when the
// context, the shell or the setup fails.
int run(platform::ShellFactory factory, const CommandRouterFactory& commands);
// The same with another page table (tests).
int run(platform::ShellFactory factory, config::AssetTable assets,
        const CommandRouterFactory& commands);

}  // namespace kivo::shell
