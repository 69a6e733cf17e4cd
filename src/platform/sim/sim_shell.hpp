#pragma once
// The simulated application shell: a deterministic, in-process Shell for
// tests. The constructing thread is its main thread. Nothing runs by itself:
// the test drives the loop (run, pump, run_on_worker), the desktop (monitors,
// cursor), the user (page loads, tray, shortcut, page calls) and the faults.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "platform/sim/sim_devices.hpp"
#include "platform/sim/sim_faults.hpp"
#include "platform/sim/sim_invoke.hpp"
#include "platform/sim/sim_window.hpp"

namespace kivo::platform::sim {

// Shell queries that take injected failures.
enum class ShellOp { kCursorPosition, kMonitorFromPoint, kPrimaryMonitor, kEmit, kAppCacheDir };

struct EmittedEvent {
  std::string name;
  nlohmann::ordered_json payload;
  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

// A run event as raised, and whether the program refused it.
struct RunEventRecord {
  RunEventRecord() = default;
  RunEventRecord(RunEvent::Kind kind_, std::optional<int> exit_code_ = std::nullopt,
                 bool prevented_ = false)
      : kind(kind_), exit_code(exit_code_), prevented(prevented_) {}

  RunEvent::Kind kind = RunEvent::Kind::kExit;
  std::optional<int> exit_code;
  bool prevented = false;
  friend bool operator==(const RunEventRecord&, const RunEventRecord&) = default;
};

// The arguments and working directory of a later start.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

class SimShell;

struct SimOptions {
  // This start finds a running instance: build() answers HandedOver and
  // delivers args and cwd to `running_instance` when set, and appends them
  // to `hand_over_log` when set.
  bool another_instance_running = false;
  SimShell* running_instance = nullptr;
  std::vector<HandOver>* hand_over_log = nullptr;
  std::vector<std::string> args;
  std::string cwd;
  // Building fails with this text.
  std::optional<std::string> build_failure;
  // Called with the new shell before build() returns, so a test can script
  // monitors, faults and posted actions of a shell the program builds itself.
  std::function<void(SimShell&)> on_built;
};

// Builds a SimShell on the calling thread, or hands over, or fails.
Result<BuildOutcome> build(ShellConfig config, SimOptions options = {});
// The same, as the program's backend factory.
ShellFactory make_factory(SimOptions options = {});

class SimShell final : public Shell {
 public:
  // The safety net of the waiting helpers; tests never rely on its length.
  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  // Starts with one primary monitor (0, 0) 1920 × 1080 at scale 1, the cursor
  // at (0, 0) and a fresh temporary cache directory.
  explicit SimShell(ShellConfig config = {});
  ~SimShell() override;
  SimShell(const SimShell&) = delete;
  SimShell& operator=(const SimShell&) = delete;

  const ShellConfig& config() const { return config_; }

  // --- Shell -------------------------------------------------------------
  MainQueue& main_queue() override { return queue_; }
  // Runs setup (unless run_setup already did), then the loop until an exit
  // goes through. A setup failure ends it at once with exit code 101.
  RunOutcome run() override;
  WindowPtr get_window(std::string_view label) override;
  Result<WindowPtr> create_window(WindowSpec spec) override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<CursorPosition> cursor_position() override;
  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  Result<std::filesystem::path> app_cache_dir() override;
  void request_exit(int exit_code) override;
  SimScreenCapture& screen_capture() override { return capture_; }
  SimClipboard& clipboard() override { return clipboard_; }
  SimCredentialStore& credentials() override { return credentials_; }
  SimShortcuts& shortcuts() override { return shortcuts_; }
  SimTray& tray() override { return tray_; }
  SimInputHold& input_hold() override { return input_hold_; }

  // --- Loop --------------------------------------------------------------
  // Calls config.setup once; a second call fails.
  Status run_setup();
  // Runs everything queued for the main thread; returns how many ran.
  std::size_t pump();
  // Pumps until done() holds (checked after each drain); false on time-out.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = kDefaultWait);
  // Runs fn on a new thread while this (main) thread pumps, until fn has
  // returned and what it queued has run; returns fn's value. fn must not
  // throw.
  template <typename F>
  std::invoke_result_t<F&> run_on_worker(F fn);
  // Whether an exit went through, and its code.
  bool exited() const;
  std::optional<int> exit_code() const;

  // --- Run events --------------------------------------------------------
  // The shell's own exit request, without a code (the last window closed).
  void request_exit_from_shell();
  // A later start hands over: config.on_second_instance runs on the main
  // thread (queued).
  void second_instance(std::vector<std::string> args, std::string cwd);
  std::vector<RunEventRecord> run_events() const;
  std::vector<HandOver> second_starts() const;

  // --- Desktop -----------------------------------------------------------
  // Replaces the shell's monitors (primary: an index, or none) and the
  // capture facility's monitors (the same rectangles, ids 0, 1, …); set
  // screen_capture().set_monitors afterwards for a capture view that differs.
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
  std::vector<Monitor> monitors() const;
  // Any values, NaN and huge ones included.
  void set_cursor(double x, double y);
  // Replaces the cache directory (the temporary one is still removed at the end).
  void set_app_cache_dir(std::filesystem::path dir);

  void inject_failure(ShellOp op, std::string text, int times = kAlways) {
    shell_faults_.set(op, std::move(text), times);
  }
  void clear_failures() { shell_faults_.clear_all(); }

  // --- Windows -----------------------------------------------------------
  std::shared_ptr<SimWindow> window(std::string_view label) const;
  std::vector<std::string> labels() const;  // registered windows, sorted
  std::vector<OpEntry> window_log() const;
  std::vector<OpEntry> window_log(std::string_view label) const;
  void clear_window_log();
  // The page of the registered window starts or finishes loading: its
  // WindowSpec handler runs on the main thread. Fails when no such window.
  Status start_page_load(std::string_view label);
  Status finish_page_load(std::string_view label);
  // The next `times` calls of op on windows of this label fail (kCreate:
  // creating a window of that label).
  void inject_window_failure(std::string label, WindowOp op, std::string text,
                             int times = kAlways) {
    window_faults_.set({std::move(label), op}, std::move(text), times);
  }
  void clear_window_failures() { window_faults_.clear_all(); }

  // --- Events ------------------------------------------------------------
  std::vector<EmittedEvent> emitted() const;
  void clear_emitted();

  // --- Page calls --------------------------------------------------------
  // The page of `label` calls a command: config.command_handler runs on the
  // main thread with that window (a detached SimWindow when none is
  // registered). A call the handler does not claim is rejected with
  // kCommandNotFound + the command name. `repeated_keys`: keys the page's text
  // wrote twice inside args, as the real bridge reports them.
  SimCallPtr invoke(const std::string& label, const std::string& command,
                    nlohmann::ordered_json args = nlohmann::ordered_json::object(),
                    std::vector<RepeatedKey> repeated_keys = {});
  // Pumps until the call is answered; false on time-out.
  bool wait_answer(const SimCallPtr& call, std::chrono::milliseconds timeout = kDefaultWait);

 private:
  friend class SimWindow;

  void run_on_worker_impl(std::function<void()> body);
  // Carries out an exit request on the main thread.
  void raise_exit(std::optional<int> code);
  Status run_page_load(std::string_view label, PageLoadState state);
  Result<WindowPtr> create_on_main(WindowSpec spec);
  Status apply_emit(const std::string& event, const nlohmann::ordered_json& payload);

  // For SimWindow (main thread unless noted).
  std::optional<std::string> take_window_fault(const std::string& label, WindowOp op);
  void log(OpEntry entry);
  // Scale of the monitor containing the point, else of the primary, else 1.
  double scale_at(PhysicalPosition point) const;
  std::optional<Monitor> monitor_at(PhysicalPosition point) const;
  void focus_only(SimWindow* window);
  // Any thread: frees the label of a window being destroyed.
  void release_label(const SimWindow* window);

  const ShellConfig config_;
  MainQueue queue_;
  SimScreenCapture capture_;
  SimClipboard clipboard_;
  SimCredentialStore credentials_;
  SimShortcuts shortcuts_{queue_};
  SimTray tray_{queue_};
  SimInputHold input_hold_{queue_, &capture_};
  FaultTable<ShellOp> shell_faults_;
  FaultTable<std::pair<std::string, WindowOp>> window_faults_;

  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::optional<std::size_t> primary_;
  CursorPosition cursor_;
  std::filesystem::path temp_dir_;
  std::filesystem::path cache_dir_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::vector<std::weak_ptr<SimWindow>> all_windows_;  // to detach them at the end
  std::vector<OpEntry> log_;
  std::vector<EmittedEvent> emitted_;
  std::vector<RunEventRecord> run_events_;
  std::vector<HandOver> second_starts_;
  bool setup_ran_ = false;
  bool exited_ = false;
  std::optional<int> exit_code_;
};

template <typename F>
std::invoke_result_t<F&> SimShell::run_on_worker(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_worker_impl([&fn] { fn(); });
  } else {
    std::optional<R> out;
    run_on_worker_impl([&fn, &out] { out.emplace(fn()); });
    return std::move(*out);
  }
}

}  // namespace kivo::platform::sim
