// Quitting with work in flight: every task is told to stop, cloud calls end
// at once and store nothing, and a task that cannot be stopped does not hold
// up the end of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ai/messages.hpp"
#include "ai/request_registry.hpp"
#include "auth/messages.hpp"
#include "auth/session_store.hpp"
#include "commands/dispatcher.hpp"
#include "fake_cloud.hpp"
#include "shell/app_events.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/startup.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

using platform::sim::CredentialOp;
using platform::sim::SimOptions;
using platform::sim::SimShell;
using testing::Json;
using testing::rejected;
using testing::TestApp;

constexpr auto kWait = SimShell::kDefaultWait;

const std::string kSessionReply =
    R"({"user":{"id":"user-9","email":null,"phone":"13800138000",)"
    R"("displayName":"新用户","role":"member","organizationId":null,)"
    R"("plan":"pro","billingStatus":"active","membershipExpiresAt":null},)"
    R"("tokens":{"accessToken":"a","refreshToken":"r","expiresIn":3600}})";

bool wrote_credentials(SimShell& shell) {
  const auto calls = shell.credentials().calls();
  return std::ranges::any_of(calls,
                             [](const auto& call) { return call.op == CredentialOp::kWrite; });
}

using QuitTest = testing::FakeCloudTest;

// The cloud takes each request and never answers; the calls' own time-outs
// (20 s for the account, 210 s for the AI client) lie beyond the wait here,
// and the texts tell a cancellation from a time-out.
TEST_F(QuitTest, QuittingCutsCloudCallsShortAndStoresNothing) {
  struct Case {
    const char* name;
    std::string command;
    Json args;
    std::string method;
    std::string stalled;                    // the endpoint that never answers
    std::optional<std::int64_t> valid_for;  // signed in, the token valid this long
    std::string_view text;
  };
  const Case cases[] = {
      {"SMS code",
       "send_sms_code",
       {{"phone", "13800138000"}},
       "POST",
       "/v1/auth/sms-code/send",
       std::nullopt,
       auth::kAccountRequestCancelled},
      {"SMS sign-in",
       "login_with_sms_code",
       {{"phone", "13800138000"}, {"code", "123456"}},
       "POST",
       "/v1/auth/sms-code/login",
       std::nullopt,
       auth::kAccountRequestCancelled},
      {"password sign-in",
       "login_with_phone_password",
       {{"phone", "13800138000"}, {"password", "pw"}},
       "POST",
       "/v1/auth/phone-password/login",
       std::nullopt,
       auth::kAccountRequestCancelled},
      {"knowledge list", "list_knowledge_bases", Json::object(), "GET", "/v1/knowledge/v1/bases",
       3600, ai::kKnowledgeListCancelled},
      {"the list's token refresh", "list_knowledge_bases", Json::object(), "POST",
       "/v1/auth/refresh", 60, ai::kKnowledgeListCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arrived = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<fake::WaitResult>>();
    auto arrived_future = arrived->get_future();
    auto ended_future = ended->get_future();
    server->enqueue(c.method, c.stalled, [arrived, ended](fake::Exchange& exchange) {
      arrived->set_value();
      ended->set_value(exchange.wait_until_client_gone());
    });

    TestApp app;
    if (c.valid_for) {
      app.sign_in();
      auto slot = app.state().auth->session.lock();
      ASSERT_TRUE(slot.has_value());
      (*slot)->session->expires_at = auth::unix_now_secs() + *c.valid_for;
    }
    auto call = app.shell().invoke("settings", c.command, c.args);
    ASSERT_EQ(arrived_future.wait_for(kWait), std::future_status::ready);

    ASSERT_TRUE(app.shell().tray().choose_menu("quit"));
    ASSERT_TRUE(app.shell().wait_answer(call));
    EXPECT_EQ(*call->answer(), rejected(std::string(c.text)));
    ASSERT_EQ(ended_future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(ended_future.get(), fake::WaitResult::client_gone);
    EXPECT_FALSE(wrote_credentials(app.shell()));
  }
}

TEST(Quit, AiRequestsRegisteredBeforeOrAfterTheQuitAreCancelled) {
  TestApp app;
  auto before = ai::begin_ai_request(app.state(), "before");
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->token.stop_requested());
  stop_all_tasks(app.state());
  EXPECT_TRUE(before->token.stop_requested());
  auto after = ai::begin_ai_request(app.state(), "after");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->token.stop_requested());
}

// A sign-in whose reply came before the quit is inside a keyring write that
// does not return: it cannot be stopped. The program ends without it, and
// when the write returns at last the task finds everything it uses and
// finishes storing the session whole.
TEST_F(QuitTest, ATaskThatCannotStopDoesNotHoldUpTheEnd) {
  server->enqueue("POST", "/v1/auth/phone-password/login", fake::Reply::json(200, kSessionReply));
  SimShell* shell = nullptr;
  platform::sim::SimCallPtr call;
  std::thread quitter;
  bool held = false;
  SimOptions options;
  options.on_built = [&](SimShell& built) {
    shell = &built;
    built.credentials().hold_writes();
    (void)built.main_queue().post([&] {
      call = built.invoke("settings", "login_with_phone_password",
                          {{"phone", "13800138000"}, {"password", "pw"}});
      quitter = std::thread([&] {
        held = built.credentials().wait_for_held_write(kWait);
        (void)built.tray().choose_menu("quit");
      });
    });
  };
  EXPECT_EQ(run(platform::sim::make_factory(options), commands::CommandDispatcher::make), 0);
  quitter.join();
  ASSERT_TRUE(held);
  ASSERT_NE(call, nullptr);
  EXPECT_FALSE(call->answer().has_value());

  shell->credentials().release_writes();
  ASSERT_TRUE(shell->wait_answer(call));
  EXPECT_TRUE(call->answer()->ok);
  EXPECT_TRUE(shell->credentials().entry("com.kivo.rulo", "kivo-cloud-session").has_value());
}

// A capture started from the settings window runs on a worker. A quit while
// it is on its way must leave no picture of the screen behind, whether the
// worker stores its capture during the exit or only after the loop ended.
TEST(Quit, ACaptureFinishedDuringTheQuitLeavesNoFile) {
  for (const bool release_after_run : {false, true}) {
    SCOPED_TRACE(release_after_run ? "the worker ends after the loop" : "during the exit");
    char dir[] = "/tmp/kivo-quit-capture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path cache = dir;
    SimShell* shell = nullptr;
    platform::sim::SimCallPtr call;
    std::thread quitter;
    bool held = false;
    SimOptions options;
    options.on_built = [&](SimShell& built) {
      shell = &built;
      built.set_app_cache_dir(cache);
      built.screen_capture().hold_captures();
      (void)built.main_queue().post([&] {
        call = built.invoke("settings", "start_capture");
        quitter = std::thread([&] {
          held = built.screen_capture().wait_for_held_capture(kWait);
          if (!release_after_run) {
            // The capture goes on while the main thread runs the exit.
            (void)built.main_queue().post([&] { built.screen_capture().release_captures(); });
          }
          (void)built.tray().choose_menu("quit");
        });
      });
    };
    EXPECT_EQ(run(platform::sim::make_factory(options), commands::CommandDispatcher::make), 0);
    quitter.join();
    ASSERT_TRUE(held);
    if (release_after_run) {
      // The task outlived the loop, so the shell was kept for it.
      shell->screen_capture().release_captures();
      ASSERT_TRUE(shell->wait_answer(call));
      EXPECT_FALSE(call->answer()->ok);
      auto state = shell->state<AppState>();
      ASSERT_NE(state, nullptr);
      auto slot = state->capture_slot.lock();
      ASSERT_TRUE(slot.has_value());
      EXPECT_FALSE((*slot)->has_value());
    }
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(captures_folder(cache), ec)) {
      left.push_back(entry.path().filename());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    std::filesystem::remove_all(cache);
  }
}

}  // namespace
}  // namespace kivo::shell
