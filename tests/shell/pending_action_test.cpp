/*
 * Runs the window commands that carry an action across a sign-in, against a simulated shell, and
 * compares answers, windows and the recorded mode. A signed-out request stores its mode in
 * pending_action and leads to the settings window. From there a successful sign-in opens a panel
 * in that mode, while closing the window goes back to the panel or toolbar. Each table case or
 * test builds its own TestApp, because broken locks and window changes would otherwise leak into
 * the next. Most setups run in a fixed order: windows first, then recorded state, then the fault,
 * then the command.
 */
#include "shell/pending_action.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/request_registry.hpp"
#include "auth/messages.hpp"
#include "fake_cloud.hpp"
#include "shell/messages.hpp"
#include "shell/windows.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

using platform::sim::WindowOp;
using testing::Json;
using testing::rejected;
using testing::resolved;
using testing::TestApp;

// Folds three outcomes into one comparable value: a recorded mode, nullopt for nothing recorded,
// and "<broken>" when the lock cannot be taken.
std::optional<std::string> pending(TestApp& app) {
  auto slot = app.state().pending_action.lock();
  return slot ? slot->value() : std::optional<std::string>("<broken>");
}

// A window that does not exist counts as not visible, so false alone does not tell a hidden window
// from a destroyed one.
bool visible(TestApp& app, std::string_view label) {
  auto window = app.shell().window(label);
  return window && window->state().visible;
}

std::string panel_url(TestApp& app) {
  auto window = app.shell().window("action");
  return window ? window->spec().url : "";
}

// Which lock or window is made to fail before the command.
enum class Fault { kNone, kPendingLock, kSessionLock, kSettingsCreate, kSettingsShow };

// Must run after the setup, which needs working locks and windows itself. It returns void because
// ASSERT_TRUE can only be used in such a function.
void inject(TestApp& app, Fault fault) {
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kPendingLock:
      app.state().pending_action.break_for_test();
      break;
    case Fault::kSessionLock:
      app.state().auth->session.break_for_test();
      break;
    case Fault::kSettingsCreate:
      // A task sees only failures of creation, not of queued operations.
      ASSERT_TRUE(app.shell().window("settings")->destroy());
      // Runs the queued work so that the command finds no settings window and has to create one,
      // which is where the injected failure strikes.
      app.shell().pump();
      app.shell().inject_window_failure("settings", WindowOp::kCreate, "no settings window");
      break;
    case Fault::kSettingsShow:
      // Here the window still exists, so creation is not attempted and the failure comes from
      // showing it.
      app.shell().inject_window_failure("settings", WindowOp::kShow, "no settings window");
      break;
  }
}

TEST(PendingAction, OpeningAndSigningInFollowTheTable) {
  struct Case {
    const char* name;
    bool signed_in;
    std::string command;
    std::string mode;
    Fault fault;
    testing::SimAnswer answer;
    std::optional<std::string> pending_after;
    std::string panel;  // address of the action window afterwards, "" for none
    bool toolbar_visible;
    // Also true where the mode is refused at once, so the window shows without the command's help.
    // It is false only in the case whose fault destroys the window.
    bool settings_visible;
  };
  const std::string unsupported(kUnsupportedActionMode);
  const std::string cannot_record(kCannotRecordPendingAction);
  // The cases fix the order of the checks: the mode first, then the session, then the pending
  // lock. A signed-in open never needs that lock, so it succeeds with a broken one. The two
  // commands differ when the settings window fails: open_action_panel leaves "ask" recorded and
  // the toolbar hidden, while open_login_for_action takes the record back (nullopt) and shows its
  // panel again.
  const Case cases[] = {
      {"signed in opens the panel", true, "open_action_panel", "ask", Fault::kNone, resolved(),
       std::nullopt, "index.html?mode=ask", true, true},
      {"signed in ignores a broken pending lock", true, "open_action_panel", "ocr",
       Fault::kPendingLock, resolved(), "<broken>", "index.html?mode=ocr", true, true},
      {"signed out records and sends to sign-in", false, "open_action_panel", "ocr", Fault::kNone,
       resolved(), "ocr", "", false, true},
      {"signed out with a broken lock", false, "open_action_panel", "ask", Fault::kPendingLock,
       rejected(cannot_record), "<broken>", "", true, true},
      {"signed out, no settings window", false, "open_action_panel", "ask", Fault::kSettingsCreate,
       rejected("no settings window"), "ask", "", false, false},
      {"unknown session", false, "open_action_panel", "ask", Fault::kSessionLock,
       rejected(std::string(auth::kSessionUnavailable)), std::nullopt, "", true, true},
      {"mode in capitals", false, "open_action_panel", "Ask", Fault::kNone, rejected(unsupported),
       std::nullopt, "", true, true},
      {"mode with a blank", true, "open_action_panel", " ask", Fault::kNone, rejected(unsupported),
       std::nullopt, "", true, true},
      {"login for action", true, "open_login_for_action", "ocr", Fault::kNone, resolved(), "ocr",
       "index.html?mode=ask", true, true},
      {"login for action, broken lock", true, "open_login_for_action", "ocr", Fault::kPendingLock,
       rejected(cannot_record), "<broken>", "index.html?mode=ask", true, true},
      {"login for action, settings cannot show", false, "open_login_for_action", "ask",
       Fault::kSettingsShow, rejected("no settings window"), std::nullopt, "index.html?mode=ask",
       true, true},
      {"login for action, empty mode", false, "open_login_for_action", "", Fault::kNone,
       rejected(unsupported), std::nullopt, "index.html?mode=ask", true, true},
  };
  for (const Case& c : cases) {
    TestApp app;
    if (c.signed_in) app.sign_in();
    // The flow as the user sees it: a selection made, the toolbar showing,
    // and for the sign-in button an open (loaded) panel in "ask" mode.
    ASSERT_TRUE(show_toolbar_window(app.shell()));
    if (c.command == "open_login_for_action") {
      ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
      app.shell().pump();
      // Creating the panel leaves it hidden even after the pump, so the test shows it by hand.
      // Without this, the check that a failed sign-in brings the panel back would start from a
      // hidden one.
      ASSERT_TRUE(app.shell().window("action")->show());
    }
    inject(app, c.fault);
    // Each command is sent from the window that offers it: opening from the toolbar, signing in
    // from the panel.
    const std::string label = c.command == "open_action_panel" ? "toolbar" : "action";
    EXPECT_EQ(app.answer(label, c.command, {{"mode", c.mode}}), c.answer) << c.name;
    // Background work may outlast the answer, so the windows and the slot are read only once it
    // has ended.
    app.wait_for_tasks();
    EXPECT_EQ(pending(app), c.pending_after) << c.name;
    EXPECT_EQ(panel_url(app), c.panel) << c.name;
    EXPECT_EQ(visible(app, "toolbar"), c.toolbar_visible) << c.name;
    EXPECT_EQ(visible(app, "settings"), c.settings_visible) << c.name;
    if (c.command == "open_login_for_action" && !c.panel.empty()) {
      // The panel is hidden only while the sign-in is on; on failure it is back.
      const bool hidden_for_sign_in = c.answer.ok;
      // The address check above has already shown that the panel exists, so a false here means
      // hidden and not destroyed.
      EXPECT_EQ(visible(app, "action"), !hidden_for_sign_in) << c.name;
    }
  }
}

TEST(PendingAction, ClosingTheSettingsWindowReturnsToWhereTheUserCameFrom) {
  struct Case {
    const char* name;
    std::string caller;
    std::optional<std::string> pending_before;
    bool panel_exists;
    bool broken_lock;
    testing::SimAnswer answer;
    bool caller_destroyed;
    bool panel_visible;
    bool toolbar_visible;
    std::optional<std::string> pending_after;
  };
  const std::string cannot_read(kCannotReadPendingAction);
  // Only the settings window looks at the pending action. With "ocr" pending and a panel present,
  // the panel is shown and the slot emptied; with "ask" pending and no panel, the toolbar takes
  // its place. The slot is read before anything closes, so a broken lock leaves the settings
  // window open. Closing "action" succeeds whatever the lock's state and keeps "ask" for later.
  const Case cases[] = {
      {"back to the hidden panel", "settings", "ocr", true, false, resolved(), true, true, false,
       std::nullopt},
      {"back to the toolbar", "settings", "ask", false, false, resolved(), true, false, true,
       std::nullopt},
      {"nothing pending only closes", "settings", std::nullopt, true, false, resolved(), true,
       false, false, std::nullopt},
      {"broken lock keeps the window", "settings", "ask", true, true, rejected(cannot_read), false,
       false, false, "<broken>"},
      {"another window leaves the action pending", "action", "ask", true, false, resolved(), true,
       false, false, "ask"},
      {"another window ignores a broken lock", "action", "ask", true, true, resolved(), true, false,
       false, "<broken>"},
  };
  for (const Case& c : cases) {
    TestApp app;
    if (c.panel_exists) {
      ASSERT_TRUE(show_action_panel(app.shell(), "ocr"));
      app.shell().pump();
    }
    // Recording takes the same lock that the next step may break, so it has to come first.
    if (c.pending_before) {
      ASSERT_TRUE(record_pending_action(app.state(), *c.pending_before));
    }
    if (c.broken_lock) app.state().pending_action.break_for_test();
    // The handle is taken before the command, since a destroyed window can no longer be looked up
    // by its label.
    auto caller = app.shell().window(c.caller);
    ASSERT_TRUE(caller) << c.name;

    EXPECT_EQ(app.answer(c.caller, "close_current_window"), c.answer) << c.name;
    EXPECT_EQ(caller->state().destroyed, c.caller_destroyed) << c.name;
    EXPECT_EQ(visible(app, "action"), c.panel_visible) << c.name;
    EXPECT_EQ(visible(app, "toolbar"), c.toolbar_visible) << c.name;
    EXPECT_EQ(pending(app), c.pending_after) << c.name;
  }
}

TEST(PendingAction, RestoreOpensANewPanelInThePendingMode) {
  TestApp app;
  // Nothing pending: no window changes.
  EXPECT_TRUE(restore_pending_action(app.shell(), app.state()));
  // Any queued window operation would run here and reach the log, so an empty log afterwards
  // proves that none was asked for.
  app.shell().pump();
  EXPECT_TRUE(app.shell().window_log().empty());

  // Two recordings: the later mode wins, and the hidden panel is replaced.
  ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
  app.shell().pump();
  auto hidden = app.shell().window("action");
  // The app is signed out, so this records "ask" and leaves the panel alone. The next command
  // overwrites it with "ocr", as the slot holds a single mode.
  EXPECT_EQ(app.answer("toolbar", "open_action_panel", {{"mode", "ask"}}), resolved());
  EXPECT_EQ(app.answer("action", "open_login_for_action", {{"mode", "ocr"}}), resolved());
  EXPECT_TRUE(app.shell().run_on_worker(
      [&] { return restore_pending_action(app.shell(), app.state()).has_value(); }));
  // The old panel was opened for "ask". It is destroyed rather than shown again, because the mode
  // is part of the window's address.
  EXPECT_TRUE(hidden->state().destroyed);
  EXPECT_EQ(panel_url(app), "index.html?mode=ocr");
  EXPECT_EQ(pending(app), std::nullopt);

  // Comes last because the lock stays broken for the rest of the test.
  app.state().pending_action.break_for_test();
  EXPECT_EQ(restore_pending_action(app.shell(), app.state()).error(), kCannotRestorePendingAction);
}

TEST(PendingAction, ReturnToToolbarCancelsTheRequestAndPlacesTheToolbar) {
  TestApp app;
  auto ticket = ai::begin_ai_request(app.state(), "question-1");
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
  app.shell().pump();
  // At scale 1 the toolbar goes 10 right of and 12 below the cursor: 110.4 becomes 110 and 212.6
  // becomes 213, the position expected below.
  app.shell().set_cursor(100.4, 200.6);
  // Drops events from the setup, so that the count of one below covers the command alone.
  app.shell().clear_emitted();

  EXPECT_EQ(app.answer("action", "return_to_toolbar"), resolved());
  app.wait_for_tasks();
  EXPECT_TRUE(ticket->token.stop_requested());
  EXPECT_TRUE(visible(app, "toolbar"));
  EXPECT_EQ(app.shell().window("toolbar")->state().outer_position,
            (platform::PhysicalPosition{110, 213}));
  EXPECT_FALSE(app.shell().window("action"));
  EXPECT_EQ(app.shell().emitted().size(), 1u);

  app.state().active_ai_request.break_for_test();
  // Hidden first, so that a visible toolbar at the end could only come from the failing command.
  // The request is cancelled before any window is touched, and a failure there leaves the toolbar
  // hidden.
  ASSERT_TRUE(app.shell().window("toolbar")->hide());
  EXPECT_EQ(app.answer("action", "return_to_toolbar"), rejected("AI 请求状态暂时不可用。"));
  EXPECT_FALSE(visible(app, "toolbar"));
}

// The account endpoints of a fake cloud for the life of the test.
class SignInTest : public testing::FakeCloudTest {
 protected:
  // Queues one successful sign-in reply for the given path. Call it before the command that sends
  // the request.
  void reply_with_session(const std::string& path) {
    server->enqueue(
        "POST", path,
        fake::Reply::json(200,
                          R"({"user":{"id":"user-9","email":null,"phone":"13800138000",)"
                          R"("displayName":"新用户","role":"member","organizationId":null,)"
                          R"("plan":"pro","billingStatus":"active","membershipExpiresAt":null},)"
                          R"("tokens":{"accessToken":"a","refreshToken":"r","expiresIn":3600}})"));
  }
};

TEST_F(SignInTest, ASuccessfulSignInReopensThePendingPanel) {
  TestApp app;
  // Nobody is signed in yet, so this only records "ocr" for the sign-in to pick up.
  EXPECT_EQ(app.answer("toolbar", "open_action_panel", {{"mode", "ocr"}}), resolved());
  reply_with_session("/v1/auth/sms-code/login");
  const auto answer = app.answer("settings", "login_with_sms_code",
                                 {{"phone", "138 0013 8000"}, {"code", "123456"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["loggedIn"], true);
  EXPECT_EQ(answer.value["user"]["id"], "user-9");
  app.wait_for_tasks();
  EXPECT_EQ(panel_url(app), "index.html?mode=ocr");
  EXPECT_EQ(pending(app), std::nullopt);
  // Reopening the panel costs no further cloud request. The assertion also guards the index used
  // next.
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_THAT(server->requests()[0].body, ::testing::HasSubstr(R"("appVersion":"0.1.0")"));
}

TEST_F(SignInTest, AFailedRestoreFailsTheCommandButKeepsTheSession) {
  TestApp app;
  app.state().pending_action.break_for_test();
  reply_with_session("/v1/auth/phone-password/login");
  // The session is stored before the restore is tried, so the command reports the restore's error
  // although the user is now signed in, as the next query shows.
  EXPECT_EQ(app.answer("settings", "login_with_phone_password",
                       {{"phone", "13800138000"}, {"password", "secret"}}),
            rejected(std::string(kCannotRestorePendingAction)));
  const auto state = app.answer("settings", "get_auth_state");
  EXPECT_EQ(state.value["loggedIn"], true);
  EXPECT_FALSE(app.shell().window("action"));
}

TEST_F(SignInTest, NothingPendingOnlySignsIn) {
  TestApp app;
  reply_with_session("/v1/auth/sms-code/login");
  const auto answer =
      app.answer("settings", "login_with_sms_code", {{"phone", "13800138000"}, {"code", "654321"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  app.wait_for_tasks();
  // With an empty slot the restore succeeds without opening a panel, so a plain sign-in leaves the
  // user in the settings window.
  EXPECT_FALSE(app.shell().window("action"));
}

}  // namespace
}  // namespace kivo::shell
