// The run loop of the real backend: setup, exit requests that can be refused,
// the last window closed, a termination signal, a second start, and the
// cache directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/gtk/forwarded_shortcut.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/sni_tray.hpp"
#include "platform/x11/x11_session.hpp"
#include "shell_harness.hpp"
#include "xvfb_environment.hpp"

// Drives the blocking run loop from inside its own callbacks. The main thread is held in run(), so
// a test plants its cause in setup (exit requests, a destroyed window, a signal, a thread that
// starts the program again) and lets the run-event or second-instance callback record what arrives
// and bring the loop to its end. The records are locals of the test body, captured by reference
// and compared after run() has returned. Threads that claim the same identifier are joined after
// run() too, since the loop has to be turning to answer them.
KIVO_XVFB_TEST_ENVIRONMENT(1920, 1080);

namespace kivo::testing_support {
namespace {

using platform::RunEvent;

// Keeps the parts of a RunEvent that can be compared once the event itself is gone. The defaulted
// comparison lets one EXPECT_EQ on a vector check kind, code, order and number of events together;
// a missing code and the code 0 stay different values.
struct Recorded {
  RunEvent::Kind kind;
  std::optional<int> code;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

// Both requests are made before setup returns, so refusing the first must not swallow the one
// behind it: 5 is reported and refused, 7 is reported and let through, and 7 becomes the exit code
// of the outcome.
TEST(ShellRun, ExitRequestsCanBeRefused) {
  std::vector<Recorded> events;
  int setups = 0;
  HarnessConfig config;
  config.setup = [&setups](platform::Shell& shell) -> platform::Status {
    ++setups;
    shell.request_exit(5);
    shell.request_exit(7);
    return platform::ok();
  };
  config.on_run_event = [&events](platform::Shell&, RunEvent& event) {
    events.push_back({event.kind, event.exit_code});
    // The kind is tested first because prevent_exit can be empty on an event; it is called here
    // only where an exit is being asked for.
    if (event.kind == RunEvent::Kind::kExitRequested && event.exit_code == 5) event.prevent_exit();
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  const auto outcome = shell->run();
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(outcome.exit_code, 7);
  EXPECT_FALSE(outcome.setup_failure.has_value());
  EXPECT_EQ(events, (std::vector<Recorded>{{RunEvent::Kind::kExitRequested, 5},
                                           {RunEvent::Kind::kExitRequested, 7},
                                           {RunEvent::Kind::kExit, std::nullopt}}));
}

TEST(ShellRun, TheLastWindowGoneAsksWithoutACode) {
  std::vector<Recorded> events;
  HarnessConfig config;
  config.setup = [](platform::Shell& shell) -> platform::Status {
    // Created and destroyed before setup returns, so the loop is left without a window while
    // nobody has named an exit code.
    auto window = shell.create_window(test_spec("settings"));
    if (!window) return platform::fail(window.error());
    return (*window)->destroy();
  };
  config.on_run_event = [&events](platform::Shell& shell, RunEvent& event) {
    events.push_back({event.kind, event.exit_code});
    // An empty code marks a request that no request_exit call made, and 0 is not empty. The first
    // request is refused and replaced by request_exit(0); that one comes back here with a code and
    // passes, so the refusals end.
    if (event.kind == RunEvent::Kind::kExitRequested && !event.exit_code) {
      event.prevent_exit();
      shell.request_exit(0);
    }
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->run().exit_code, 0);
  EXPECT_EQ(events, (std::vector<Recorded>{{RunEvent::Kind::kExitRequested, std::nullopt},
                                           {RunEvent::Kind::kExitRequested, 0},
                                           {RunEvent::Kind::kExit, std::nullopt}}));
}

TEST(ShellRun, ASetupFailureEndsTheLoop) {
  HarnessConfig config;
  // No exit is requested here: the failed status alone has to make run() return, and its text must
  // reach setup_failure unchanged, non-ASCII characters included.
  config.setup = [](platform::Shell&) -> platform::Status { return platform::fail("无法注册"); };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  const auto outcome = shell->run();
  ASSERT_TRUE(outcome.setup_failure.has_value());
  EXPECT_EQ(*outcome.setup_failure, "无法注册");
}

TEST(ShellRun, TerminationEndsThroughTheExitEvent) {
  std::vector<Recorded> events;
  HarnessConfig config;
  config.setup = [](platform::Shell&) -> platform::Status {
    // SIGTERM goes to this very process and would kill it by default. The backend must therefore
    // have its handler in place before it calls setup, or the test program dies here.
    kill(getpid(), SIGTERM);
    return platform::ok();
  };
  config.on_run_event = [&events](platform::Shell&, RunEvent& event) {
    events.push_back({event.kind, event.exit_code});
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->run().exit_code, 0);
  EXPECT_EQ(events, (std::vector<Recorded>{{RunEvent::Kind::kExitRequested, 0},
                                           {RunEvent::Kind::kExit, std::nullopt}}));
}

TEST(ShellRun, ASecondStartReachesTheRunningInstanceOnTheMainThread) {
  // The process id keeps this instance apart from one that another run of the test program may
  // hold at the same moment.
  const std::string identifier = "com.kivo.second" + std::to_string(getpid());
  std::vector<std::string> args;
  std::string cwd;
  std::optional<bool> second_handed_over;
  std::thread starter;
  HarnessConfig config;
  config.identifier = identifier;
  config.setup = [&](platform::Shell&) -> platform::Status {
    // The claim waits for the running instance's answer, which comes from the main thread's loop,
    // so it needs a thread of its own. The shell must already hold the identifier when setup runs;
    // otherwise this thread would become the instance itself.
    starter = std::thread([&] {
      // A binding's start is an ordinary one where the shortcut is grabbed (X11).
      auto claim = platform::gtk::SingleInstance::claim(
          identifier, platform::gtk::hand_over_of_start({"kivo-rulo", "--capture"}, "/tmp"), {},
          platform::gtk::app_cache_dir_for(identifier).value_or(""));
      // A claim that failed and one that became the instance both give false. The optional stays
      // empty if this line is never reached, so the comparison with true after the join fails in
      // that case as well.
      second_handed_over = claim && std::holds_alternative<platform::HandedOver>(*claim);
    });
    return platform::ok();
  };
  const auto main_thread = std::this_thread::get_id();
  config.on_second_instance = [&](platform::Shell& shell, const std::vector<std::string>& a,
                                  const std::string& c) {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    args = a;
    cwd = c;
    // This request is what ends run(); without it the main thread would never get to join the
    // starter.
    shell.request_exit(0);
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  shell->run();
  starter.join();
  EXPECT_EQ(second_handed_over, true);
  EXPECT_EQ(args, (std::vector<std::string>{"kivo-rulo", "--capture"}));
  EXPECT_EQ(cwd, "/tmp");
}

// A session whose shortcut the desktop binds to the program's forwarding
// start: the X11 session with its shortcut swapped for one that only counts.
class ForwardingSession final : public platform::gtk::DisplaySession {
 public:
  // One object stands behind both interfaces, so the handler registered through shortcuts() is the
  // one that a forwarded press runs. There is a single slot: a later registration replaces the
  // earlier one.
  class Shortcuts final : public platform::GlobalShortcuts,
                          public platform::gtk::ForwardedShortcut {
   public:
    platform::Status register_shortcut(const platform::Shortcut& shortcut,
                                       platform::ShortcutHandler handler) override {
      shortcut_ = shortcut;
      handler_ = std::move(handler);
      return platform::ok();
    }
    // Runs the handler twice, press then release, before it returns, on the caller's thread. With
    // no handler registered it does nothing and returns false, which tells the caller that the
    // press was not taken.
    bool press_forwarded() override {
      if (!handler_) return false;
      handler_(shortcut_, platform::ShortcutState::kPressed);
      handler_(shortcut_, platform::ShortcutState::kReleased);
      return true;
    }

   private:
    platform::Shortcut shortcut_;
    platform::ShortcutHandler handler_;
  };

  explicit ForwardingSession(std::unique_ptr<DisplaySession> x11) : x11_(std::move(x11)) {}
  // Keeps the X11 backend's own detection, so this session is chosen under the same conditions,
  // and wraps what its open function returns. That function is copied into the lambda because the
  // local x11 is gone by the time a session is opened; a failed open passes its error on
  // unwrapped.
  static platform::gtk::SessionBackend backend() {
    auto x11 = platform::x11::x11_session_backend();
    return {x11.detect,
            [open = x11.open](const std::string& product_name)
                -> platform::Result<std::unique_ptr<platform::gtk::DisplaySession>> {
              auto session = open(product_name);
              if (!session) return std::unexpected(session.error());
              return std::make_unique<ForwardingSession>(std::move(*session));
            }};
  }

  platform::ScreenCapture& screen_capture() override { return x11_->screen_capture(); }
  // The one call that does not go to the wrapped session. Passing it on as well would have X11
  // grab the shortcut, and a forwarded press would find no handler here.
  platform::GlobalShortcuts& shortcuts() override { return shortcuts_; }
  platform::InputHold& input_hold() override { return x11_->input_hold(); }
  std::vector<platform::gtk::DesktopMonitor> monitors() override { return x11_->monitors(); }
  platform::Result<platform::CursorPosition> cursor_position() override {
    return x11_->cursor_position();
  }
  int scale() const override { return x11_->scale(); }
  guint32 user_time() const override { return x11_->user_time(); }
  bool handle_gdk_event(GdkEvent* event) override { return x11_->handle_gdk_event(event); }
  void window_mapped(platform::gtk::WebWindow& window) override { x11_->window_mapped(window); }
  cairo_surface_t* copy_curtain_picture(GdkWindow* window, int width, int height,
                                        platform::Tint& tint) override {
    return x11_->copy_curtain_picture(window, width, height, tint);
  }
  void prepare_window(GtkWindow* window, const platform::WindowSpec& spec) override {
    x11_->prepare_window(window, spec);
  }
  bool place_window(GtkWindow* window, platform::PhysicalPosition position) override {
    return x11_->place_window(window, position);
  }
  std::optional<platform::PhysicalPosition> window_position(GtkWindow* window) override {
    return x11_->window_position(window);
  }
  void hand_over_curtain() override { x11_->hand_over_curtain(); }
  void after_drawn(GdkWindow* window, std::function<void()> done) override {
    x11_->after_drawn(window, std::move(done));
  }
  void give_up() override { x11_->give_up(); }

 private:
  // The overrides use this pointer unchecked, so it must not be null; backend() builds the wrapper
  // only from a session that did open.
  std::unique_ptr<DisplaySession> x11_;
  Shortcuts shortcuts_;
};

// Where the desktop runs the forwarding start for the shortcut, that start
// is the shortcut's press and release in the running instance, and no second
// start; a plain start is still one.
TEST(ShellRun, ABindingsStartIsTheShortcutWhereTheSessionForwardsIt) {
  const std::string identifier = "com.kivo.forward" + std::to_string(getpid());
  std::vector<platform::ShortcutState> presses;
  std::vector<std::vector<std::string>> second_starts;
  std::thread starter;
  HarnessConfig config;
  config.identifier = identifier;
  config.sessions = {ForwardingSession::backend()};
  // Stands for one whole start of the program. A shortcut start and a plain one must both end as
  // HandedOver: the starting side sees no difference, which shows only in what the running
  // instance does with the message.
  const auto start = [identifier](std::vector<std::string> args) {
    auto claim = platform::gtk::SingleInstance::claim(
        identifier, platform::gtk::hand_over_of_start(std::move(args), "/"), {},
        platform::gtk::app_cache_dir_for(identifier).value_or(""));
    EXPECT_TRUE(claim && std::holds_alternative<platform::HandedOver>(*claim));
  };
  config.setup = [&](platform::Shell& shell) -> platform::Status {
    // Registered before the starter thread exists, since a forwarded press that came earlier would
    // find an empty handler.
    auto registered = shell.shortcuts().register_shortcut(
        platform::parse_shortcut("Ctrl+Shift+1").value(),
        [&](const platform::Shortcut&, platform::ShortcutState state) {
          presses.push_back(state);
        });
    if (!registered) return registered;
    starter = std::thread([&] {
      // The shortcut start has to come first, because the plain one ends the loop through
      // on_second_instance. Were the first taken for a second start, its arguments would show up
      // in second_starts.
      start({"kivo-rulo", "--capture"});
      start({"kivo-rulo"});
    });
    return platform::ok();
  };
  config.on_second_instance = [&](platform::Shell& shell, const std::vector<std::string>& args,
                                  const std::string&) {
    second_starts.push_back(args);
    shell.request_exit(0);
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->run().exit_code, 0);
  starter.join();
  EXPECT_EQ(presses, (std::vector<platform::ShortcutState>{platform::ShortcutState::kPressed,
                                                           platform::ShortcutState::kReleased}));
  EXPECT_EQ(second_starts, (std::vector<std::vector<std::string>>{{"kivo-rulo"}}));
}

// Once the loop has ended the program may still wait for its tasks; by then
// a new start must find no instance to hand over to, and no icon of this one.
TEST(ShellRun, TheEndOfTheLoopGivesUpTheSocketAndTheTray) {
  const std::string identifier = "com.kivo.ending" + std::to_string(getpid());
  HarnessConfig config;
  config.identifier = identifier;
  config.setup = [](platform::Shell& shell) -> platform::Status {
    platform::TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Kivo Test";
    if (auto built = shell.tray().build(spec); !built) return built;
    // Asked for only after the tray is built, so that the loop ends with an icon there to take
    // away.
    shell.request_exit(0);
    return platform::ok();
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->run().exit_code, 0);

  // The shell is still alive here, so what follows is the work of the loop's end and not of a
  // destructor. Both ways of showing an icon, the status icon and the bus name, must be gone,
  // whichever one was in use.
  auto* tray = dynamic_cast<platform::gtk::DesktopTray*>(&shell->tray());
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->status_tray().status_icon(), nullptr);
  EXPECT_TRUE(tray->sni().bus_name().empty());
  // Made on the main thread on purpose: no loop is turning any more, so the claim can succeed only
  // if the socket has really been given up. The result must be an instance, not a hand-over.
  auto next = platform::gtk::SingleInstance::claim(
      identifier, {{"kivo-rulo"}, "/"}, {},
      platform::gtk::app_cache_dir_for(identifier).value_or(""));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::gtk::SingleInstance>>(*next));
}

TEST(ShellRun, TheCacheDirectoryFollowsXdgCacheHome) {
  HarnessConfig config;
  config.identifier = "com.kivo.cachetest";
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto dir = shell->app_cache_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, test_cache_home() / "com.kivo.cachetest");
  // Copied into a string, as a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME does not count, so the folder falls back to .cache under HOME. The
  // same shell gives a new answer after the change, which means that the environment is read at
  // the call and not kept from the start.
  setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(shell->app_cache_dir().value(),
            std::filesystem::path("/home/someone/.cache/com.kivo.cachetest"));
  setenv("XDG_CACHE_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kivo::testing_support
