/*
 * Feeds tray, shortcut, second-start and exit events into the app on the simulated shell and
 * checks which action follows. A test raises the event, lets pump() or wait_for_tasks() finish the
 * queued window work and the background tasks, and only then looks at the capture slot, the
 * windows and the recorded run events. The capture slot is guarded by a lock shared with the app,
 * so a test must let go of it before it starts another capture. The exit tests check that an open
 * capture flow is closed before the program ends.
 */
#include "shell/app_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/request_registry.hpp"
#include "shell/messages.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using platform::ButtonState;
using platform::Monitor;
using platform::MouseButton;
using platform::TrayIconEvent;
using platform::sim::RunEventRecord;
using platform::sim::SimShell;
using ::testing::ElementsAre;
using testing::TestApp;

void small_monitor(SimShell& shell) { shell.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}}); }

// Yields false both when no capture is stored and when the lock cannot be taken. The lock is held
// only until the return, so the app can use the slot again afterwards.
bool has_session(TestApp& app) {
  auto slot = app.state().capture_slot.lock();
  return slot && slot->value().has_value();
}

TEST(Tray, HasTheMenuIconAndTooltipOfTheProgram) {
  TestApp app;
  auto spec = app.shell().tray().spec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->id, "main");
  EXPECT_EQ(spec->tooltip, "Kivo Rulo");
  EXPECT_FALSE(spec->menu_on_left_click);
  ASSERT_TRUE(spec->icon);
  EXPECT_EQ(spec->icon->width, 32u);
  EXPECT_EQ(spec->icon->height, 32u);
  ASSERT_EQ(spec->menu.size(), 4u);
  // std::get throws on a separator, so this must not be called with index 2. The loop at the end
  // leaves that index out for the same reason.
  const auto item = [&](std::size_t i) { return std::get<platform::MenuItem>(spec->menu[i]); };
  EXPECT_EQ(item(0).id, "capture");
  EXPECT_EQ(item(0).text, "开始截图");
  EXPECT_EQ(item(1).id, "settings");
  EXPECT_EQ(item(1).text, "设置");
  EXPECT_TRUE(std::holds_alternative<platform::MenuSeparator>(spec->menu[2]));
  EXPECT_EQ(item(3).id, "quit");
  EXPECT_EQ(item(3).text, "退出 Kivo Rulo");
  for (std::size_t i : {0u, 1u, 3u}) {
    EXPECT_TRUE(item(i).enabled);
    EXPECT_FALSE(item(i).accelerator);
  }
}

TEST(AppEvents, EventsMapToTheirActions) {
  enum class Effect { kNothing, kCapture, kSettings, kQuit };
  struct Case {
    const char* name;
    std::function<void(SimShell&)> event;
    Effect effect;
  };
  const auto icon = [](TrayIconEvent::Kind kind, MouseButton button, ButtonState state) {
    // Captures by value, because the returned function runs long after the parameters of the outer
    // call are gone. An ASSERT inside leaves only this function, not the test.
    return [=](SimShell& shell) {
      TrayIconEvent event;
      event.kind = kind;
      event.icon_id = "main";
      event.button = button;
      event.state = state;
      ASSERT_TRUE(shell.tray().icon_event(event));
    };
  };
  using Kind = TrayIconEvent::Kind;
  // The shortcut acts on the press, but the icon on the release of the left button, so a click
  // starts one capture and not two. Menu ids are compared with case: "Quit" does nothing. A second
  // start opens the settings whatever its arguments; even "--capture" does not start a capture.
  const Case cases[] = {
      {"shortcut pressed", [](SimShell& s) { ASSERT_TRUE(s.shortcuts().press("Ctrl+Shift+1")); },
       Effect::kCapture},
      {"shortcut released", [](SimShell& s) { ASSERT_TRUE(s.shortcuts().release("Ctrl+Shift+1")); },
       Effect::kNothing},
      {"left button up", icon(Kind::kClick, MouseButton::kLeft, ButtonState::kUp),
       Effect::kCapture},
      {"left button down", icon(Kind::kClick, MouseButton::kLeft, ButtonState::kDown),
       Effect::kNothing},
      {"right button up", icon(Kind::kClick, MouseButton::kRight, ButtonState::kUp),
       Effect::kNothing},
      {"middle button up", icon(Kind::kClick, MouseButton::kMiddle, ButtonState::kUp),
       Effect::kNothing},
      {"double click", icon(Kind::kDoubleClick, MouseButton::kLeft, ButtonState::kUp),
       Effect::kNothing},
      {"pointer entered", icon(Kind::kEnter, MouseButton::kLeft, ButtonState::kUp),
       Effect::kNothing},
      {"pointer moved", icon(Kind::kMove, MouseButton::kLeft, ButtonState::kUp), Effect::kNothing},
      {"pointer left", icon(Kind::kLeave, MouseButton::kLeft, ButtonState::kUp), Effect::kNothing},
      {"menu capture", [](SimShell& s) { ASSERT_TRUE(s.tray().choose_menu("capture")); },
       Effect::kCapture},
      {"menu settings", [](SimShell& s) { ASSERT_TRUE(s.tray().choose_menu("settings")); },
       Effect::kSettings},
      {"menu quit", [](SimShell& s) { ASSERT_TRUE(s.tray().choose_menu("quit")); }, Effect::kQuit},
      {"menu other id", [](SimShell& s) { ASSERT_TRUE(s.tray().choose_menu("Quit")); },
       Effect::kNothing},
      {"second start", [](SimShell& s) { s.second_instance({"--capture"}, "/elsewhere"); },
       Effect::kSettings},
  };
  for (const Case& c : cases) {
    TestApp app(small_monitor);
    // The settings window was closed, so showing it means making it again.
    ASSERT_TRUE(app.shell().window("settings")->destroy());
    // Carries out the destroy, so that a settings window seen later must come from the event.
    app.shell().pump();
    c.event(app.shell());
    app.wait_for_tasks();
    // Every case checks all four observable effects, so an event that does its own job and
    // something else as well fails too.
    EXPECT_EQ(has_session(app), c.effect == Effect::kCapture) << c.name;
    EXPECT_EQ(static_cast<bool>(app.shell().window("overlay")), c.effect == Effect::kCapture)
        << c.name;
    EXPECT_EQ(static_cast<bool>(app.shell().window("settings")), c.effect == Effect::kSettings)
        << c.name;
    EXPECT_EQ(app.shell().exit_code(),
              c.effect == Effect::kQuit ? std::optional<int>(0) : std::nullopt)
        << c.name;
  }
}

TEST(AppEvents, ShortcutWhileAFlowIsOpenStartsAFreshCapture) {
  TestApp app(small_monitor);
  app.start_capture();
  ASSERT_EQ(app.select(0, 0, 50, 50), testing::resolved());
  fs::path old_capture;
  {
    // The inner block gives the lock back before the shortcut is pressed; the new capture needs
    // the slot itself.
    auto slot = app.state().capture_slot.lock();
    old_capture = (**slot)->capture_path;
  }
  ASSERT_TRUE(app.shell().shortcuts().press("Ctrl+Shift+1"));
  app.wait_for_tasks();
  // The new flow closes the old one, which deletes its picture file.
  EXPECT_FALSE(fs::exists(old_capture));
  auto slot = app.state().capture_slot.lock();
  ASSERT_TRUE(**slot);
  EXPECT_NE((**slot)->capture_path, old_capture);
  EXPECT_TRUE((**slot)->pixels);
}

TEST(AppEvents, AFailedCaptureFromTheTrayChangesNothingVisible) {
  TestApp app(small_monitor);
  // Refuses one grab only, so the second click below can succeed.
  app.shell().screen_capture().inject_failure(platform::sim::CaptureOp::kCapture, "grab broke", 1);
  ASSERT_TRUE(app.shell().tray().click_icon(MouseButton::kLeft, ButtonState::kUp));
  app.wait_for_tasks();
  EXPECT_FALSE(has_session(app));
  // The tray keeps working.
  ASSERT_TRUE(app.shell().tray().click_icon(MouseButton::kLeft, ButtonState::kUp));
  app.wait_for_tasks();
  EXPECT_TRUE(has_session(app));
}

TEST(AppEvents, SettingsFromTheTrayReusesTheOpenWindow) {
  TestApp app;
  auto settings = app.shell().window("settings");
  ASSERT_TRUE(app.shell().tray().choose_menu("settings"));
  app.shell().pump();
  // Compares the window objects, so closing the window and making it again under the same label
  // would fail.
  EXPECT_EQ(app.shell().window("settings"), settings);
  EXPECT_TRUE(settings->state().focused);
}

TEST(AppEvents, ClosingEveryWindowKeepsTheProgramInTheTray) {
  TestApp app(small_monitor);
  // An exit request from the shell carries no exit code. The app holds it back, which the record
  // shows as true in its last field, and no exit event follows.
  app.shell().request_exit_from_shell();
  app.shell().pump();
  EXPECT_FALSE(app.shell().exited());
  EXPECT_THAT(
      app.shell().run_events(),
      ElementsAre(RunEventRecord{platform::RunEvent::Kind::kExitRequested, std::nullopt, true}));
  ASSERT_TRUE(app.shell().shortcuts().press("Ctrl+Shift+1"));
  app.wait_for_tasks();
  EXPECT_TRUE(has_session(app));
}

TEST(AppEvents, QuitClosesARunningFlowAndExitsWithZero) {
  TestApp app(small_monitor);
  app.start_capture();
  ASSERT_EQ(app.select(0, 0, 50, 50), testing::resolved());
  ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
  app.shell().pump();
  // Stands for an AI request still running at the time of the quit; its token shows whether the
  // quit cancelled it.
  auto ticket = ai::begin_ai_request(app.state(), "question");
  ASSERT_TRUE(ticket);
  const fs::path folder = *app.shell().app_cache_dir() / "captures";

  ASSERT_TRUE(app.shell().tray().choose_menu("quit"));
  app.shell().pump();
  EXPECT_TRUE(app.shell().exited());
  EXPECT_EQ(app.shell().exit_code(), 0);
  EXPECT_TRUE(ticket->token.stop_requested());
  EXPECT_FALSE(app.shell().window("action"));
  EXPECT_TRUE(fs::is_empty(folder));
  // The menu's quit carries code 0 and is not held back, so the exit event follows the request.
  EXPECT_THAT(app.shell().run_events(),
              ElementsAre(RunEventRecord{platform::RunEvent::Kind::kExitRequested, 0, false},
                          RunEventRecord{platform::RunEvent::Kind::kExit, std::nullopt, false}));
}

TEST(AppEvents, AnyExitClosesTheFlowFirst) {
  TestApp app(small_monitor);
  app.start_capture();
  const fs::path folder = *app.shell().app_cache_dir() / "captures";
  // An exit that does not come from the menu, with a code of its own: the flow is cleaned up all
  // the same and the code is kept.
  app.shell().request_exit(3);
  app.shell().pump();
  EXPECT_EQ(app.shell().exit_code(), 3);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(app.shell().window("overlay"));
}

}  // namespace
}  // namespace kivo::shell
