#pragma once
// The program on the simulated backend, set up as at a real start: the
// program's own shell configuration, the setup step run, the windows of a
// fresh start (hidden toolbar, visible settings window) in place.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "auth/records.hpp"
#include "auth/session_store.hpp"
#include "commands/dispatcher.hpp"
#include "config/app_context.hpp"
#include "platform/sim/sim_shell.hpp"
#include "shell/app_state.hpp"

namespace kivo::platform::sim {
// Answers print as JSON in test failures.
inline void PrintTo(const SimAnswer& answer, std::ostream* out) {
  *out << (answer.ok ? "resolved " : "rejected ") << answer.value.dump();
}
}  // namespace kivo::platform::sim

namespace kivo::shell::testing {

using commands::CommandDispatcher;

using platform::sim::SimAnswer;
using platform::sim::SimCallPtr;
using platform::sim::SimShell;
using Json = nlohmann::ordered_json;

// The application context of the embedded page, built once per test program.
std::shared_ptr<const config::AppContext> test_context();

// A signed-in session as the account component keeps it.
auth::StoredSession sample_session();

class TestApp {
 public:
  // `before_setup` scripts the shell (monitors, faults, stored credentials)
  // before the setup step runs. With `run_setup` false, the setup is left to
  // the test.
  explicit TestApp(std::function<void(SimShell&)> before_setup = {}, bool run_setup = true);
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  SimShell& shell() { return *shell_; }
  AppState& state();
  CommandDispatcher& dispatcher() { return *dispatcher_; }

  // The page of `label` calls the command; waits for the answer.
  SimCallPtr call(const std::string& label, const std::string& command, Json args = Json::object());
  // The same, giving the answer only.
  SimAnswer answer(const std::string& label, const std::string& command,
                   Json args = Json::object());
  // Waits until every task the dispatcher started has ended.
  void wait_for_tasks();

  // The session in memory (signed in / out), bypassing the cloud.
  void sign_in();
  void sign_out();

  // Starts a capture of the monitor under the cursor on the main thread, as
  // the shortcut would; fails the test when it does not succeed.
  void start_capture();
  // Submits a selection (page pixels on a viewport equal to the capture).
  SimAnswer select(double x, double y, double width, double height);

 private:
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::unique_ptr<SimShell> shell_;
};

// A resolved answer with this value / a rejected answer with this text.
SimAnswer resolved(Json value = nullptr);
SimAnswer rejected(const std::string& text);

}  // namespace kivo::shell::testing

namespace kivo::shell::testing {

// The operation log of one window (or of all windows), as readable lines
// such as "toolbar set_outer_position (110, 213)".
std::vector<std::string> ops(const SimShell& shell, std::string_view label = {});

}  // namespace kivo::shell::testing
