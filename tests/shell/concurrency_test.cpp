// How the main thread and the tasks share the capture lock and the main
// queue: tasks never wait for the main thread while they hold a lock, so the
// main thread may block on the lock (or on the writer under it) safely.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/capture_session.hpp"
#include "shell/messages.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

using platform::Monitor;
using platform::sim::SimShell;
using testing::ops;
using testing::resolved;
using testing::TestApp;

void small_monitor(SimShell& shell) {
  shell.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  shell.set_cursor(100, 100);
}

TEST(Concurrency, MainThreadWaitingOnTheWriterDoesNotBlockATaskForever) {
  TestApp app(small_monitor);
  app.start_capture();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    auto slot = app.state().capture_slot.lock();
    auto encoder = CaptureEncoder::start([opened]() -> CaptureEncoder::Result {
      opened.wait();
      return {};
    });
    ASSERT_TRUE(encoder);
    (**slot)->encoder = std::move(*encoder);
  }
  // A task that needs the main thread for its queries (cursor, monitor) ...
  auto back = app.shell().invoke("action", "return_to_toolbar");
  // ... while the main thread holds the capture lock and waits for the writer.
  std::thread opener([&gate] { gate.set_value(); });
  auto payload = app.shell().invoke("action", "get_action_panel_payload", {{"mode", "ask"}});
  opener.join();
  EXPECT_TRUE(payload->answered());
  ASSERT_TRUE(app.shell().wait_answer(back));
  EXPECT_EQ(back->answer(), resolved());
  EXPECT_TRUE(payload->answer()->ok);
}

TEST(Concurrency, TasksAndMainThreadCommandsShareTheSessionSafely) {
  TestApp app(small_monitor);
  app.start_capture();
  // Selections from tasks interleave with main-thread reads of the session;
  // exactly one selection wins and every call is answered once.
  std::vector<testing::SimCallPtr> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(app.shell().invoke("overlay", "submit_selection",
                                       {{"request",
                                         {{"x", i},
                                          {"y", i},
                                          {"width", 50},
                                          {"height", 50},
                                          {"viewportWidth", 320},
                                          {"viewportHeight", 200}}}}));
    calls.push_back(app.shell().invoke("overlay", "get_capture_payload"));
  }
  int selected = 0;
  for (const auto& call : calls) {
    ASSERT_TRUE(app.shell().wait_answer(call));
    EXPECT_EQ(call->extra_answers(), 0);
    if (call->command() == "submit_selection" && call->answer()->ok) ++selected;
    if (call->command() == "get_capture_payload") {
      EXPECT_TRUE(call->answer()->ok);
    }
  }
  app.wait_for_tasks();
  EXPECT_EQ(selected, 1);
}

TEST(Concurrency, QueuedWindowOperationsRunInTheOrderAsked) {
  TestApp app(small_monitor);
  app.sign_in();
  app.shell().clear_window_log();
  // open_action_panel runs on a task: its destroy, create and the three
  // set-up steps reach the main thread in order.
  ASSERT_EQ(app.answer("toolbar", "open_action_panel", {{"mode", "ask"}}), resolved());
  app.wait_for_tasks();
  EXPECT_THAT(
      ops(app.shell(), "action"),
      ::testing::ElementsAre("action create \"index.html?mode=ask\"", "action set_decorations off",
                             "action set_inner_size(logical) 360 x 220 logical",
                             "action set_outer_position (0, 0)"));
}

}  // namespace
}  // namespace kivo::shell
