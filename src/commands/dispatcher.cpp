#include "commands/dispatcher.hpp"

#include <array>
#include <exception>
#include <expected>

#include "commands/account_commands.hpp"
#include "commands/action_panel_commands.hpp"
#include "commands/ai_commands.hpp"
#include "commands/capture_commands.hpp"
#include "commands/command_args.hpp"
#include "commands/payload_commands.hpp"
#include "commands/selection_command.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/curtain_drag.hpp"
#include "shell/messages.hpp"
#include "shell/windows.hpp"
#include "support/fill_message.hpp"
#include "support/json_record.hpp"

namespace kivo::commands {

// The table stands on the shell: its operations, state and texts.
using namespace kivo::shell;  // NOLINT(google-build-using-namespace)
namespace {

using Json = nlohmann::ordered_json;
// A command's answer: the success value, or the failure value (a JSON string
// for every command but extract_text).
using Answer = std::expected<Json, Json>;

struct Call {
  const DispatchContext& context;
  const platform::Invocation& invocation;
  CommandArgs args{invocation};

  platform::Shell& app() const { return context.app; }
  const platform::WindowPtr& window() const { return invocation.window; }
};

std::unexpected<Json> reject(std::string text) { return std::unexpected(Json(std::move(text))); }

Answer answer(const std::expected<void, std::string>& result) {
  if (!result) return reject(result.error());
  return Json(nullptr);
}

Answer answer(std::expected<Json, std::string> result) {
  if (!result) return reject(std::move(result.error()));
  return std::move(*result);
}

template <typename Record>
Answer answer(const std::expected<Record, std::string>& result) {
  if (!result) return reject(result.error());
  return support::record_to_json(*result);
}

// The registered application state; registered at setup before any window
// exists, so a page only meets its absence in a broken start-up.
std::expected<std::shared_ptr<AppState>, Json> state_of(const Call& call) {
  auto state = call.app().state<AppState>();
  if (!state) {
    return std::unexpected(Json(support::fill_message(kStateNotManaged, call.invocation.command)));
  }
  return state;
}

// Reads the state, or answers the call with the reason it cannot run.
#define KIVO_STATE(var, call)                              \
  auto var##_or = state_of(call);                          \
  if (!var##_or) return std::unexpected(var##_or.error()); \
  AppState& var = **var##_or

#define KIVO_ARG(var, expr)                                  \
  auto var##_or = (expr);                                    \
  if (!var##_or) return reject(std::move(var##_or.error())); \
  auto& var = *var##_or

// --- Main-thread commands ------------------------------------------------

Answer run_close_capture_flow(Call& call) {
  close_capture_flow(call.app());
  return Json(nullptr);
}

Answer run_copy_capture(Call& call) {
  KIVO_STATE(state, call);
  return answer(commands::copy_capture(call.app(), state));
}

Answer run_get_action_panel_payload(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(mode, call.args.text("mode"));
  return answer(commands::get_action_panel_payload(state, mode));
}

Answer run_resize_action_panel(Call& call) {
  KIVO_ARG(height, call.args.number("height"));
  return answer(resize_action_panel(call.app(), height));
}

Answer run_show_current_window(Call& call) {
  return answer(show_page_window(call.app(), call.window()));
}

Answer run_take_curtain_drag(Call& call) {
  const auto drag = take_curtain_drag(call.app(), call.window());
  if (!drag) return Json(nullptr);
  return Json{{"anchor", {{"x", drag->anchor.x}, {"y", drag->anchor.y}}},
              {"current", {{"x", drag->current.x}, {"y", drag->current.y}}}};
}

Answer run_take_capture_failure(Call& call) {
  const auto text = take_capture_failure(call.app());
  return text ? Json(*text) : Json(nullptr);
}

Answer run_close_current_window(Call& call) {
  KIVO_STATE(state, call);
  return answer(commands::close_current_window(call.app(), call.window(), state));
}

Answer run_open_login_for_action(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(mode, call.args.text("mode"));
  return answer(commands::open_login_for_action(call.app(), state, mode));
}

Answer run_resize_settings_window(Call& call) {
  KIVO_ARG(height, call.args.number("height"));
  return answer(resize_settings_window(call.app(), height));
}

Answer run_copy_text(Call& call) {
  KIVO_ARG(text, call.args.text("text"));
  return answer(commands::copy_text(call.app(), text));
}

Answer run_logout(Call& call) {
  KIVO_STATE(state, call);
  return answer(commands::logout(state));
}

Answer run_get_auth_state(Call& call) {
  KIVO_STATE(state, call);
  return answer(commands::get_auth_state(state));
}

Answer run_cancel_ai_request(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(request_id, call.args.optional_text("requestId"));
  return answer(commands::cancel_ai_request(state, request_id));
}

// --- Task commands -------------------------------------------------------

// A task: it waits for the capture file's writer, and the main loop follows
// the pointer and shows the toolbar meanwhile.
Answer run_get_capture_payload(Call& call) {
  KIVO_STATE(state, call);
  return answer(commands::get_capture_payload(state));
}

Answer run_start_capture(Call& call) {
  return answer(commands::start_capture(call.app(), call.window()));
}

Answer run_submit_selection(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(request, call.args.selection("request"));
  return answer(commands::submit_selection(call.app(), state, request));
}

Answer run_return_to_toolbar(Call& call) {
  KIVO_STATE(state, call);
  return answer(commands::return_to_toolbar(call.app(), state));
}

Answer run_open_action_panel(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(mode, call.args.text("mode"));
  return answer(commands::open_action_panel(call.app(), state, mode));
}

Answer run_send_sms_code(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(phone, call.args.text("phone"));
  return answer(commands::send_sms_code(state, phone));
}

Answer run_login_with_sms_code(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(phone, call.args.text("phone"));
  KIVO_ARG(code, call.args.text("code"));
  return answer(
      commands::login_with_sms_code(call.app(), state, phone, code, call.context.app_version));
}

Answer run_login_with_phone_password(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(phone, call.args.text("phone"));
  KIVO_ARG(password, call.args.text("password"));
  return answer(commands::login_with_phone_password(call.app(), state, phone, password,
                                                    call.context.app_version));
}

Answer run_list_knowledge_bases(Call& call) {
  KIVO_STATE(state, call);
  return answer(commands::list_knowledge_bases(state));
}

Answer run_ask_ai(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(request, call.args.ask_ai_request("request"));
  KIVO_ARG(on_event, call.args.channel("onEvent"));
  return answer(commands::ask_ai(state, std::move(request), on_event));
}

Answer run_extract_text(Call& call) {
  KIVO_STATE(state, call);
  KIVO_ARG(request_id, call.args.text("requestId"));
  auto text = commands::extract_text(state, request_id);
  if (!text) return std::unexpected(std::move(text.error()));
  return Json(std::move(*text));
}

#undef KIVO_STATE
#undef KIVO_ARG

struct CommandEntry {
  std::string_view name;
  CommandRuns runs;
  Answer (*body)(Call&);
};

constexpr CommandRuns kMain = CommandRuns::kMainThread;
constexpr CommandRuns kTask = CommandRuns::kTask;

constexpr std::array<CommandEntry, 26> kCommands{{
    {"start_capture", kTask, run_start_capture},
    {"cancel_capture", kMain, run_close_capture_flow},
    {"submit_selection", kTask, run_submit_selection},
    {"get_capture_payload", kTask, run_get_capture_payload},
    {"copy_capture", kMain, run_copy_capture},
    {"return_to_toolbar", kTask, run_return_to_toolbar},
    {"open_action_panel", kTask, run_open_action_panel},
    {"get_action_panel_payload", kMain, run_get_action_panel_payload},
    {"resize_action_panel", kMain, run_resize_action_panel},
    {"close_capture_flow", kMain, run_close_capture_flow},
    {"show_current_window", kMain, run_show_current_window},
    {"take_curtain_drag", kMain, run_take_curtain_drag},
    {"take_capture_failure", kMain, run_take_capture_failure},
    {"close_current_window", kMain, run_close_current_window},
    {"open_login_for_action", kMain, run_open_login_for_action},
    {"resize_settings_window", kMain, run_resize_settings_window},
    {"copy_text", kMain, run_copy_text},
    {"logout", kMain, run_logout},
    {"get_auth_state", kMain, run_get_auth_state},
    {"send_sms_code", kTask, run_send_sms_code},
    {"login_with_sms_code", kTask, run_login_with_sms_code},
    {"login_with_phone_password", kTask, run_login_with_phone_password},
    {"cancel_ai_request", kMain, run_cancel_ai_request},
    {"ask_ai", kTask, run_ask_ai},
    {"extract_text", kTask, run_extract_text},
    {"list_knowledge_bases", kTask, run_list_knowledge_bases},
}};

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Runs the body and answers exactly once, whatever the body does.
void run_and_answer(const CommandEntry& entry, const DispatchContext& context,
                    const platform::Invocation& invocation) noexcept {
  Answer result = reject(std::string(kCommandFailedUnexpectedly));
  try {
    Call call{context, invocation};
    result = entry.body(call);
  } catch (...) {
    result = reject(std::string(kCommandFailedUnexpectedly));
  }
  try {
    if (result) {
      invocation.responder->resolve(*result);
    } else {
      invocation.responder->reject(result.error());
    }
  } catch (...) {
    // The page has gone; there is nobody left to answer.
  }
}

}  // namespace

std::optional<CommandRuns> command_runs(std::string_view command) {
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr) return std::nullopt;
  return entry->runs;
}

bool invoke_handler(const DispatchContext& context, platform::Invocation invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (entry == nullptr) return false;
  if (entry->runs == CommandRuns::kMainThread) {
    run_and_answer(*entry, context, invocation);
    return true;
  }
  // The task gets its own copy of what it needs; the caller's context may end first.
  platform::ResponderPtr responder = invocation.responder;
  auto task = [entry, app = &context.app, tasks = &context.tasks, version = context.app_version,
               call = std::move(invocation)]() {
    const DispatchContext own{*app, *tasks, version};
    run_and_answer(*entry, own, call);
  };
  if (!context.tasks.start(std::move(task))) {
    try {
      responder->reject(Json(std::string(kCannotStartTask)));
    } catch (...) {
    }
  }
  return true;
}

CommandDispatcher::CommandDispatcher(std::string app_version)
    : app_version_(std::move(app_version)), tasks_(std::make_shared<TaskTracker>()) {}

void CommandDispatcher::attach(platform::Shell& shell) { shell_.store(&shell); }

bool CommandDispatcher::handle(platform::Invocation invocation) {
  platform::Shell* shell = shell_.load();
  if (shell == nullptr) {
    // Not reachable once setup has run; a call before then cannot run.
    if (!command_runs(invocation.command)) return false;
    invocation.responder->reject(Json(support::fill_message(kStateNotManaged, invocation.command)));
    return true;
  }
  return invoke_handler(DispatchContext{*shell, *tasks_, app_version_}, std::move(invocation));
}

bool CommandDispatcher::wait_for_tasks(std::chrono::milliseconds limit) {
  return tasks_->wait_idle_for(limit);
}

std::shared_ptr<shell::CommandRouter> CommandDispatcher::make(std::string app_version) {
  return std::make_shared<CommandDispatcher>(std::move(app_version));
}

platform::CommandHandler CommandDispatcher::handler_of(
    const std::shared_ptr<CommandDispatcher>& self) {
  return [self](platform::Invocation invocation) { return self->handle(std::move(invocation)); };
}

}  // namespace kivo::commands
