/*
 * Exercises a simulated shell: its desktop queries, emitted events, run loop, start-up and page
 * calls. The test thread plays the main thread. Emits, exit requests and window operations coming
 * from a worker are queued and take effect when the loop is pumped, while queries from a worker
 * block until the main thread answers them, so tests use run_on_worker, wait_answer or run to keep
 * the loop going. Page calls pass through the config's command handler, which answers through a
 * responder and may open channels. Once an exit has been carried out, the queue is closed and
 * later requests have no effect.
 */
#include "platform/sim/sim_shell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/messages.hpp"

namespace kivo::platform::sim {
namespace {

using Kind = RunEvent::Kind;
using nlohmann::ordered_json;

// Equal to the desktop a new SimShell starts with, which lets tests compare against it without
// setting monitors first.
const Monitor kPrimary{{0, 0}, {1920, 1080}, 1.0};
const Monitor kLeft{{-1920, 0}, {1920, 1080}, 1.25};

// Hidden at first, so a visible state seen later must come from a show that was carried out,
// unless the test sets visible itself.
WindowSpec hidden_spec(const std::string& label) {
  WindowSpec spec;
  spec.label = label;
  spec.url = "index.html";
  spec.visible = false;
  return spec;
}

// --- Desktop ----------------------------------------------------------------

TEST(SimShellDesktop, MonitorFromPointIsHalfOpenOnTheFloats) {
  SimShell sim;
  sim.set_monitors({kPrimary, kLeft}, 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    std::optional<Monitor> expected;
  };
  // Comparisons are made on the doubles themselves. 1919.999 is still inside the primary monitor,
  // -1920.001 is already outside the left one, and NaN, for which every ordering comparison is
  // false, matches no monitor.
  const Case cases[] = {
      {0, 0, kPrimary},         {1919.999, 1079.999, kPrimary},
      {1920, 0, std::nullopt},                        // right edge belongs to no monitor here
      {0, 1080, std::nullopt},  {-0.5, 10.5, kLeft},  // no cutting: -0.5 lies on the left monitor
      {-1920, 0, kLeft},        {-1920.001, 0, std::nullopt},
      {nan, 0, std::nullopt},   {0, nan, std::nullopt},
      {1e300, 0, std::nullopt}, {-inf, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = sim.monitor_from_point(c.x, c.y);
    // Finding no monitor is a success holding nullopt; an error would mean that the query itself
    // failed.
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.expected) << c.x << ", " << c.y;
  }
}

TEST(SimShellDesktop, PrimaryMonitorFollowsTheScript) {
  SimShell sim;
  auto primary = sim.primary_monitor();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ(**primary, kPrimary) << "the default desktop";

  sim.set_monitors({kPrimary, kLeft}, 1);
  primary = sim.primary_monitor();
  ASSERT_TRUE(primary && *primary);
  EXPECT_EQ(**primary, kLeft);

  sim.set_monitors({kPrimary}, std::nullopt);
  primary = sim.primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_FALSE(*primary);
  sim.set_monitors({}, 0);
  primary = sim.primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_FALSE(*primary) << "an index past the list means none";
  // set_monitors on the shell also replaces the list that screen capture works from.
  EXPECT_TRUE(sim.screen_capture().monitors().empty());
}

TEST(SimShellDesktop, CursorTakesAnyValueAndQueriesFromWorkersWait) {
  SimShell sim;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  sim.set_cursor(nan, 1e300);
  // The worker's query needs the main thread to answer it, so the helper has to serve the queue
  // while it waits; a bare join would hang.
  auto cursor = sim.run_on_worker([&] { return sim.cursor_position(); });
  ASSERT_TRUE(cursor);
  EXPECT_TRUE(std::isnan(cursor->x));
  EXPECT_EQ(cursor->y, 1e300);

  sim.set_cursor(-5, 500);
  auto monitor = sim.run_on_worker([&] { return sim.monitor_from_point(-5, 500); });
  ASSERT_TRUE(monitor);
  EXPECT_FALSE(*monitor) << "the default desktop has nothing left of 0";
}

TEST(SimShellDesktop, InjectedFailuresOfTheShellQueries) {
  SimShell sim;
  // A count limits how many calls fail; without one the failure lasts until clear_failures, as the
  // repeated monitor_from_point shows.
  sim.inject_failure(ShellOp::kCursorPosition, "no pointer", 1);
  sim.inject_failure(ShellOp::kMonitorFromPoint, "no monitors");
  sim.inject_failure(ShellOp::kPrimaryMonitor, "no primary");
  sim.inject_failure(ShellOp::kAppCacheDir, "no home", 2);

  auto cursor = sim.cursor_position();
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error(), "no pointer");
  EXPECT_TRUE(sim.cursor_position()) << "only the next call";
  for (int i = 0; i < 2; ++i) {
    auto m = sim.monitor_from_point(1, 1);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "no monitors");
  }
  auto primary = sim.run_on_worker([&] { return sim.primary_monitor(); });
  ASSERT_FALSE(primary);
  EXPECT_EQ(primary.error(), "no primary");
  EXPECT_FALSE(sim.app_cache_dir());
  EXPECT_FALSE(sim.app_cache_dir());
  EXPECT_TRUE(sim.app_cache_dir());

  sim.clear_failures();
  EXPECT_TRUE(sim.monitor_from_point(1, 1));
}

TEST(SimShellDesktop, EachShellHasItsOwnCacheDirectoryRemovedAtTheEnd) {
  std::filesystem::path first;
  {
    SimShell a;
    SimShell b;
    auto dir_a = a.app_cache_dir();
    auto dir_b = b.app_cache_dir();
    ASSERT_TRUE(dir_a && dir_b);
    EXPECT_NE(*dir_a, *dir_b);
    EXPECT_TRUE(std::filesystem::is_directory(*dir_a));
    // A folder inside makes the removal at the end recursive work; deleting an empty directory
    // would not be enough.
    std::filesystem::create_directories(*dir_a / "captures");
    first = *dir_a;

    b.set_app_cache_dir("/nowhere/else");
    EXPECT_EQ(b.app_cache_dir().value(), "/nowhere/else");
  }
  // Both shells are gone at the end of the block, and the directory of the first must have gone
  // with it.
  EXPECT_FALSE(std::filesystem::exists(first));
}

// --- Events -------------------------------------------------------------------

TEST(SimShellEvents, EmitsAreLoggedInOrderAndQueuedFromWorkers) {
  SimShell sim;
  ASSERT_TRUE(sim.emit("kivo-rulo://toolbar-shown", nullptr));
  std::thread worker([&] {
    EXPECT_TRUE(sim.emit("second", ordered_json{{"n", 2}}));
    EXPECT_TRUE(sim.emit("third", nullptr));
  });
  // The join succeeds without a pump, since emit from a worker queues the event and does not wait
  // for it.
  worker.join();
  EXPECT_EQ(sim.emitted().size(), 1u) << "worker emits wait for the main thread";
  sim.pump();
  EXPECT_EQ(sim.emitted(), (std::vector<EmittedEvent>{
                               {"kivo-rulo://toolbar-shown", nullptr},
                               {"second", ordered_json{{"n", 2}}},
                               {"third", nullptr},
                           }));

  sim.clear_emitted();
  sim.inject_failure(ShellOp::kEmit, "no pages", 1);
  auto refused = sim.emit("lost", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no pages");
  EXPECT_TRUE(sim.emitted().empty());
}

// --- Run loop and run events ----------------------------------------------

// A config whose run-event callback records the events and refuses exit
// requests without a code, as the program does.
struct Recorder {
  std::vector<RunEventRecord> seen;
  // The callback keeps a pointer to this recorder, so the recorder must outlive the shell; the
  // tests declare it first, and locals are destroyed in reverse order.
  ShellConfig config() {
    ShellConfig config;
    config.on_run_event = [this](Shell&, RunEvent& event) {
      // A code of 0 counts as a code: the test is whether exit_code is set, so request_exit(0) is
      // let through.
      const bool refuse = event.kind == Kind::kExitRequested && !event.exit_code;
      if (refuse) event.prevent_exit();
      seen.push_back({event.kind, event.exit_code, refuse});
    };
    return config;
  }
};

TEST(SimShellRun, AnExitRequestWithACodeEndsTheLoop) {
  Recorder recorder;
  SimShell sim(recorder.config());
  sim.request_exit(0);
  EXPECT_FALSE(sim.exited()) << "requests are queued";
  sim.pump();
  EXPECT_TRUE(sim.exited());
  EXPECT_EQ(sim.exit_code(), 0);
  // Two events are expected: the request with its code, then the exit. The shell's own log and the
  // callback's copy must agree.
  const std::vector<RunEventRecord> expected{{Kind::kExitRequested, 0, false}, {Kind::kExit}};
  EXPECT_EQ(sim.run_events(), expected);
  EXPECT_EQ(recorder.seen, expected);

  // The exit closes the main queue, so work posted late is refused and not left waiting.
  auto late = sim.main_queue().post([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), MainQueue::kClosed);
  sim.request_exit(1);
  sim.pump();
  EXPECT_EQ(sim.run_events().size(), 2u) << "nothing after the exit";
}

TEST(SimShellRun, TheShellsOwnRequestCanBeRefused) {
  Recorder recorder;
  SimShell sim(recorder.config());
  sim.request_exit_from_shell();
  sim.pump();
  EXPECT_FALSE(sim.exited());
  // The request is recorded with no code and marked as refused, and no kExit follows it.
  EXPECT_EQ(sim.run_events(),
            (std::vector<RunEventRecord>{{Kind::kExitRequested, std::nullopt, true}}));

  // Without a callback nothing refuses it.
  SimShell plain;
  plain.request_exit_from_shell();
  plain.pump();
  EXPECT_TRUE(plain.exited());
  EXPECT_EQ(plain.exit_code(), 0);
}

TEST(SimShellRun, WorkLeftByTheExitHandlerIsCarriedOut) {
  // Held outside the shell so that the window's state can still be read after it has been
  // destroyed.
  std::shared_ptr<SimWindow> overlay;
  ShellConfig config;
  config.on_run_event = [](Shell& shell, RunEvent& event) {
    if (event.kind != Kind::kExit) return;
    if (auto w = shell.get_window("overlay")) (void)w->destroy();
  };
  SimShell sim(config);
  overlay = std::static_pointer_cast<SimWindow>(sim.create_window(hidden_spec("overlay")).value());
  sim.request_exit(0);
  // The destroy is asked for while kExit is being handled, which is the last event, yet it must be
  // carried out before pump returns.
  sim.pump();
  EXPECT_TRUE(sim.exited());
  EXPECT_TRUE(overlay->state().destroyed);
}

TEST(SimShellRun, RunCallsSetupOnceThenPumpsUntilTheExit) {
  int setups = 0;
  // Declared outside setup because the thread outlives it: create_window blocks until the loop
  // runs, which starts after setup returns. Joining inside setup would hang.
  std::thread task;
  ShellConfig config;
  config.setup = [&](Shell& shell) -> Status {
    ++setups;
    // A worker that waits for the main thread must not deadlock the loop.
    task = std::thread([&shell] {
      auto made = shell.create_window(hidden_spec("toolbar"));
      if (made) (void)(*made)->show();
      // Queued behind show, so the toolbar is already visible when the loop ends.
      shell.request_exit(7);
    });
    return ok();
  };
  SimShell sim(config);
  const RunOutcome outcome = sim.run();
  task.join();
  EXPECT_EQ(outcome.exit_code, 7);
  EXPECT_FALSE(outcome.setup_failure);
  EXPECT_EQ(setups, 1);
  auto toolbar = sim.window("toolbar");
  ASSERT_TRUE(toolbar);
  EXPECT_TRUE(toolbar->state().visible);
}

TEST(SimShellRun, ASetupFailureEndsRunWithoutRunEvents) {
  Recorder recorder;
  ShellConfig config = recorder.config();
  config.setup = [](Shell&) -> Status { return fail("无法注册快捷键"); };
  SimShell sim(config);
  const RunOutcome outcome = sim.run();
  EXPECT_EQ(outcome.setup_failure, "无法注册快捷键");
  // The loop is never entered: no run events are seen, but the shell still counts as exited, with
  // code 101.
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_TRUE(sim.exited());
}

TEST(SimShellRun, SetupRunsOnlyOnce) {
  int setups = 0;
  ShellConfig config;
  config.setup = [&](Shell& shell) -> Status {
    ++setups;
    // The request waits in the queue until run drains it, so the shell has not exited when
    // run_setup returns.
    shell.request_exit(0);
    return ok();
  };
  SimShell sim(config);
  ASSERT_TRUE(sim.run_setup());
  auto again = sim.run_setup();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kSetupAlreadyRan);
  EXPECT_EQ(sim.run().exit_code, 0) << "run goes straight to the loop";
  EXPECT_EQ(setups, 1);
}

TEST(SimShellRun, RunOnWorkerReturnsTheValueAndRunsWhatTheWorkerQueued) {
  SimShell sim;
  auto window = sim.create_window(hidden_spec("toolbar")).value();
  const auto main_id = std::this_thread::get_id();
  const auto worker_id = sim.run_on_worker([&] {
    (void)window->show();  // queued; returns at once
    return std::this_thread::get_id();
  });
  EXPECT_NE(worker_id, main_id);
  EXPECT_TRUE(sim.window("toolbar")->state().visible) << "drained after the worker returned";
}

// --- Building and second starts -------------------------------------------

TEST(SimShellBuild, BuildsAShellOrHandsOverOrFails) {
  int built = 0;
  SimOptions options;
  options.on_built = [&](SimShell& shell) {
    ++built;
    shell.set_cursor(3, 4);
  };
  auto outcome = build(ShellConfig{}, options);
  ASSERT_TRUE(outcome);
  // The outcome is a result around a variant, either a shell or a HandedOver; get_if gives null
  // for the other case, which the assertion catches.
  auto* shell = std::get_if<std::unique_ptr<Shell>>(&*outcome);
  ASSERT_TRUE(shell && *shell);
  EXPECT_EQ(built, 1);
  // The cursor set in on_built is visible here, so the hook ran on the finished shell before build
  // returned.
  EXPECT_EQ((*shell)->cursor_position()->x, 3);

  SimOptions failing;
  failing.build_failure = "no display";
  auto failed = make_factory(failing)(ShellConfig{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no display");
}

TEST(SimShellBuild, ASecondStartHandsItsArgumentsToTheRunningInstance) {
  struct Seen {
    std::vector<std::string> args;
    std::string cwd;
    bool on_main;
  };
  std::vector<Seen> seen;
  const auto main_id = std::this_thread::get_id();
  ShellConfig config;
  config.on_second_instance = [&](Shell&, const std::vector<std::string>& args,
                                  const std::string& cwd) {
    seen.push_back({args, cwd, std::this_thread::get_id() == main_id});
  };
  SimShell running(config);

  std::vector<HandOver> log;
  SimOptions second;
  second.another_instance_running = true;
  second.running_instance = &running;
  second.hand_over_log = &log;
  second.args = {"kivo-rulo", "--flag"};
  second.cwd = "/home/user";
  int built = 0;
  second.on_built = [&](SimShell&) { ++built; };
  auto outcome = build(ShellConfig{}, second);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
  EXPECT_EQ(built, 0) << "no shell for a start that hands over";
  EXPECT_EQ(log, (std::vector<HandOver>{{{"kivo-rulo", "--flag"}, "/home/user"}}));
  EXPECT_EQ(running.second_starts(), log);

  EXPECT_TRUE(seen.empty()) << "delivered through the running instance's loop";
  running.pump();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"kivo-rulo", "--flag"}));
  EXPECT_EQ(seen[0].cwd, "/home/user");
  EXPECT_TRUE(seen[0].on_main);
}

// --- Page calls ---------------------------------------------------------------

TEST(SimShellInvoke, TheHandlerRunsOnTheMainThreadWithTheCallingWindow) {
  Invocation received;
  ShellConfig config;
  config.command_handler = [&](Invocation invocation) {
    // Returning false leaves the command unclaimed; returning true promises an answer through the
    // responder, now or later.
    if (invocation.command != "get_auth_state") return false;
    // Copied out so that the window and arguments can be checked after the handler has returned.
    received = invocation;
    invocation.responder->resolve(ordered_json{{"loggedIn", false}, {"user", nullptr}});
    return true;
  };
  SimShell sim(config);
  auto settings = sim.create_window(hidden_spec("settings")).value();

  auto call = sim.invoke("settings", "get_auth_state");
  EXPECT_TRUE(call->handled());
  ASSERT_TRUE(call->answered());
  EXPECT_EQ(call->answer(),
            (SimAnswer{true, ordered_json{{"loggedIn", false}, {"user", nullptr}}}));
  EXPECT_EQ(call->extra_answers(), 0);
  EXPECT_EQ(received.window, settings);
  EXPECT_TRUE(received.args.is_object());

  // From a window that does not exist the call still carries one, detached.
  auto detached = sim.invoke("overlay", "get_auth_state");
  ASSERT_TRUE(detached->window());
  EXPECT_TRUE(detached->window()->detached());
  EXPECT_EQ(detached->window()->label(), "overlay");
  // The detached window is only carried by the call; it is not registered with the shell, yet its
  // operations appear in the log under its label.
  EXPECT_EQ(sim.get_window("overlay"), nullptr);
  EXPECT_TRUE(detached->window()->show()) << "its operations work and are logged";
  EXPECT_EQ(sim.window_log("overlay"), (std::vector<OpEntry>{{"overlay", WindowOp::kShow}}));
}

TEST(SimShellInvoke, AnUnclaimedCommandIsRejectedByTheShell) {
  ShellConfig config;
  config.command_handler = [](Invocation) { return false; };
  SimShell sim(config);
  auto call = sim.invoke("toolbar", "Copy_Capture");
  EXPECT_FALSE(call->handled());
  EXPECT_EQ(call->answer(), (SimAnswer{false, std::string(kCommandNotFound) + "Copy_Capture"}));

  SimShell no_handler;
  EXPECT_FALSE(no_handler.invoke("toolbar", "copy_capture")->handled());
}

TEST(SimShellInvoke, ExtraAnswersAreCountedAsFaults) {
  ShellConfig config;
  config.command_handler = [](Invocation invocation) {
    invocation.responder->reject("first");
    invocation.responder->resolve(nullptr);
    invocation.responder->reject("third");
    return true;
  };
  SimShell sim(config);
  auto call = sim.invoke("toolbar", "copy_capture");
  // The first answer stands: of three, two are extra, and they do not alter the result.
  EXPECT_EQ(call->answer(), (SimAnswer{false, "first"}));
  EXPECT_EQ(call->extra_answers(), 2);
}

TEST(SimShellInvoke, ATaskAnsweredFromAWorkerIsAwaitedWhilePumping) {
  std::thread task;
  ShellConfig config;
  config.command_handler = [&](Invocation invocation) {
    // The invocation is captured by value because the handler returns while the task is still
    // using it.
    task = std::thread([invocation] {
      // Window operations from the task are queued; the query waits.
      (void)invocation.window->hide();
      // The query joins the queue behind hide, so it sees the window hidden: visible is false and
      // the answer resolves to true.
      auto visible = invocation.window->is_visible();
      invocation.responder->resolve(visible && !*visible);
    });
    return true;
  };
  SimShell sim(config);
  WindowSpec spec = hidden_spec("settings");
  spec.visible = true;
  ASSERT_TRUE(sim.create_window(spec));
  auto call = sim.invoke("settings", "start_capture");
  // wait_answer pumps while waiting; joining the task first would hang, because is_visible needs
  // the main thread.
  ASSERT_TRUE(sim.wait_answer(call));
  task.join();
  EXPECT_EQ(call->answer(), (SimAnswer{true, true}));
}

TEST(SimShellInvoke, ChannelsRecordMessagesInOrder) {
  // Starts as a failure, so a handler that never ran would show up as "not asked".
  Result<ChannelPtr> channel = fail("not asked");
  ShellConfig config;
  config.command_handler = [&](Invocation invocation) {
    channel = invocation.channel(invocation.args["onEvent"]);
    if (channel) {
      (void)(*channel)->send(ordered_json{{"type", "delta"}, {"text", "a"}});
      (void)(*channel)->send(ordered_json{{"type", "done"}});
    }
    invocation.responder->resolve(nullptr);
    return true;
  };
  SimShell sim(config);
  auto action = sim.create_window(hidden_spec("action")).value();
  auto call = sim.invoke("action", "ask_ai", {{"onEvent", {{"__kivoChannel", 3}}}});
  ASSERT_TRUE(channel) << channel.error();
  auto recorded = call->channel(3);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->messages(), (std::vector<ordered_json>{
                                      {{"type", "delta"}, {"text", "a"}},
                                      {{"type", "done"}},
                                  }));
  EXPECT_EQ(call->channel(4), nullptr);

  recorded->inject_send_failure("page gone", 1);
  auto refused = recorded->send("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "page gone");
  ASSERT_TRUE(recorded->send("y"));

  // destroy is queued even on the main thread, so the channel accepts one more message until pump
  // carries it out.
  ASSERT_TRUE(action->destroy());
  EXPECT_TRUE(recorded->send("before the destroy is carried out"));
  sim.pump();
  auto gone = recorded->send("after");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kChannelWindowGone);

  recorded->close();
  EXPECT_TRUE(recorded->closed());
  auto closed = recorded->send("z");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), kChannelClosed);
  // Accepted were "delta", "done", "y" and the one sent before the destroy was carried out; "x",
  // "after" and "z" were refused and are not recorded.
  EXPECT_EQ(recorded->messages().size(), 4u);
}

TEST(SimShellInvoke, OnlyAChannelObjectBecomesAChannel) {
  std::vector<std::string> errors;
  ShellConfig config;
  config.command_handler = [&](Invocation invocation) {
    auto channel = invocation.channel(invocation.args["onEvent"]);
    errors.push_back(channel ? "" : channel.error());
    invocation.responder->resolve(nullptr);
    return true;
  };
  SimShell sim(config);
  // A channel object has a single field holding a positive whole number: 0, -1, 1.5, the string
  // "1" and an extra field are turned down in turn.
  const ordered_json not_channels[] = {
      nullptr,
      3,
      "3",
      ordered_json::object(),
      {{"__kivoChannel", 0}},
      {{"__kivoChannel", -1}},
      {{"__kivoChannel", 1.5}},
      {{"__kivoChannel", "1"}},
      {{"__kivoChannel", 1}, {"extra", true}},
  };
  for (const ordered_json& arg : not_channels) {
    (void)sim.invoke("action", "ask_ai", {{"onEvent", arg}});
  }
  ASSERT_EQ(errors.size(), std::size(not_channels));
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i], kNotAChannel) << not_channels[i].dump();
  }
}

}  // namespace
}  // namespace kivo::platform::sim
