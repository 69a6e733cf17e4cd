#pragma once
// Builds the real desktop shell for a test, with pages served from memory,
// and drives its main loop and its pages from the test.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/gtk/display_session.hpp"
#include "platform/shell.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace kivo::testing_support {

using namespace std::chrono_literals;

// The default page: a red body and window.kivoTest, a tiny client of the
// injected object (call(cmd, args) -> the reply message; postRaw(text);
// received: every message delivered, in order).
extern const char* const kTestPage;

struct HarnessConfig {
  std::string identifier;  // empty: unique per harness
  std::string product_name = "Kivo Test";
  std::string version = "9.8.7";
  std::map<std::string, std::string>
      pages;  // request path -> content; "/index.html" defaults to kTestPage
  // Serves every page request instead of `pages` when set.
  std::function<platform::PageResponse(std::string_view)> serve_page;
  platform::CommandHandler handler;
  // The permission decision (label, command, served by the application): the
  // refusal text, or nothing. The default lets every call from the program's
  // own pages through.
  std::function<std::optional<std::string>(std::string_view, std::string_view, bool)> check =
      [](std::string_view, std::string_view, bool ours) -> std::optional<std::string> {
    if (ours) return std::nullopt;
    return "refused: not the program's page";
  };
  std::function<platform::PageResponse(std::string_view, const std::filesystem::path&)> serve_asset;
  std::function<void(platform::Shell&, platform::RunEvent&)> on_run_event;
  std::function<platform::Status(platform::Shell&)> setup;
  std::function<void(platform::Shell&, const std::vector<std::string>&, const std::string&)>
      on_second_instance;
  std::vector<std::string> args;
  // The desktop sessions to try; empty: the X11 session.
  std::vector<platform::gtk::SessionBackend> sessions;
};

// A command handler for tests that look at what reached the program: it notes
// each call as "label command" in `calls` and answers it with null.
platform::CommandHandler noting_handler(std::vector<std::string>& calls);

// Builds the shell (first instance). Fails the test when building fails.
std::unique_ptr<platform::Shell> make_shell(HarnessConfig config);

// Runs the default main context until done() or the timeout; false on timeout.
// It gives up only after a look that began once the time was up. The time is only how
// long to wait before calling it a failure, so it is generous: a web process
// can take many seconds to start on a busy machine.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s);
void pump_for(std::chrono::milliseconds duration);

WebKitWebView* view_of(const platform::WindowPtr& window);

// Waits until the window's page has finished loading.
bool wait_for_page(const platform::WindowPtr& window);

// Runs an async function body in the page and returns its result: a string
// result as it is, anything else as JSON text. Fails with the script error.
platform::Result<std::string> run_js(const platform::WindowPtr& window, const std::string& body);

// run_js whose body returns JSON text, parsed; a script error fails the test.
nlohmann::json js_json(const platform::WindowPtr& window, const std::string& body);

// The creation attributes of a plain test window.
platform::WindowSpec test_spec(std::string label, bool visible = true);

}  // namespace kivo::testing_support
