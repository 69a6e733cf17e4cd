/*
 * Drives a simulated application shell from a test: it builds the shell or hands over to a running
 * one, pumps its main queue, and keeps monitors, windows, logs and page calls as plain state. Work
 * for the main thread goes through queue_ and runs when run, pump, pump_until or run_on_worker
 * drains it. mutex_ guards the shared state and is not recursive, so methods release it before
 * they call program callbacks or other methods that lock. An exit request passes through
 * raise_exit, which closes the queue once the exit is final.
 */
#include "platform/sim/sim_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/sim/messages.hpp"
#include "support/saturating.hpp"

namespace kivo::platform::sim {

namespace {

// Upper bound for one idle pass of run and run_on_worker_impl; the loop then checks its end
// condition again even if nothing was queued.
constexpr std::chrono::milliseconds kIdleWait{50};
constexpr std::chrono::milliseconds kPollWait{1};

// Setup failures end the program with the start-up failure code.
constexpr int kSetupFailureExitCode = 101;

// The open right and bottom edges give a shared border one owner: x = 1920 is outside a 1920-wide
// monitor at 0 and inside a neighbour that starts at 1920.
bool contains(const Monitor& m, double x, double y) {
  // Half-open on the floats; NaN is in no monitor because every comparison fails.
  const double left = m.position.x;
  const double top = m.position.y;
  return x >= left && x < left + m.size.width && y >= top && y < top + m.size.height;
}

bool contains(const Monitor& m, PhysicalPosition p) {
  // The 64-bit operands keep left + width from overflowing for monitors placed near the 32-bit
  // limits.
  const std::int64_t left = m.position.x;
  const std::int64_t top = m.position.y;
  return p.x >= left && p.x < left + m.size.width && p.y >= top && p.y < top + m.size.height;
}

// Zero, negative, infinite and NaN scales become 1.0, because create_on_main divides by the
// result.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Returns an empty path on failure, which app_cache_dir later reports as kNoCacheDir and the
// destructor takes as nothing to remove.
std::filesystem::path make_temp_dir() {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return {};
  std::string pattern = (base / "kivo-sim-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards; it needs a writable buffer, hence data() on a non-const string.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

Result<BuildOutcome> build(ShellConfig config, SimOptions options) {
  // An injected build failure wins over a running instance: nothing is logged or handed over in
  // that case.
  if (options.build_failure) return fail(*options.build_failure);
  if (options.another_instance_running) {
    if (options.hand_over_log != nullptr) {
      options.hand_over_log->push_back({options.args, options.cwd});
    }
    if (options.running_instance != nullptr) {
      // This only queues the callback on the other shell, so its on_second_instance runs when that
      // shell is next pumped.
      options.running_instance->second_instance(options.args, options.cwd);
    }
    return BuildOutcome{HandedOver{}};
  }
  auto shell = std::make_unique<SimShell>(std::move(config));
  if (options.on_built) options.on_built(*shell);
  return BuildOutcome{std::unique_ptr<Shell>(std::move(shell))};
}

ShellFactory make_factory(SimOptions options) {
  // The captured options are copied into build on each call, so one factory can be called
  // repeatedly with the same script.
  return [options = std::move(options)](ShellConfig config) {
    return build(std::move(config), options);
  };
}

SimShell::SimShell(ShellConfig config) : config_(std::move(config)) {
  set_monitors({Monitor{{0, 0}, {1920, 1080}, 1.0}}, 0);
  temp_dir_ = make_temp_dir();
  cache_dir_ = temp_dir_;
}

SimShell::~SimShell() {
  // The program's state goes first, while the devices it may refer to live.
  manage(nullptr);
  queue_.close();
  std::vector<std::weak_ptr<SimWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    // The list is moved out under the lock and walked after its release, since shell methods that
    // a window may call, such as log and release_label, take the same mutex.
    windows.swap(all_windows_);
    windows_.clear();
  }
  for (const auto& weak : windows) {
    // Windows still held elsewhere, by a test or a SimCall, outlive the shell whose raw pointer
    // they were given, so they are detached here. The list also covers the unregistered windows
    // made by invoke.
    if (auto w = weak.lock()) w->orphan();
  }
  if (!temp_dir_.empty()) {
    std::error_code ignored;
    // The error_code overload avoids throwing from the destructor. Only temp_dir_ is removed, so a
    // directory passed to set_app_cache_dir is left alone.
    std::filesystem::remove_all(temp_dir_, ignored);
  }
}

// ---------------------------------------------------------------------------
// Loop

Status SimShell::run_setup() {
  {
    std::lock_guard lock(mutex_);
    if (setup_ran_) return fail(kSetupAlreadyRan);
    // Set before the callback runs, so a setup that fails or calls run_setup again is not started
    // a second time.
    setup_ran_ = true;
  }
  if (!config_.setup) return ok();
  return config_.setup(*this);
}

RunOutcome SimShell::run() {
  bool setup_needed = false;
  {
    std::lock_guard lock(mutex_);
    setup_needed = !setup_ran_;
  }
  if (setup_needed) {
    if (auto status = run_setup(); !status) {
      {
        std::lock_guard lock(mutex_);
        exited_ = true;
        exit_code_ = kSetupFailureExitCode;
      }
      queue_.close();
      return {kSetupFailureExitCode, status.error()};
    }
  }
  while (!exited()) {
    queue_.drain();
    // An exit carried out during the drain ends the loop here, without one more idle wait.
    if (exited()) break;
    queue_.wait_for_work(kIdleWait);
  }
  return {exit_code().value_or(0), std::nullopt};
}

std::size_t SimShell::pump() { return queue_.drain(); }

bool SimShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    queue_.drain();
    // done() is tested before the deadline, so even a zero timeout drains once and checks once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Answers from workers need not pass the queue, so poll briefly; a closed
    // queue no longer blocks at all.
    queue_.wait_for_work(kPollWait);
    // After an exit the wait above returns at once; this sleep keeps the loop from spinning until
    // the deadline.
    if (exited()) std::this_thread::sleep_for(kPollWait);
  }
}

void SimShell::run_on_worker_impl(std::function<void()> body) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    done = true;
    (void)queue_.post([] {});  // wakes the pumping thread
  });
  // This thread has to keep draining while body runs, because body may be waiting for a
  // queue_.call that is carried out here.
  while (!done) {
    queue_.drain();
    if (done) break;
    queue_.wait_for_work(kIdleWait);
    if (exited()) std::this_thread::sleep_for(kPollWait);
  }
  // done turns true before the worker's last post, so the loop can end while the worker still uses
  // the queue and these locals; joining closes that gap.
  worker.join();
  queue_.drain();  // what the worker queued last
}

bool SimShell::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

std::optional<int> SimShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// ---------------------------------------------------------------------------
// Run events

void SimShell::request_exit(int exit_code) {
  (void)queue_.post([this, exit_code] { raise_exit(exit_code); });
}

void SimShell::request_exit_from_shell() {
  (void)queue_.post([this] { raise_exit(std::nullopt); });
}

// Raises kExitRequested, then kExit unless the program refused. For request_exit(3) the records
// are kExitRequested with code 3 and kExit without a code, and exit_code() becomes 3; a request
// from the shell carries no code and ends with 0.
void SimShell::raise_exit(std::optional<int> code) {
  // Requests still queued behind an exit that already went through are dropped without raising
  // events.
  if (exited()) return;
  // Shared, since the program may keep prevent_exit past the callback.
  auto prevented = std::make_shared<std::atomic<bool>>(false);
  RunEvent requested;
  requested.kind = RunEvent::Kind::kExitRequested;
  requested.exit_code = code;
  requested.prevent_exit = [prevented] { *prevented = true; };
  if (config_.on_run_event) config_.on_run_event(*this, requested);
  {
    std::lock_guard lock(mutex_);
    // Recorded after the callback, so the entry shows whether the program refused this request.
    run_events_.push_back({RunEvent::Kind::kExitRequested, code, prevented->load()});
  }
  if (*prevented) return;

  RunEvent exit;
  exit.kind = RunEvent::Kind::kExit;
  exit.prevent_exit = [] {};  // an exit can no longer be refused
  if (config_.on_run_event) config_.on_run_event(*this, exit);
  {
    std::lock_guard lock(mutex_);
    run_events_.push_back({RunEvent::Kind::kExit, std::nullopt, false});
  }
  // Carry out what the exit handler left for the loop (deferred destroys).
  queue_.drain();
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    exit_code_ = code.value_or(0);
  }
  // Closed after the drain and after exited_ is set, so deferred work has run and a loop that
  // finds the queue closed also sees the exit.
  queue_.close();
}

void SimShell::second_instance(std::vector<std::string> args, std::string cwd) {
  {
    std::lock_guard lock(mutex_);
    // Copies are stored first, because the lambda below takes the originals by move.
    second_starts_.push_back({args, cwd});
  }
  (void)queue_.post([this, args = std::move(args), cwd = std::move(cwd)] {
    if (config_.on_second_instance) config_.on_second_instance(*this, args, cwd);
  });
}

std::vector<RunEventRecord> SimShell::run_events() const {
  std::lock_guard lock(mutex_);
  return run_events_;
}

std::vector<HandOver> SimShell::second_starts() const {
  std::lock_guard lock(mutex_);
  return second_starts_;
}

// ---------------------------------------------------------------------------
// Desktop

void SimShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::vector<CaptureMonitor> capture;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    // The capture id is the index in the list, so entry 0 of monitors gets id 0 here.
    capture.push_back(
        {m.position.x, m.position.y, m.size.width, m.size.height, static_cast<std::uint32_t>(i)});
  }
  {
    std::lock_guard lock(mutex_);
    // An index past the end becomes no primary, so other methods can use monitors_[*primary_]
    // unchecked. It is computed before the move below, which empties monitors, and both fields
    // change under one lock.
    primary_ = primary && *primary < monitors.size() ? primary : std::nullopt;
    monitors_ = std::move(monitors);
  }
  capture_.set_monitors(std::move(capture));
}

std::vector<Monitor> SimShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void SimShell::set_cursor(double x, double y) {
  std::lock_guard lock(mutex_);
  cursor_ = {x, y};
}

void SimShell::set_app_cache_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  cache_dir_ = std::move(dir);
}

Result<std::optional<Monitor>> SimShell::monitor_from_point(double x, double y) {
  // Queries like this one run on the main thread through the queue, so a call from a worker needs
  // that thread to be pumping.
  return queue_.call<std::optional<Monitor>>([this, x, y]() -> Result<std::optional<Monitor>> {
    if (auto text = shell_faults_.take(ShellOp::kMonitorFromPoint)) return fail(*text);
    std::lock_guard lock(mutex_);
    for (const Monitor& m : monitors_) {
      // Where monitors overlap, the first in the list wins. A point outside them all is a success
      // holding no monitor, not a failure.
      if (contains(m, x, y)) return std::optional<Monitor>(m);
    }
    return std::optional<Monitor>();
  });
}

Result<std::optional<Monitor>> SimShell::primary_monitor() {
  return queue_.call<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    if (auto text = shell_faults_.take(ShellOp::kPrimaryMonitor)) return fail(*text);
    std::lock_guard lock(mutex_);
    if (!primary_) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors_[*primary_]);
  });
}

Result<CursorPosition> SimShell::cursor_position() {
  return queue_.call<CursorPosition>([this]() -> Result<CursorPosition> {
    if (auto text = shell_faults_.take(ShellOp::kCursorPosition)) return fail(*text);
    std::lock_guard lock(mutex_);
    return cursor_;
  });
}

Result<std::filesystem::path> SimShell::app_cache_dir() {
  // Unlike the queries above, this runs on the calling thread and needs no pumping.
  if (auto text = shell_faults_.take(ShellOp::kAppCacheDir)) return fail(*text);
  std::lock_guard lock(mutex_);
  if (cache_dir_.empty()) return fail(kNoCacheDir);
  return cache_dir_;
}

std::optional<Monitor> SimShell::monitor_at(PhysicalPosition point) const {
  std::lock_guard lock(mutex_);
  for (const Monitor& m : monitors_) {
    if (contains(m, point)) return m;
  }
  return std::nullopt;
}

double SimShell::scale_at(PhysicalPosition point) const {
  // monitor_at takes and releases the mutex itself, so the lock for the primary fallback may only
  // be taken after it returns.
  if (auto m = monitor_at(point)) return usable_scale(m->scale_factor);
  std::lock_guard lock(mutex_);
  return primary_ ? usable_scale(monitors_[*primary_].scale_factor) : 1.0;
}

// ---------------------------------------------------------------------------
// Windows

WindowPtr SimShell::get_window(std::string_view label) { return window(label); }

std::shared_ptr<SimWindow> SimShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The map's std::less<> comparator allows a lookup by string_view without building a
  // std::string.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> SimShell::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Result<WindowPtr> SimShell::create_window(WindowSpec spec) {
  // spec is captured by reference, which relies on call not returning before the lambda has
  // finished.
  return queue_.call<WindowPtr>([this, &spec] { return create_on_main(std::move(spec)); });
}

Result<WindowPtr> SimShell::create_on_main(WindowSpec spec) {
  if (spec.label.empty()) return fail(kEmptyLabel);
  // The fault is consumed before the check for a taken label, and the failed attempt is logged.
  // Failures from an empty or taken label leave no log entry.
  if (auto text = take_window_fault(spec.label, WindowOp::kCreate)) {
    log({spec.label, WindowOp::kCreate, spec.url, true});
    return fail(*text);
  }
  if (window(spec.label)) return fail(kLabelTaken);

  // Logical creation values are converted with the scale of the monitor
  // whose logical rectangle holds the requested position, else the primary's.
  std::optional<Monitor> primary;
  std::vector<Monitor> monitors;
  {
    std::lock_guard lock(mutex_);
    monitors = monitors_;
    if (primary_) primary = monitors_[*primary_];
  }
  double scale = primary ? usable_scale(primary->scale_factor) : 1.0;
  if (spec.position) {
    for (const Monitor& m : monitors) {
      // A 3840 × 2160 monitor at physical (1920, 0) with scale 2 covers logical x from 960 up to
      // 2880. A request at (2000, 100) misses a 1920-wide scale 1 monitor at the origin, matches
      // this one and becomes physical (4000, 200).
      const double s = usable_scale(m.scale_factor);
      const double left = m.position.x / s;
      const double top = m.position.y / s;
      if (spec.position->x >= left && spec.position->x < left + m.size.width / s &&
          spec.position->y >= top && spec.position->y < top + m.size.height / s) {
        scale = s;
        break;
      }
    }
  }

  SimWindowState state;
  state.title = spec.title;
  state.url = spec.url;
  state.visible = spec.visible;
  state.decorations = spec.decorations;
  state.shadow = spec.shadow;
  state.inner_size = {support::round_to_u32(spec.inner_size.width * scale),
                      support::round_to_u32(spec.inner_size.height * scale)};
  if (spec.position) {
    state.outer_position = {support::round_to_i32(spec.position->x * scale),
                            support::round_to_i32(spec.position->y * scale)};
  } else if (primary && spec.centered) {
    // Signed 64-bit, since a window larger than the monitor leaves negative space: on 1920 pixels,
    // a width of 1200 gives an offset of 360 and a width of 2200 gives -140.
    const std::int64_t free_x = std::int64_t{primary->size.width} - state.inner_size.width;
    const std::int64_t free_y = std::int64_t{primary->size.height} - state.inner_size.height;
    state.outer_position = {clamp_i32(primary->position.x + free_x / 2),
                            clamp_i32(primary->position.y + free_y / 2)};
  } else if (primary) {
    state.outer_position = primary->position;
  }

  // The label, URL and focus choice are read out here because spec is moved into the window below.
  const std::string label = spec.label;
  const std::string url = spec.url;
  const bool take_focus = spec.visible && spec.focused;
  auto created = std::make_shared<SimWindow>(this, std::move(spec), std::move(state), false);
  {
    std::lock_guard lock(mutex_);
    windows_.emplace(label, created);
    all_windows_.push_back(created);
  }
  log({label, WindowOp::kCreate, url, false});
  // Runs after registration and outside the lock, as focus_only takes the mutex and walks the
  // registered windows.
  if (take_focus) focus_only(created.get());
  return WindowPtr(created);
}

std::optional<std::string> SimShell::take_window_fault(const std::string& label, WindowOp op) {
  return window_faults_.take({label, op});
}

void SimShell::log(OpEntry entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

// Works on a copy of the registered windows, so set_focused runs unlocked and the windows stay
// alive meanwhile. The others lose focus before the target gains it.
void SimShell::focus_only(SimWindow* target) {
  std::vector<std::shared_ptr<SimWindow>> others;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, w] : windows_) others.push_back(w);
  }
  for (const auto& w : others) {
    if (w.get() != target) w->set_focused(false);
  }
  target->set_focused(true);
}

void SimShell::release_label(const SimWindow* target) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(target->label());
  // The pointer comparison protects a newer window that has taken the same label: only the
  // target's own entry is erased.
  if (it != windows_.end() && it->second.get() == target) windows_.erase(it);
}

std::vector<OpEntry> SimShell::window_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<OpEntry> SimShell::window_log(std::string_view label) const {
  std::lock_guard lock(mutex_);
  std::vector<OpEntry> out;
  for (const OpEntry& e : log_) {
    if (e.label == label) out.push_back(e);
  }
  return out;
}

void SimShell::clear_window_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

Status SimShell::start_page_load(std::string_view label) {
  return run_page_load(label, PageLoadState::kStarted);
}

Status SimShell::finish_page_load(std::string_view label) {
  return run_page_load(label, PageLoadState::kFinished);
}

Status SimShell::run_page_load(std::string_view label, PageLoadState state) {
  return queue_.call<void>([this, label, state]() -> Status {
    auto w = window(label);
    if (!w) return fail(kNoSuchWindow);
    // The local shared_ptr keeps the window alive through its handler, even if the handler
    // releases its label.
    if (w->spec().on_page_load) w->spec().on_page_load(w, state);
    return ok();
  });
}

// ---------------------------------------------------------------------------
// Events

Status SimShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  // On the main thread the caller gets the real result, injected failures included. From another
  // thread the event and payload are copied into the queue, and the status only tells whether
  // queuing worked.
  if (queue_.is_main_thread()) return apply_emit(event, payload);
  return queue_.post([this, event, payload] { (void)apply_emit(event, payload); });
}

Status SimShell::apply_emit(const std::string& event, const nlohmann::ordered_json& payload) {
  if (auto text = shell_faults_.take(ShellOp::kEmit)) return fail(*text);
  std::lock_guard lock(mutex_);
  emitted_.push_back({event, payload});
  return ok();
}

std::vector<EmittedEvent> SimShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

void SimShell::clear_emitted() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}

// ---------------------------------------------------------------------------
// Page calls

SimCallPtr SimShell::invoke(const std::string& label, const std::string& command,
                            nlohmann::ordered_json args, std::vector<RepeatedKey> repeated_keys) {
  if (!queue_.is_main_thread()) {
    // Runs this same method again on the main thread. The captures are references, so call must
    // wait for the lambda.
    auto call = queue_.call<SimCallPtr>([&]() -> Result<SimCallPtr> {
      return invoke(label, command, std::move(args), std::move(repeated_keys));
    });
    if (call) return *call;
    // The loop has ended: the page's call is never delivered.
    return std::make_shared<SimCall>(label, command, nlohmann::ordered_json::object(), nullptr);
  }
  std::shared_ptr<SimWindow> from = window(label);
  if (!from) {
    WindowSpec spec;
    spec.label = label;
    // The last argument marks the window as detached. It never enters windows_, so labels() does
    // not list it; the call owns it, and all_windows_ holds a weak reference for the destructor.
    from = std::make_shared<SimWindow>(this, std::move(spec), SimWindowState{}, true);
    std::lock_guard lock(mutex_);
    all_windows_.push_back(from);
  }
  // A page call without arguments reaches the handler as an empty object rather than null.
  if (args.is_null()) args = nlohmann::ordered_json::object();
  auto call = std::make_shared<SimCall>(label, command, std::move(args), from);
  Invocation invocation = call->make_invocation();
  invocation.repeated_keys = std::move(repeated_keys);
  // Called without the lock, so the handler may use the shell freely. It may also claim the call
  // by returning true and answer later, which wait_answer allows for.
  const bool handled =
      config_.command_handler ? config_.command_handler(std::move(invocation)) : false;
  // Stored before the rejection below, so whoever sees that answer also sees the final handled
  // value.
  call->set_handled(handled);
  if (!handled) call->responder()->reject(std::string(kCommandNotFound) + command);
  return call;
}

bool SimShell::wait_answer(const SimCallPtr& call, std::chrono::milliseconds timeout) {
  // A null call fails at once, without pumping.
  if (!call) return false;
  return pump_until([&call] { return call->answered(); }, timeout);
}

}  // namespace kivo::platform::sim
