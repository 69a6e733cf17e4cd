/*
 * Assembles the simulated program that the shell tests run on and wraps the steps they share.
 * Commands go in through the shell as calls from a page, may run on the dispatcher's tasks, and
 * queue window work for the main thread, which is the test's own thread. The helpers therefore
 * serve the main queue while they wait and once more afterwards, so that a test sees finished
 * effects.
 */
#include "test_app.hpp"

#include "config/embedded_assets.hpp"
#include "shell/capture_flow.hpp"
#include "shell/startup.hpp"

namespace kivo::shell::testing {

std::shared_ptr<const config::AppContext> test_context() {
  // A local static is initialised once, even with several threads. If the build throws, nothing is
  // stored and the next call tries again.
  static const std::shared_ptr<const config::AppContext> context = [] {
    auto built = config::build_app_context(config::embedded_asset_table());
    if (!built) throw std::runtime_error(built.error());
    return std::make_shared<const config::AppContext>(std::move(*built));
  }();
  return context;
}

auth::StoredSession sample_session() {
  auth::AuthUser user{"user-1",     "a@example.com", "13800138000", "测试用户",  "member",
                      std::nullopt, "pro",           "active",      std::nullopt};
  return auth::StoredSession{"access-1", "refresh-1", 4'000'000'000, std::move(user)};
}

TestApp::TestApp(std::function<void(SimShell&)> before_setup, bool run_setup)
    : dispatcher_(std::make_shared<CommandDispatcher>("0.1.0")) {
  // The order matters: the shell's configuration needs the dispatcher, and the dispatcher can be
  // attached once the shell exists. The hook then runs before the setup step, so its faults and
  // stored credentials take effect there.
  shell_ = std::make_unique<SimShell>(make_shell_config(test_context(), dispatcher_));
  dispatcher_->attach(*shell_);
  if (before_setup) before_setup(*shell_);
  if (run_setup) {
    auto setup = shell_->run_setup();
    if (!setup) ADD_FAILURE() << "setup failed: " << setup.error();
    shell_->pump();
    // Start-up leaves window operations and possibly events behind; clearing them lets a test
    // compare the logs with just its own actions.
    shell_->clear_window_log();
    shell_->clear_emitted();
  }
}

// The main queue is served while waiting, because a task may itself be waiting for work on this
// thread.
TestApp::~TestApp() {
  // Tasks still running hold the shell; they end before it goes.
  shell_->pump_until([this] { return dispatcher_->tasks()->running() == 0; });
  dispatcher_->tasks()->wait_idle();
}

AppState& TestApp::state() {
  // The setup step registers the state, so this throws in a test that has not run it yet.
  auto state = shell_->state<AppState>();
  if (!state) throw std::logic_error("the application state is not registered");
  return *state;
}

SimCallPtr TestApp::call(const std::string& label, const std::string& command, Json args) {
  SimCallPtr call = shell_->invoke(label, command, std::move(args));
  // Uses EXPECT because the fatal ASSERT macros work only in functions that return void.
  EXPECT_TRUE(shell_->wait_answer(call)) << command << " was not answered";
  // Whatever the command queued for the main thread has run.
  shell_->pump();
  return call;
}

SimAnswer TestApp::answer(const std::string& label, const std::string& command, Json args) {
  SimCallPtr made = call(label, command, std::move(args));
  return made->answer().value_or(SimAnswer{false, "no answer"});
}

void TestApp::wait_for_tasks() {
  EXPECT_TRUE(shell_->pump_until([this] {
    // Flow tasks have their own counter in the state; both must reach zero, since waiting for the
    // dispatcher alone could miss work started by a capture flow.
    return dispatcher_->tasks()->running() == 0 && state().flow_tasks->running() == 0;
  }));
  shell_->pump();
}

void TestApp::sign_in() {
  auto slot = state().auth->session.lock();
  ASSERT_TRUE(slot.has_value());
  (*slot)->session = sample_session();
}

void TestApp::sign_out() {
  auto slot = state().auth->session.lock();
  ASSERT_TRUE(slot.has_value());
  (*slot)->session.reset();
}

void TestApp::start_capture() {
  auto started = start_capture_flow(*shell_);
  // A fatal failure returns from this helper only; the calling test carries on.
  ASSERT_TRUE(started) << started.error();
  shell_->pump();
}

SimAnswer TestApp::select(double x, double y, double width, double height) {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  {
    // The size is copied in a block of its own, so the lock is free again when the command needs
    // the slot. A viewport equal to the capture makes the scale 1. Without a capture the viewport
    // becomes 1 x 1, which passes the viewport check and lets the command report the missing
    // capture.
    auto slot = state().capture_slot.lock();
    if (slot && **slot) {
      w = (**slot)->width;
      h = (**slot)->height;
    }
  }
  return answer("overlay", "submit_selection",
                {{"request",
                  {{"x", x},
                   {"y", y},
                   {"width", width},
                   {"height", height},
                   {"viewportWidth", w == 0 ? 1 : w},
                   {"viewportHeight", h == 0 ? 1 : h}}}});
}

SimAnswer resolved(Json value) { return SimAnswer{true, std::move(value)}; }
SimAnswer rejected(const std::string& text) { return SimAnswer{false, Json(text)}; }

}  // namespace kivo::shell::testing

namespace kivo::shell::testing {

std::vector<std::string> ops(const SimShell& shell, std::string_view label) {
  std::vector<std::string> lines;
  // An empty label selects the log of all windows, in the order in which the operations were made.
  for (const auto& entry : label.empty() ? shell.window_log() : shell.window_log(label)) {
    lines.push_back(platform::sim::to_string(entry));
  }
  return lines;
}

}  // namespace kivo::shell::testing
