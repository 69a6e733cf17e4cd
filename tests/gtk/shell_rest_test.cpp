// The backend at rest: with its windows loaded and hidden and the tray icon up,
// nothing in the program's own process is due to run. Alone in its test
// program, so no earlier test's engine leaves timers behind.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell_harness.hpp"
#include "xvfb_environment.hpp"

KIVO_XVFB_TEST_ENVIRONMENT(1920, 1080);

namespace kivo::testing_support {
namespace {

// One turn of the default main context, as g_main_context_iteration(nullptr,
// FALSE) takes it, that also tells how long its poll would have slept: 0 when
// a source was ready, -1 when it would sleep until a file descriptor wakes it.
gint turn_and_sleep_ms() {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) return 0;
  gint priority = 0;
  const gboolean ready = g_main_context_prepare(context, &priority);
  std::vector<GPollFD> fds(32);
  gint timeout = -1;
  gint count =
      g_main_context_query(context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()));
  if (count > static_cast<gint>(fds.size())) {
    fds.resize(static_cast<std::size_t>(count));
    count = g_main_context_query(context, priority, &timeout, fds.data(), count);
  }
  g_poll(fds.data(), static_cast<guint>(count), 0);
  if (g_main_context_check(context, priority, fds.data(), count)) g_main_context_dispatch(context);
  g_main_context_release(context);
  return ready ? 0 : timeout;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(ShellRest, NothingIsDueWhileTheWindowsAreHidden) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  platform::TraySpec tray;
  tray.id = "main";
  tray.tooltip = "Kivo Test";
  ASSERT_TRUE(shell->tray().build(tray).has_value());
  auto toolbar = shell->create_window(test_spec("toolbar", false));
  ASSERT_TRUE(toolbar.has_value());
  ASSERT_TRUE(wait_for_page(*toolbar));
  auto settings = shell->create_window(test_spec("settings"));
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(wait_for_page(*settings));
  ASSERT_TRUE((*settings)->hide().has_value());

  // Whatever the start left to do is done in time; a source that polls, or
  // one that is always ready, keeps the next wakeup closer than 10 s for good.
  gint longest_ms = 0;
  EXPECT_TRUE(pump_until([&] {
    const gint sleep_ms = turn_and_sleep_ms();
    longest_ms = std::max(longest_ms, sleep_ms);
    return sleep_ms < 0 || sleep_ms >= 10'000;
  })) << "the main loop never had 10 s to sleep, "
      << longest_ms << " ms at the most";

  // Nor does a thread of this process poll the system's memory for the engine.
  for (const std::string& name : thread_names()) EXPECT_NE(name, "PressureMonitor");
}

}  // namespace
}  // namespace kivo::testing_support
