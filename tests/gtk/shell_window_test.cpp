// Windows of the real backend: creation attributes, geometry through the
// monitors, the label rule of destroy, threading, page loads and painting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/messages.hpp"
#include "platform/x11/x11_screen_capture.hpp"
#include "shell_harness.hpp"
#include "x_fixtures.hpp"
#include "xvfb_environment.hpp"

// Judges windows of the real backend in two ways: by what their getters answer and by the pixels
// that reach the X server. The test page is plain red, so a red rectangle on the screen proves
// where a window is and that its page was drawn. Getters are often checked right after a change,
// while painted() keeps the main loop turning until the server has caught up. Since GTK's work is
// done in that loop, a test body has to pump it before page loads, teardown or a worker's calls
// can get anywhere.
KIVO_XVFB_TEST_ENVIRONMENT(3840, 1080);

namespace kivo::testing_support {
namespace {

using platform::PhysicalPosition;
using platform::PhysicalSize;

// Waits until the screen shows the colour over the whole rectangle.
bool painted(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t r,
             std::uint8_t g, std::uint8_t b) {
  // A capture object of its own, separate from the shell's, reads the screen afresh on each try. A
  // failed capture counts as not painted yet, so pump_until simply tries again.
  platform::x11::X11ScreenCapture capture;
  return pump_until([&] {
    auto image = capture.capture({x, y, w, h, 0});
    if (!image) return false;
    // Four bytes make a pixel, with red, green and blue first; the fourth is not compared. One
    // wrong pixel is enough for another round.
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
      if (image->pixels[i] != r || image->pixels[i + 1] != g || image->pixels[i + 2] != b) {
        return false;
      }
    }
    return true;
  });
}

TEST(ShellWindow, PaintsItsPage) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  auto window = shell->create_window(test_spec("settings"));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  // A renderer that needs GL paints nothing under Xvfb: the page's red body
  // must reach the screen.
  EXPECT_TRUE(painted(10, 10, 320, 200, 255, 0, 0));
  // Painted by the web process in software, the page needs no GL driver in
  // this process (Mesa's would bring LLVM); the web process, started with
  // the environment as it was, has its own.
  std::ifstream maps("/proc/self/maps");
  // Read after the page has been painted, so a driver loaded lazily for the drawing would be
  // listed by now. The matching lines are collected rather than counted, so that a failure prints
  // which libraries came in.
  std::string line;
  std::string drivers;
  while (std::getline(maps, line)) {
    if (line.find("_dri.so") != std::string::npos || line.find("libLLVM") != std::string::npos) {
      drivers += line + "\n";
    }
  }
  EXPECT_EQ(drivers, "");
  // An unset variable is fine, and it is tested first because a string_view cannot be built from
  // null.
  const char* vendors = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  EXPECT_TRUE(vendors == nullptr || std::string_view(vendors) != "/dev/null");
}

TEST(ShellWindow, AWindowThatReplacesTheCurtainTakesOverOnceShownAndPainted) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  // The cast to a reference throws if the shell runs on another session than X11, as the curtain
  // calls below need the concrete class.
  auto& capture = dynamic_cast<platform::x11::X11ScreenCapture&>(shell->screen_capture());
  // The colour that must come back at the end: 0x336699 is red 0x33, green 0x66, blue 0x99. Until
  // then the black curtain of the same 400 by 300 pixels hides it.
  ColourBlock desktop(0, 0, 400, 300, 0x336699);
  ASSERT_TRUE(capture.capture_under_curtain({0, 0, 400, 300, 0}, {0, 0, 0, 255}));
  auto spec = test_spec("overlay", false);
  spec.replaces_curtain = true;
  auto window = shell->create_window(std::move(spec));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  // Hidden, the window leaves the frozen (here: black) picture alone.
  EXPECT_TRUE(capture.curtain_up());
  EXPECT_TRUE(painted(0, 0, 400, 300, 0, 0, 0));

  ASSERT_TRUE((*window)->show());
  EXPECT_TRUE(pump_until([&] { return !capture.curtain_up(); }));
  EXPECT_TRUE(painted(10, 10, 320, 200, 255, 0, 0));
  // The strip from x = 330 to 399 lies beside the red page but within the old curtain. Desktop
  // colour there shows that the curtain has really gone, and is not merely covered by the window.
  EXPECT_TRUE(painted(330, 0, 70, 300, 0x33, 0x66, 0x99));
}

TEST(ShellWindow, MonitorsComeFromXRandR) {
  define_two_monitors();
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  const platform::Monitor left{{0, 0}, {1920, 1080}, 1.0};
  const platform::Monitor right{{1920, 0}, {1920, 1080}, 1.0};
  // Monitors own their left and top edge but not the right and bottom one: 1919.9 is still on the
  // left monitor, 1920 is on the right, 3840 is on none. The -0.5 case catches a coordinate cut to
  // 0 before the lookup. A point outside is an empty optional inside a successful result, not an
  // error.
  struct Case {
    double x, y;
    std::optional<platform::Monitor> expected;
  };
  const Case cases[] = {
      {0, 0, left},
      {1919.9, 1079.5, left},
      {1920, 0, right},
      {3839, 1079, right},
      {3840, 0, std::nullopt},
      {-0.5, 10, std::nullopt},
      {100, 1080, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = shell->monitor_from_point(c.x, c.y);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.expected) << c.x << "," << c.y;
  }
  auto primary = shell->primary_monitor();
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(*primary, left);
}

TEST(ShellWindow, GeometryInPhysicalPixelsAndTheMonitorOfAWindow) {
  define_two_monitors();
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  auto spec = test_spec("overlay");
  // Both monitors have the scale 1.0, so these logical numbers must come back unchanged as
  // physical ones.
  spec.position = platform::LogicalPosition{1920, 0};
  spec.inner_size = {1920, 1080};
  auto window = shell->create_window(spec);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  EXPECT_EQ((*window)->outer_position().value(), (PhysicalPosition{1920, 0}));
  EXPECT_EQ((*window)->inner_size().value(), (PhysicalSize{1920, 1080}));
  const auto monitor = (*window)->current_monitor();
  ASSERT_TRUE(monitor.has_value() && monitor->has_value());
  EXPECT_EQ((*monitor)->position, (PhysicalPosition{1920, 0}));
  // The server agrees once it has placed the window.
  EXPECT_TRUE(painted(1920, 0, 1920, 1080, 255, 0, 0));

  // Position and size are read back without a turn of the loop between, so the getters must
  // already answer with the values just set.
  ASSERT_TRUE((*window)->set_outer_position(PhysicalPosition{100, 50}).has_value());
  ASSERT_TRUE((*window)->set_inner_size(PhysicalSize{240, 42}).has_value());
  EXPECT_EQ((*window)->outer_position().value(), (PhysicalPosition{100, 50}));
  EXPECT_EQ((*window)->inner_size().value(), (PhysicalSize{240, 42}));
  EXPECT_TRUE(painted(100, 50, 240, 42, 255, 0, 0));
  // At x = 100 with a width of 240 the window ends at 340, well inside the left monitor, so its
  // monitor must have changed with the move.
  EXPECT_EQ((*window)->current_monitor().value()->position, (PhysicalPosition{0, 0}));
}

TEST(ShellWindow, SizeLimitsHold) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  auto spec = test_spec("action");
  spec.min_inner_size = platform::LogicalSize{360, 180};
  spec.max_inner_size = platform::LogicalSize{360, 720};
  auto window = shell->create_window(spec);
  ASSERT_TRUE(window.has_value());
  // Width and height are limited separately, and a size out of range is adjusted, not refused: 100
  // by 1000 becomes 360 by 720. The equal minimum and maximum width pin it to 360.
  ASSERT_TRUE((*window)->set_inner_size(platform::LogicalSize{100, 1000}).has_value());
  EXPECT_EQ((*window)->inner_size().value(), (PhysicalSize{360, 720}));
  ASSERT_TRUE((*window)->set_inner_size(platform::LogicalSize{360, 10}).has_value());
  EXPECT_EQ((*window)->inner_size().value(), (PhysicalSize{360, 180}));
}

TEST(ShellWindow, DestroyFreesTheLabelAtOnce) {
  HarnessConfig config;
  config.on_run_event = [](platform::Shell&, platform::RunEvent& event) {
    // Refuses exits, so that the moment without a window between destroy and the second creation
    // does not end the shell. The callable can be empty on an event, hence the test.
    if (event.prevent_exit) event.prevent_exit();
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto first = shell->create_window(test_spec("overlay"));
  ASSERT_TRUE(first.has_value());
  auto taken = shell->create_window(test_spec("overlay"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "a window with the label \"overlay\" already exists");

  WebKitWebView* old_view = view_of(*first);
  ASSERT_TRUE((*first)->destroy().has_value());
  EXPECT_EQ(shell->get_window("overlay"), nullptr);
  auto second = shell->create_window(test_spec("overlay"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(shell->get_window("overlay"), *second);
  // The destroyed one refuses further work; the GTK side goes on the next turn.
  EXPECT_EQ((*first)->show().error(), "window \"overlay\" has been destroyed");
  EXPECT_FALSE((*first)->outer_position().has_value());
  // GObject sets the pointer to null when the view is disposed of. Registering it after destroy()
  // works only because the teardown waits for the next turn of the loop, and nothing has pumped
  // since; then the null proves that the view was not leaked.
  g_object_add_weak_pointer(G_OBJECT(old_view), reinterpret_cast<gpointer*>(&old_view));
  EXPECT_TRUE(pump_until([&] { return old_view == nullptr; }));
}

TEST(ShellWindow, VisibilityAndPageLoads) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  std::vector<platform::PageLoadState> loads;
  auto spec = test_spec("toolbar", false);
  spec.on_page_load = [&loads](const platform::WindowPtr& window, platform::PageLoadState state) {
    EXPECT_EQ(window->label(), "toolbar");
    loads.push_back(state);
  };
  auto window = shell->create_window(spec);
  ASSERT_TRUE(window.has_value());
  // Two reports must arrive although the window is hidden: loading does not wait for show().
  ASSERT_TRUE(pump_until([&] { return loads.size() == 2; }));
  EXPECT_EQ(loads,
            (std::vector{platform::PageLoadState::kStarted, platform::PageLoadState::kFinished}));
  EXPECT_FALSE((*window)->is_visible().value());
  ASSERT_TRUE((*window)->show().has_value());
  EXPECT_TRUE((*window)->is_visible().value());
  EXPECT_TRUE(painted(10, 10, 320, 200, 255, 0, 0));
  ASSERT_TRUE((*window)->hide().has_value());
  EXPECT_FALSE((*window)->is_visible().value());
  // A reload reports again.
  webkit_web_view_reload(view_of(*window));
  // The list is never cleared, so four entries mean two more reports after the reload, which also
  // runs while the window is hidden.
  EXPECT_TRUE(pump_until([&] { return loads.size() == 4; }));
}

TEST(ShellWindow, WorkersQueueOperationsInOrderAndWaitForQueries) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  std::atomic<bool> done{false};
  // Both results start as failures, so a step that the worker never reaches shows up as "not yet".
  platform::Result<PhysicalPosition> seen = platform::fail("not yet");
  platform::Result<platform::WindowPtr> created = platform::fail("not yet");
  std::thread worker([&] {
    created = shell->create_window(test_spec("action", false));
    if (created) {
      // Queued in order: the last position wins, and the query after them sees it.
      (void)(*created)->set_outer_position(PhysicalPosition{300, 300});
      (void)(*created)->set_outer_position(PhysicalPosition{400, 200});
      (void)(*created)->show();
      // The query blocks the worker until the main thread answers. As it is queued behind both
      // moves, it must see 400, 200 and not 300, 300.
      seen = (*created)->outer_position();
    }
    done = true;
  });
  // The main thread has to pump until the worker is done; joining at once would leave the worker
  // waiting for a loop that does not turn. After the join the plain results can be read without a
  // lock.
  EXPECT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(created.has_value()) << created.error();
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(*seen, (PhysicalPosition{400, 200}));
  EXPECT_TRUE((*created)->is_visible().value());
}

}  // namespace
}  // namespace kivo::testing_support
