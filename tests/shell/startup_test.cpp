/*
 * Checks how the program comes up and how run() ends. The setup step creates the toolbar,
 * registers the shortcut, builds the tray and creates the settings window, in that order, and the
 * first failing step ends it with that step's text. The Setup tests call this step on a TestApp;
 * the Run tests go through run() with a simulated backend and look at exit codes and standard
 * error. Faults have to be scripted before the setup step runs, either on the shell directly or in
 * the on_built hook.
 */
#include "shell/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/embedded_assets.hpp"
#include "platform/sim/messages.hpp"
#include "shell/app_state.hpp"
#include "shell/messages.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using platform::sim::ShellOp;
using platform::sim::SimOptions;
using platform::sim::SimShell;
using platform::sim::WindowOp;
using ::testing::ElementsAre;
using testing::ops;
using testing::TestApp;

TEST(Setup, BuildsTheResidentProgramInOrder) {
  // Setup is left to the test because TestApp would otherwise run it and clear the window log that
  // is checked here.
  TestApp app({}, false);
  ASSERT_TRUE(app.shell().run_setup());
  // Queued window work has to run before the log is complete.
  app.shell().pump();
  EXPECT_THAT(ops(app.shell()),
              ElementsAre("toolbar create \"index.html\"", "toolbar set_decorations off",
                          "toolbar set_inner_size(logical) 240 x 42 logical",
                          "settings create \"index.html\"", "settings set_shadow off"));
  ASSERT_TRUE(app.shell().state<AppState>());
  {
    // The slot starts out usable but empty: locking succeeds and there is no session in it. The
    // block keeps the lock no longer than this check.
    auto slot = app.state().capture_slot.lock();
    EXPECT_FALSE(slot->value());
  }
  EXPECT_FALSE(app.state().pending_action.lock()->value());
  EXPECT_FALSE(app.state().active_ai_request.lock()->value());
  EXPECT_FALSE(app.state().prepared_image.lock()->value());
  // The client allows 15 seconds to connect and 210 seconds for a whole request.
  EXPECT_EQ(app.state().ai_client.options().connect_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(app.state().ai_client.options().total_timeout, std::chrono::milliseconds(210000));

  ASSERT_EQ(app.shell().shortcuts().registered().size(), 1u);
  const platform::Shortcut shortcut = app.shell().shortcuts().registered()[0];
  EXPECT_TRUE(shortcut.ctrl && shortcut.shift && !shortcut.alt && !shortcut.super);
  EXPECT_EQ(shortcut.key, "1");
  EXPECT_EQ(app.shell().tray().build_count(), 1u);

  // The toolbar exists from the start but stays hidden and without focus, so it can be shown later
  // without being created first.
  auto toolbar = app.shell().window("toolbar");
  EXPECT_FALSE(toolbar->spec().visible);
  EXPECT_FALSE(toolbar->spec().focused);
  EXPECT_TRUE(toolbar->spec().transparent);
  EXPECT_TRUE(toolbar->spec().always_on_top);
  EXPECT_TRUE(toolbar->spec().skip_taskbar);
  EXPECT_FALSE(toolbar->spec().shadow);
  EXPECT_FALSE(toolbar->spec().resizable);
  EXPECT_FALSE(toolbar->spec().decorations);

  auto settings = app.shell().window("settings");
  EXPECT_EQ(settings->spec().title, "Kivo Rulo 设置");
  EXPECT_TRUE(settings->spec().centered);
  EXPECT_TRUE(settings->spec().visible);
  EXPECT_TRUE(settings->spec().focused);
  EXPECT_FALSE(settings->spec().always_on_top);
  EXPECT_FALSE(settings->spec().skip_taskbar);
  // The minimum and maximum width are both 360, so the window can change in height alone, between
  // 220 and 320.
  EXPECT_EQ(settings->spec().inner_size, (platform::LogicalSize{360, 230}));
  EXPECT_EQ(settings->spec().min_inner_size, (platform::LogicalSize{360, 220}));
  EXPECT_EQ(settings->spec().max_inner_size, (platform::LogicalSize{360, 320}));
  EXPECT_TRUE(settings->state().visible);
}

// The whole captures folder goes, including subfolders, while its neighbours in the cache
// directory stay.
TEST(Setup, RemovesCapturesOfAnEarlierRun) {
  TestApp app({}, false);
  const fs::path folder = *app.shell().app_cache_dir() / "captures";
  fs::create_directories(folder / "nested");
  // The unnamed stream is destroyed at the end of the statement, which closes the file, so it is
  // on disk before the setup looks at the folder.
  std::ofstream(folder / "capture-old.png") << "x";
  std::ofstream(app.shell().app_cache_dir().value() / "keep.txt") << "x";
  ASSERT_TRUE(app.shell().run_setup());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(app.shell().app_cache_dir().value() / "keep.txt"));
}

// The clean-up of old captures is optional: without a cache directory the setup goes on and
// succeeds.
TEST(Setup, ACacheDirectoryThatCannotBeFoundIsSkipped) {
  TestApp app({}, false);
  app.shell().inject_failure(ShellOp::kAppCacheDir, "no home", 1);
  EXPECT_TRUE(app.shell().run_setup());
}

TEST(Setup, AStoredSessionSignsTheUserIn) {
  // The credential must be stored before the setup step, so it is put there by the before_setup
  // hook.
  TestApp app([](SimShell& shell) {
    shell.credentials().put(auth::session_credential_key(),
                            auth::encode_session_secret(testing::sample_session()));
  });
  EXPECT_EQ(app.answer("settings", "get_auth_state").value["loggedIn"], true);

  // Three bytes are no readable session. That must count as signed out and not as a failed setup,
  // which TestApp would report as a test failure.
  TestApp damaged([](SimShell& shell) {
    shell.credentials().put(auth::session_credential_key(), {1, 2, 3});
  });
  EXPECT_EQ(damaged.answer("settings", "get_auth_state").value["loggedIn"], false);
}

TEST(Setup, EachFailingStepEndsTheSetupWithItsText) {
  struct Case {
    const char* name;
    std::function<void(SimShell&)> script;
    std::string text;
    // Tells how far the setup got. The tray is missing when the toolbar, the shortcut or the tray
    // itself fails, and present when a settings step fails, which pins down the order of the
    // steps.
    bool tray_built;
    // True in each case, even for the first window: the state is registered before any of these
    // steps.
    bool state_registered;
  };
  const Case cases[] = {
      {"toolbar",
       [](SimShell& s) { s.inject_window_failure("toolbar", WindowOp::kCreate, "no toolbar"); },
       "no toolbar", false, true},
      {"toolbar size",
       [](SimShell& s) { s.inject_window_failure("toolbar", WindowOp::kSetInnerSize, "no size"); },
       "no size", false, true},
      {"shortcut held by another program",
       [](SimShell& s) { ASSERT_TRUE(s.shortcuts().set_taken("Ctrl+Shift+1", "BadAccess")); },
       "无法注册快捷键 Ctrl+Shift+1：BadAccess", false, true},
      {"tray", [](SimShell& s) { s.tray().inject_build_failure("no tray"); }, "no tray", false,
       true},
      {"settings",
       [](SimShell& s) { s.inject_window_failure("settings", WindowOp::kCreate, "no settings"); },
       "no settings", true, true},
      {"settings shadow",
       [](SimShell& s) { s.inject_window_failure("settings", WindowOp::kSetShadow, "no shadow"); },
       "no shadow", true, true},
  };
  for (const Case& c : cases) {
    TestApp app({}, false);
    // The fault has to be in place before run_setup, which meets it at the matching step.
    c.script(app.shell());
    auto setup = app.shell().run_setup();
    ASSERT_FALSE(setup) << c.name;
    EXPECT_EQ(setup.error(), c.text) << c.name;
    EXPECT_EQ(app.shell().tray().build_count(), c.tray_built ? 1u : 0u) << c.name;
    EXPECT_EQ(static_cast<bool>(app.shell().state<AppState>()), c.state_registered) << c.name;
  }
}

// run() with the simulated backend.
int run_with(SimOptions options) {
  // Takes the same path as the real program apart from the backend: run() gets a factory for the
  // shell and one for the dispatcher.
  return run(platform::sim::make_factory(std::move(options)), commands::CommandDispatcher::make);
}

TEST(Run, QuitFromTheTrayEndsWithZero) {
  SimOptions options;
  // The hook runs before the setup step, when there is no tray menu yet. Posting the choice delays
  // it until the main queue is served.
  options.on_built = [](SimShell& shell) {
    (void)shell.main_queue().post([&shell] { (void)shell.tray().choose_menu("quit"); });
  };
  EXPECT_EQ(run_with(options), 0);
}

TEST(Run, HandingOverEndsWithZeroAndShowsTheRunningSettings) {
  TestApp running;
  // The settings window is closed first, so that a visible one at the end can only come from the
  // hand-over.
  ASSERT_TRUE(running.shell().window("settings")->destroy());
  running.shell().pump();
  SimOptions options;
  options.another_instance_running = true;
  // The options hold a plain pointer, so `running` must outlive the call to run_with.
  options.running_instance = &running.shell();
  options.args = {"kivo-rulo", "--x"};
  EXPECT_EQ(run_with(options), 0);
  // The request reaches the running program through its main queue, so that queue has to be served
  // before the window is looked up.
  running.shell().pump();
  auto settings = running.shell().window("settings");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->state().visible);
}

// A failure to build the shell and a failure in the setup step share the exit code 101 but differ
// in the prefix of their line. Standard error is captured separately for each run, so each
// comparison covers one line.
TEST(Run, StartUpFailuresEndWith101AndTheirLine) {
  SimOptions build_fails;
  build_fails.build_failure = "no display";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with(build_fails), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to build Kivo Rulo: no display\n");

  SimOptions setup_fails;
  // Taking the shortcut in on_built works because this hook comes before the setup step registers
  // it.
  setup_fails.on_built = [](SimShell& shell) {
    (void)shell.shortcuts().set_taken("Ctrl+Shift+1", "BadAccess");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with(setup_fails), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to setup app: 无法注册快捷键 Ctrl+Shift+1：BadAccess\n");
}

TEST(Run, TheContextIsBuiltOnItsOwnThread) {
  auto context = build_context_on_large_stack(config::embedded_asset_table());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->identity.identifier, "com.kivo.rulo");
  // The context is moved from here, so its own fields are checked above and the later checks go
  // through the shell configuration made from it.
  const platform::ShellConfig config =
      make_shell_config(std::make_shared<const config::AppContext>(std::move(*context)),
                        std::make_shared<commands::CommandDispatcher>("0.1.0"));
  EXPECT_EQ(config.identifier, "com.kivo.rulo");
  EXPECT_EQ(config.product_name, "Kivo Rulo");
  EXPECT_EQ(config.version, "0.1.0");
  ASSERT_TRUE(config.default_icon);
  // An empty result means the call is allowed; a refusal comes back as its text. The settings page
  // may drag its window but not show it.
  EXPECT_EQ(config.check_page_call("settings", "shell:window.start_drag", true), std::nullopt);
  EXPECT_EQ(config.check_page_call("settings", "shell:window.show", true),
            "shell operation shell:window.show is not allowed in window settings");
  EXPECT_EQ(config.serve_page("/index.html").status, 200);
}

}  // namespace
}  // namespace kivo::shell
