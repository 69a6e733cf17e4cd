#pragma once
// The application shell: what the program gets from its platform backend.
// A `Shell&` is the application handle that commands and handlers receive.
//
// Thread rules: get_window and state may be called from any thread.
// create_window, the monitor and cursor queries wait for the main thread when
// called from elsewhere; emit and request_exit are queued. See window.hpp for
// window operations.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/commands.hpp"
#include "platform/credential_store.hpp"
#include "platform/input_hold.hpp"
#include "platform/main_queue.hpp"
#include "platform/screen_capture.hpp"
#include "platform/shortcut.hpp"
#include "platform/tray.hpp"
#include "platform/types.hpp"
#include "platform/window.hpp"

namespace kivo::platform {

class Shell;

// Run events delivered to the program's callback on the main thread.
struct RunEvent {
  enum class Kind { kExitRequested, kExit };
  Kind kind = Kind::kExit;
  // For kExitRequested: the requested exit code; absent when the request came
  // from the shell itself (for instance the last window closed).
  std::optional<int> exit_code;
  // For kExitRequested: refuse the request; the loop goes on.
  std::function<void()> prevent_exit;
};

// An HTTP-like answer to a page request on one of the program's schemes.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

struct ShellConfig {
  std::string identifier;    // "com.kivo.rulo": names the cache directory
  std::string product_name;  // "Kivo Rulo"
  std::string version;       // answered to the page's version query
  std::optional<RgbaView> default_icon;

  // The embedded page: a request path such as "/index.html" → response.
  std::function<PageResponse(std::string_view request_path)> serve_page;
  // The asset scheme: the address path (percent-encoded file path after the
  // first "/") → response; the callee applies the captures-folder scope.
  std::function<PageResponse(std::string_view address_path, const std::filesystem::path& cache_dir)>
      serve_asset;
  // The permission decision for a page call ("shell:window.start_drag", an own
  // command, ...), taken before the shell looks at what the call names: the
  // refusal text the page gets, or nothing when the call may go on. Unset:
  // calls from the program's own pages go on, shell operations are refused.
  std::function<std::optional<std::string>(std::string_view window_label, std::string_view command,
                                           bool served_by_application)>
      check_page_call;

  CommandHandler command_handler;
  // A second start handed over to this running instance.
  std::function<void(Shell& shell, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
  // Runs once on the main thread when the loop is ready; a failure ends run().
  std::function<Status(Shell& shell)> setup;
  std::function<void(Shell& shell, RunEvent& event)> on_run_event;
};

// What run() ends with.
struct RunOutcome {
  int exit_code = 0;
  std::optional<std::string> setup_failure;  // set when setup failed
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual MainQueue& main_queue() = 0;

  // Runs the main loop on the calling (main) thread until an exit request
  // goes through.
  virtual RunOutcome run() = 0;

  virtual WindowPtr get_window(std::string_view label) = 0;  // nullptr when none
  virtual Result<WindowPtr> create_window(WindowSpec spec) = 0;

  // Monitor containing the physical point (coordinates cut toward zero by
  // the caller where needed); nullopt when none.
  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<CursorPosition> cursor_position() = 0;

  // Sends an event to every page.
  virtual Status emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;

  // The user's cache directory joined with the identifier.
  virtual Result<std::filesystem::path> app_cache_dir() = 0;

  // Asks the loop to exit with the code; raises kExitRequested first.
  virtual void request_exit(int exit_code) = 0;

  virtual ScreenCapture& screen_capture() = 0;
  virtual Clipboard& clipboard() = 0;
  virtual CredentialStore& credentials() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual Tray& tray() = 0;
  virtual InputHold& input_hold() = 0;

  // The application state, registered once by the program's setup.
  void manage(std::shared_ptr<void> state) { state_.store(std::move(state)); }
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_.load());
  }

 private:
  std::atomic<std::shared_ptr<void>> state_;
};

// Building a shell either yields the first instance or hands over to the
// running one (the caller then exits with 0).
struct HandedOver {};
using BuildOutcome = std::variant<std::unique_ptr<Shell>, HandedOver>;

}  // namespace kivo::platform

namespace kivo::platform {
// Each backend provides one: builds the shell from the config (starting the
// single-instance check), or reports a hand-over, or fails with its text.
using ShellFactory = std::function<Result<BuildOutcome>(ShellConfig config)>;
}  // namespace kivo::platform
