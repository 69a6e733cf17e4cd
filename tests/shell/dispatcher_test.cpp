#include "commands/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "ai/request_registry.hpp"
#include "auth/messages.hpp"
#include "platform/sim/messages.hpp"
#include "shell/messages.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

using commands::command_runs;
using commands::CommandRuns;
using commands::DispatchContext;
using commands::invoke_handler;
using ::testing::HasSubstr;
using testing::Json;
using testing::rejected;
using testing::resolved;
using testing::TestApp;

const std::vector<std::string> kMainCommands = {"cancel_capture",
                                                "copy_capture",
                                                "get_action_panel_payload",
                                                "resize_action_panel",
                                                "close_capture_flow",
                                                "show_current_window",
                                                "close_current_window",
                                                "open_login_for_action",
                                                "resize_settings_window",
                                                "take_capture_failure",
                                                "copy_text",
                                                "logout",
                                                "get_auth_state",
                                                "cancel_ai_request"};
const std::vector<std::string> kTaskCommands = {
    "start_capture",       "submit_selection",          "get_capture_payload",
    "return_to_toolbar",   "open_action_panel",         "send_sms_code",
    "login_with_sms_code", "login_with_phone_password", "ask_ai",
    "extract_text",        "list_knowledge_bases"};

TEST(Dispatcher, KnowsExactlyTheTwentyFourCommands) {
  for (const auto& name : kMainCommands) {
    EXPECT_EQ(command_runs(name), CommandRuns::kMainThread) << name;
  }
  for (const auto& name : kTaskCommands) EXPECT_EQ(command_runs(name), CommandRuns::kTask) << name;
  for (const char* name : {"Get_Auth_State", " get_auth_state", "get_auth_state ",
                           "auth:get_auth_state", "shell:app.version", ""}) {
    EXPECT_FALSE(command_runs(name)) << name;
  }
}

TEST(Dispatcher, UnknownNamesAreLeftToTheShell) {
  TestApp app;
  for (const char* name : {"GET_AUTH_STATE", "get_auth_state ", "open_settings"}) {
    auto call = app.call("settings", name);
    EXPECT_FALSE(call->handled()) << name;
    EXPECT_EQ(call->answer(), rejected(std::string(platform::sim::kCommandNotFound) + name));
  }
}

TEST(Dispatcher, MainThreadCommandsAnswerBeforeReturning) {
  TestApp app;
  // Arguments each command accepts; every answer arrives inside invoke().
  const std::map<std::string, Json> args = {
      {"get_action_panel_payload", {{"mode", "ask"}}},
      {"resize_action_panel", {{"height", 300}}},
      {"open_login_for_action", {{"mode", "ask"}}},
      {"resize_settings_window", {{"height", 300}}},
      {"copy_text", {{"text", "x"}}},
  };
  for (const auto& name : kMainCommands) {
    if (name == "close_current_window") continue;  // would close the caller below
    auto found = args.find(name);
    auto call =
        app.shell().invoke("toolbar", name, found == args.end() ? Json::object() : found->second);
    EXPECT_TRUE(call->handled()) << name;
    EXPECT_TRUE(call->answered()) << name;
    app.shell().pump();
  }
}

TEST(Dispatcher, TaskCommandsAnswerFromTheirTask) {
  TestApp app;
  app.sign_in();
  // Opening the panel must create a window, which waits for the main thread:
  // the answer can only come after the main loop has run.
  auto call = app.shell().invoke("toolbar", "open_action_panel", {{"mode", "ask"}});
  EXPECT_TRUE(call->handled());
  EXPECT_FALSE(call->answered());
  ASSERT_TRUE(app.shell().wait_answer(call));
  EXPECT_EQ(call->answer(), resolved());
}

TEST(Dispatcher, MissingAndMistypedArgumentsNameTheKeyAndTheCommand) {
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"get_action_panel_payload", Json::object(), "mode"},
      {"get_action_panel_payload", {{"mode", 1}}, "mode"},
      {"resize_action_panel", Json::object(), "height"},
      {"resize_action_panel", {{"height", "300"}}, "height"},
      {"resize_settings_window", {{"height", nullptr}}, "height"},
      {"open_login_for_action", Json::object(), "mode"},
      {"copy_text", {{"text", Json::array()}}, "text"},
      {"cancel_ai_request", {{"requestId", 5}}, "requestId"},
      {"open_action_panel", {{"Mode", "ask"}}, "mode"},
      {"send_sms_code", Json::object(), "phone"},
      {"login_with_sms_code", {{"phone", "13800138000"}}, "code"},
      {"login_with_phone_password", {{"phone", 13800138000}, {"password", "x"}}, "phone"},
      {"extract_text", {{"requestId", nullptr}}, "requestId"},
      {"ask_ai", {{"onEvent", {{"__kivoChannel", 1}}}}, "request"},
      {"ask_ai", {{"request", "text"}, {"onEvent", {{"__kivoChannel", 1}}}}, "request"},
      {"ask_ai", {{"request", Json::array({"r", "c", Json::array()})}}, "onEvent"},
      {"ask_ai", {{"request", Json::array({"r", "c", Json::array()})}, {"onEvent", 7}}, "onEvent"},
  };
  for (const Case& c : cases) {
    TestApp app;
    app.shell().clear_window_log();
    auto call = app.call("action", c.command, c.args);
    ASSERT_TRUE(call->answer()) << c.command;
    const auto answer = *call->answer();
    EXPECT_FALSE(answer.ok) << c.command;
    ASSERT_TRUE(answer.value.is_string()) << c.command;
    EXPECT_THAT(answer.value.get<std::string>(),
                HasSubstr("`" + c.key + "` for command `" + c.command + "`"));
    // Nothing ran: no window was touched, nothing was recorded.
    app.wait_for_tasks();
    EXPECT_TRUE(app.shell().window_log().empty()) << c.command;
    EXPECT_FALSE(app.state().pending_action.lock().value().value()) << c.command;
    EXPECT_EQ(call->extra_answers(), 0);
  }
}

TEST(Dispatcher, AnArgumentWrittenTwiceIsADuplicateField) {
  TestApp app;
  app.shell().clear_window_log();
  auto call =
      app.shell().invoke("settings", "resize_settings_window", {{"height", 246}}, {{"", "height"}});
  ASSERT_TRUE(app.shell().wait_answer(call));
  EXPECT_EQ(call->answer(), rejected("invalid args `height` for command "
                                     "`resize_settings_window`: duplicate field `height`"));
  EXPECT_TRUE(app.shell().window_log().empty());
}

// ask_ai's request nests objects (its turns); a known key the page wrote twice
// in any of them is refused like one at the top, in either form of the request.
TEST(Dispatcher, AKeyWrittenTwiceInsideTheAskAiRequestIsADuplicateField) {
  const Json turns = Json::array({{{"role", "user"}, {"content", "一"}},
                                  {{"role", "user"}, {"content", "二"}, {"note", {{"k", 1}}}}});
  const Json as_object = {
      {"requestId", "r"}, {"conversationId", "c"}, {"messages", turns}, {"note", {{"k", 1}}}};
  const Json as_array = Json::array({"r", "c", turns});
  const std::string refused = "invalid args `request` for command `ask_ai`: ";
  // Reaching the command: no capture is open.
  const std::string read = "当前没有截图。";
  struct Case {
    Json request;
    platform::RepeatedKey repeat;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {as_object, {"/request", "requestId"}, refused + "duplicate field `requestId`"},
      {as_object, {"/request", "messages"}, refused + "duplicate field `messages`"},
      {as_object,
       {"/request/messages/1", "content"},
       refused + "duplicate field `content` at `messages[1]`"},
      {as_array, {"/request/2/0", "role"}, refused + "duplicate field `role` at `messages[0]`"},
      // Keys the request does not read, and keys inside members it does not read.
      {as_object, {"/request", "note"}, read},
      {as_object, {"/request/messages/1", "note"}, read},
      {as_object, {"/request/note", "role"}, read},
      {as_array, {"/request/messages/0", "role"}, read},
  };
  for (const Case& c : cases) {
    TestApp app;
    auto call = app.shell().invoke("action", "ask_ai",
                                   {{"request", c.request}, {"onEvent", {{"__kivoChannel", 1}}}},
                                   {c.repeat});
    ASSERT_TRUE(app.shell().wait_answer(call));
    EXPECT_EQ(call->answer(), rejected(c.answer)) << c.repeat.object << " " << c.repeat.key;
  }
}

TEST(Dispatcher, ExtraArgumentsAreIgnored) {
  TestApp app;
  EXPECT_EQ(app.answer("settings", "resize_settings_window", {{"height", 246}, {"mode", 3}}),
            resolved());
  EXPECT_EQ(app.answer("action", "open_login_for_action", {{"mode", "ocr"}, {"extra", 1}}),
            resolved());
  EXPECT_EQ(app.state().pending_action.lock().value().value(), "ocr");
}

TEST(Dispatcher, CancelAiRequestTakesAnOptionalExactId) {
  TestApp app;
  struct Case {
    Json args;
    bool cancels;
  };
  const Case cases[] = {
      {Json::object(), true},          {{{"requestId", nullptr}}, true},
      {{{"requestId", "r-1"}}, true},  {{{"requestId", " r-1"}}, false},
      {{{"requestId", "R-1"}}, false}, {{{"requestId", 1}}, false},
  };
  for (const Case& c : cases) {
    auto ticket = ai::begin_ai_request(app.state(), "r-1");
    ASSERT_TRUE(ticket);
    app.call("action", "cancel_ai_request", c.args);
    EXPECT_EQ(ticket->token.stop_requested(), c.cancels) << c.args.dump();
    ai::finish_ai_request(app.state(), *ticket);
  }
  app.state().active_ai_request.break_for_test();
  EXPECT_EQ(app.answer("action", "cancel_ai_request"), rejected("AI 请求状态暂时不可用。"));
}

TEST(Dispatcher, AccountCommandsAnswerTheAuthState) {
  TestApp app;
  EXPECT_EQ(app.answer("settings", "get_auth_state").value.dump(),
            R"({"loggedIn":false,"user":null})");
  app.sign_in();
  const auto signed_in = app.answer("settings", "get_auth_state");
  ASSERT_TRUE(signed_in.ok);
  EXPECT_EQ(signed_in.value["loggedIn"], true);
  EXPECT_EQ(signed_in.value["user"]["id"], "user-1");
  EXPECT_EQ(app.answer("settings", "logout").value.dump(), R"({"loggedIn":false,"user":null})");
  app.state().auth->session.break_for_test();
  EXPECT_EQ(app.answer("settings", "get_auth_state"),
            rejected(std::string(auth::kSessionUnavailable)));
}

TEST(Dispatcher, CommandsBeforeTheStateIsRegisteredAreRefused) {
  TestApp app({}, false);
  EXPECT_EQ(app.answer("settings", "get_capture_payload"),
            rejected("state not managed for command `get_capture_payload`"));
  EXPECT_EQ(app.answer("settings", "send_sms_code", {{"phone", "1"}}),
            rejected("state not managed for command `send_sms_code`"));
}

// A responder that records every answer it is given.
struct RecordingResponder : platform::Responder {
  void resolve(const nlohmann::ordered_json& value) override { add(true, value); }
  void reject(const nlohmann::ordered_json& value) override { add(false, value); }
  void add(bool ok, const nlohmann::ordered_json& value) {
    std::lock_guard lock(mutex);
    answers.push_back({ok, value});
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
  std::mutex mutex;
  std::vector<platform::sim::SimAnswer> answers;
};

TEST(Dispatcher, ATaskThatThrowsStillAnswersOnce) {
  TestApp app;
  auto responder = std::make_shared<RecordingResponder>();
  platform::Invocation invocation;
  invocation.command = "ask_ai";
  invocation.args = {{"request", Json::array({"r", "c", Json::array()})}, {"onEvent", 1}};
  invocation.window = app.shell().window("action");
  invocation.responder = responder;
  invocation.channel = [](const Json&) -> platform::Result<platform::ChannelPtr> {
    throw std::runtime_error("channel table corrupt");
  };
  const DispatchContext context{app.shell(), *app.dispatcher().tasks(), "0.1.0"};
  EXPECT_TRUE(invoke_handler(context, invocation));
  app.wait_for_tasks();
  ASSERT_EQ(responder->count(), 1u);
  EXPECT_EQ(responder->answers[0], rejected(std::string(kCommandFailedUnexpectedly)));

  // The same on the main thread.
  invocation.command = "copy_text";
  invocation.args = {{"text", "x"}};
  auto main_responder = std::make_shared<RecordingResponder>();
  invocation.responder = main_responder;
  app.shell().clipboard().inject_failure(platform::sim::ClipboardOp::kSetText, "busy", 1);
  EXPECT_TRUE(invoke_handler(context, invocation));
  ASSERT_EQ(main_responder->count(), 1u);
  EXPECT_EQ(main_responder->answers[0], rejected("busy"));
}

}  // namespace
}  // namespace kivo::shell
