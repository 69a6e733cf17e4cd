/*
 * Brings the program up and winds it down again. run() builds the context on a thread of its own,
 * shares it with the closures in the shell configuration, has the factory build the shell and then
 * blocks in its loop, with app_setup as the configured setup step. After the loop it stops the
 * tasks, closes the main queue and gives command and flow tasks a short time to end before the
 * shell may be destroyed. Start-up failures travel as texts and are printed in run().
 */
#include "shell/startup.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <vector>

#include "auth/auth.hpp"
#include "config/asset_scope.hpp"
#include "config/embedded_assets.hpp"
#include "config/page_request.hpp"
#include "config/permissions.hpp"
#include "shell/app_events.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/messages.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "support/fill_message.hpp"
#include "support/http_client.hpp"

namespace kivo::shell {
namespace {

constexpr std::chrono::seconds kAiConnectTimeout{15};
constexpr std::chrono::seconds kAiTotalTimeout{210};
// How long the end of the program waits for the tasks it told to stop.
// Cancelled cloud calls end at once; this is for a task inside a call that
// cannot be cut short, such as a keyring that does not answer.
constexpr std::chrono::milliseconds kTaskStopGrace{1500};

using ContextResult = std::expected<config::AppContext, std::string>;

// Lives on the stack of build_context_on_large_stack, which joins the thread before it returns, so
// the plain pointer given to the thread stays valid while the thread runs.
struct ContextJob {
  config::AssetTable assets;
  std::promise<ContextResult> result;
};

// Nothing may escape a thread body: whatever happens reaches the promise.
void* context_thread_body(void* arg) noexcept {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.set_value(config::build_app_context(job->assets));
  } catch (...) {
    // set_exception can throw as well, for example when the promise already holds a result.
    // Letting that out of a noexcept function would terminate the process.
    try {
      job->result.set_exception(std::current_exception());
    } catch (...) {
    }
  }
  return nullptr;
}

// A path that cannot be resolved still gets a full response: status 404 with the resolver's text
// as the body.
platform::PageResponse page_response(const config::AssetTable& assets, std::string_view path) {
  auto page = config::resolve_page_request(assets, path);
  if (!page) {
    const std::string& text = page.error();
    return {404, "text/plain; charset=utf-8", std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  return {200, std::string(page->content_type), std::move(page->body)};
}

// The scope directory is derived from the cache directory on each request; the status, type and
// body are the resolver's and are passed on unchanged.
platform::PageResponse asset_response(std::string_view address_path,
                                      const std::filesystem::path& cache_dir) {
  config::AssetResponse asset =
      config::resolve_asset_request(config::asset_scope_dir(cache_dir), address_path);
  return {asset.status, std::string(asset.content_type), std::move(asset.body)};
}

// Tasks that did not end in time still use the shell (its windows, its
// keyring) and the state it holds, so it is never destroyed: it stays here,
// reachable, for the rest of the process, which ends once run() returns.
void keep_for_remaining_tasks(std::unique_ptr<platform::Shell> shell) {
  static std::mutex mutex;
  // Allocated with new and not deleted, so no static destructor tears the shells down at process
  // exit while a task may still be using them.
  static auto* kept = new std::vector<std::unique_ptr<platform::Shell>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(shell));
}

}  // namespace

platform::Status app_setup(platform::Shell& shell, const SetupOptions& options) {
  remove_old_captures(shell);

  auto client = support::HttpClient::create(
      {std::chrono::duration_cast<std::chrono::milliseconds>(kAiConnectTimeout),
       std::chrono::duration_cast<std::chrono::milliseconds>(kAiTotalTimeout)});
  if (!client)
    return std::unexpected(support::fill_message(kCannotInitAiConnection, client.error()));

  auto account = auth::init_auth_component(shell.credentials());
  if (!account) return std::unexpected(account.error());

  // Registered ahead of the toolbar, the shortcut and the tray, so code started from any of these
  // finds the state in place.
  shell.manage(std::make_shared<AppState>(std::move(*client), std::move(*account)));

  if (auto toolbar = ensure_toolbar_window(shell); !toolbar) return toolbar;

  const std::string shortcut_text(kCaptureShortcut);
  auto shortcut = platform::parse_shortcut(shortcut_text);
  if (!shortcut)
    return std::unexpected(support::fill_message(kShortcutFormatInvalid, shortcut_text));
  // The handler holds a plain pointer, which does not keep the shell alive; it may run only while
  // the shell exists.
  platform::Shell* app = &shell;
  auto registered = shell.shortcuts().register_shortcut(
      *shortcut, [app](const platform::Shortcut& pressed, platform::ShortcutState state) {
        on_capture_shortcut(*app, pressed, state);
      });
  if (!registered) {
    return std::unexpected(
        support::fill_message(kCannotRegisterShortcut, shortcut_text, registered.error()));
  }

  if (auto tray = build_tray(shell, options.default_icon); !tray) return tray;
  return show_settings_window(shell);
}

platform::ShellConfig make_shell_config(std::shared_ptr<const config::AppContext> context,
                                        std::shared_ptr<CommandRouter> commands) {
  platform::ShellConfig shell_config;
  shell_config.identifier = std::string(context->identity.identifier);
  shell_config.product_name = std::string(context->identity.product_name);
  shell_config.version = std::string(context->identity.version);
  SetupOptions options;
  if (context->default_window_icon) {
    const config::WindowIcon& icon = *context->default_window_icon;
    // The view points into the pixels owned by the context and copies nothing. The closures below
    // that capture the context keep those pixels alive.
    shell_config.default_icon = platform::RgbaView{icon.width, icon.height, icon.rgba.data()};
    options.default_icon = shell_config.default_icon;
  }
  shell_config.serve_page = [context](std::string_view path) {
    return page_response(context->assets, path);
  };
  shell_config.serve_asset = asset_response;
  shell_config.check_page_call = [context](std::string_view label, std::string_view command,
                                           bool served_by_application) {
    // The sense is turned round for the shell: no value lets the call through, while a text is the
    // reason for refusing it.
    auto route = config::decide_page_call(context->grant, {command, label, served_by_application});
    return route ? std::nullopt : std::optional<std::string>(std::move(route.error()));
  };
  shell_config.command_handler = [commands](platform::Invocation invocation) {
    return commands->handle(std::move(invocation));
  };
  shell_config.on_second_instance = on_second_instance;
  // The router gets its shell before app_setup creates the first window, whose page could
  // otherwise call a command too early.
  shell_config.setup = [commands, options](platform::Shell& shell) {
    commands->attach(shell);
    return app_setup(shell, options);
  };
  shell_config.on_run_event = on_run_event;
  return shell_config;
}

std::expected<config::AppContext, std::string> build_context_on_large_stack(
    config::AssetTable assets) {
  ContextJob job{assets, {}};
  // The future is the way back for a value as well as for an exception thrown on the thread.
  std::future<ContextResult> result = job.result.get_future();

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // A pthread is used because std::thread has no way to set the stack size. These calls return
  // their error code instead of setting errno, so error keeps the first failure, and a refused
  // stack size skips the creation.
  int error = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, context_thread_body, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return std::unexpected(support::fill_message(kCannotCreateContextThread, std::strerror(error)));
  }
  // The thread writes into job, which is on this stack frame, so no path may leave the function
  // between a successful creation and this join.
  pthread_join(thread, nullptr);

  // get() rethrows what the thread stored as an exception. Returned errors and thrown ones thus
  // end in the same kind of message.
  try {
    ContextResult context = result.get();
    if (!context)
      return std::unexpected(support::fill_message(kContextCreationFailed, context.error()));
    return context;
  } catch (const std::exception& e) {
    return std::unexpected(support::fill_message(kContextCreationFailed, e.what()));
  } catch (...) {
    return std::unexpected(support::fill_message(kContextCreationFailed, "unknown failure"));
  }
}

int run(platform::ShellFactory factory, const CommandRouterFactory& commands) {
  return run(std::move(factory), config::embedded_asset_table(), commands);
}

int run(platform::ShellFactory factory, config::AssetTable assets,
        const CommandRouterFactory& commands) {
  auto built_context = build_context_on_large_stack(assets);
  if (!built_context) {
    std::cerr << built_context.error() << std::endl;
    return kExitCodeStartupFailure;
  }
  auto context = std::make_shared<const config::AppContext>(std::move(*built_context));
  std::shared_ptr<CommandRouter> dispatcher = commands(std::string(context->identity.version));

  auto built = factory(make_shell_config(context, dispatcher));
  if (!built) {
    std::cerr << support::fill_message(kFailedToBuildApp, built.error()) << std::endl;
    return kExitCodeStartupFailure;
  }
  if (std::holds_alternative<platform::HandedOver>(*built)) return 0;
  std::unique_ptr<platform::Shell> shell =
      std::move(std::get<std::unique_ptr<platform::Shell>>(*built));
  dispatcher->attach(*shell);

  const platform::RunOutcome outcome = shell->run();
  // The loop has ended (the backend has given up the single-instance socket
  // and the tray, so a new start can take over) and no page is left to
  // answer. Every task is told to stop, the exit event did so already when
  // there was one; tasks waiting for the main thread get their answer now.
  if (auto state = shell->state<AppState>()) stop_all_tasks(*state);
  shell->main_queue().close();
  // Null when the setup failed before AppState was registered; there are then no flow tasks to
  // wait for.
  const auto flow_tasks = [&] {
    auto state = shell->state<AppState>();
    return state ? state->flow_tasks : nullptr;
  }();
  // One deadline covers both waits. If the commands take 1000 ms, the flows get the remaining 500
  // ms; once the time is used up the remainder is clamped to zero, and the flow tracker is still
  // asked whether it is idle.
  const auto grace_ends = std::chrono::steady_clock::now() + kTaskStopGrace;
  const bool commands_ended = dispatcher->wait_for_tasks(kTaskStopGrace);
  const bool flows_ended =
      !flow_tasks || flow_tasks->wait_idle_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::max(grace_ends - std::chrono::steady_clock::now(),
                                  std::chrono::steady_clock::duration::zero())));
  // Either group still running is enough to keep the shell. After the move the local pointer is
  // empty, so returning destroys nothing; otherwise the shell is destroyed when run() returns.
  if (!commands_ended || !flows_ended) keep_for_remaining_tasks(std::move(shell));

  // Looked at after the shutdown steps, so tasks are stopped and waited for after a failed setup
  // too. A setup failure takes precedence over the loop's exit code.
  if (outcome.setup_failure) {
    std::cerr << support::fill_message(kFailedToSetupApp, *outcome.setup_failure) << std::endl;
    return kExitCodeStartupFailure;
  }
  return outcome.exit_code;
}

}  // namespace kivo::shell
