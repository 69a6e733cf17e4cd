// A desktop that tells no program where its pointer is: a curtain on every
// monitor, and the monitor the pointer enters first is the capture's.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "image/png_codec.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/messages.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::sim::SimScreenCapture;
using platform::sim::SimShell;
using testing::TestApp;

// Two outputs as a Wayland desktop lays them out: 320 × 200 at scale 1, and
// beside it one of 120 × 90 logical pixels at scale 2 (240 × 180 physical,
// at 320 logical pixels, so 640 physical ones at the layout's largest scale).
constexpr double kRight = 640;
constexpr double kScale = 2;

void two_outputs(SimShell& shell) {
  shell.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}, Monitor{{640, 0}, {240, 180}, kScale}}, 0);
  shell.screen_capture().set_monitor_chosen_by_pointer(true);
  // Where a surface of ours last saw the pointer: not where it enters.
  shell.set_cursor(100, 100);
}

struct At {
  double x;
  double y;
};
// A CSS pixel of the second output's page on the desktop.
At second(double css_x, double css_y) { return {kRight + css_x * kScale, css_y * kScale}; }

// Starts the capture as the shortcut does, the desktop's picture held back.
void press_shortcut(TestApp& app) {
  app.shell().screen_capture().hold_captures();
  ASSERT_TRUE(app.shell().shortcuts().press("Ctrl+Shift+1"));
  ASSERT_TRUE(app.shell().pump_until([&] {
    return app.shell().input_hold().held() &&
           app.shell().screen_capture().wait_for_held_capture(std::chrono::milliseconds(0));
  }));
}

// The drag on the curtains, where the shell sees the pointer too.
void drag(TestApp& app, At from, At to) {
  auto& hold = app.shell().input_hold();
  app.shell().set_cursor(from.x, from.y);
  EXPECT_TRUE(hold.press(1, from.x, from.y));
  for (double f : {0.25, 0.5, 0.75, 1.0}) {
    const At at{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f};
    app.shell().set_cursor(at.x, at.y);
    EXPECT_TRUE(hold.move(at.x, at.y));
  }
  EXPECT_TRUE(hold.release_button(1, to.x, to.y));
}

// The selection's size and whether its file holds the second output's
// pixels from the physical point on.
struct Selection {
  std::optional<SelectionSize> size;
  bool pixels_match = false;
};

Selection selection_of(TestApp& app, std::uint32_t left, std::uint32_t top) {
  Selection out;
  auto slot = app.state().capture_slot.lock();
  if (!slot || !**slot) return out;
  CaptureSession& session = ***slot;
  out.size = session.selection_size;
  if (!session.selection_path || !join_capture_encoder(session)) return out;
  auto png = image::read_png_file(*session.selection_path);
  if (!png) return out;
  out.pixels_match = true;
  for (std::uint32_t y = 0; y < png->height && out.pixels_match; ++y) {
    for (std::uint32_t x = 0; x < png->width; ++x) {
      const auto want = SimScreenCapture::pattern_pixel(left + x, top + y, 1);
      const std::uint8_t* got = png->pixels.data() + (std::size_t{y} * png->width + x) * 4;
      if (!std::equal(want.begin(), want.end(), got)) {
        out.pixels_match = false;
        break;
      }
    }
  }
  return out;
}

TEST(CurtainPerOutput, TheFirstEntryChoosesTheOutputAndOnlyItKeepsItsCurtain) {
  TestApp app(two_outputs);
  press_shortcut(app);
  SimScreenCapture& capture = app.shell().screen_capture();
  EXPECT_EQ(capture.curtained(), (std::vector<std::uint32_t>{0, 1}));
  capture.release_captures();
  // The picture is in; the capture waits for the pointer.
  EXPECT_TRUE(app.shell().pump_until([&] { return capture.curtain().has_value(); }));
  EXPECT_FALSE(app.shell().window(kOverlayLabel));

  // The pointer enters the second output's curtain.
  EXPECT_TRUE(app.shell().input_hold().move(second(50, 40).x, second(50, 40).y));
  app.wait_for_tasks();
  EXPECT_EQ(capture.curtained(), (std::vector<std::uint32_t>{1}));
  ASSERT_EQ(capture.captured().size(), 1u);
  EXPECT_EQ(capture.captured()[0].id, 1u);
  auto overlay = app.shell().window(kOverlayLabel);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->state().outer_position, (PhysicalPosition{640, 0}));

  // A click is nothing; a drag of page (20, 10) to (100, 70) is 160 × 120
  // of the output's pixels from (40, 20).
  drag(app, second(20, 10), second(27.5, 60));
  EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
  drag(app, second(20, 10), second(100, 70));
  const Selection made = selection_of(app, 40, 20);
  EXPECT_EQ(made.size, (SelectionSize{160, 120}));
  EXPECT_TRUE(made.pixels_match);
  EXPECT_TRUE(app.shell().window(kToolbarLabel)->state().visible);
  EXPECT_FALSE(app.shell().input_hold().held());
}

TEST(CurtainPerOutput, ADragMadeWhileThePictureIsStillComingIsHonoured) {
  TestApp app(two_outputs);
  press_shortcut(app);
  // The whole drag before the desktop has answered: its press enters the
  // second output first.
  drag(app, second(20, 10), second(100, 70));
  EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
  app.shell().screen_capture().release_captures();
  app.wait_for_tasks();
  const Selection made = selection_of(app, 40, 20);
  EXPECT_EQ(made.size, (SelectionSize{160, 120}));
  EXPECT_TRUE(made.pixels_match);
  EXPECT_TRUE(app.shell().window(kToolbarLabel)->state().visible);
}

TEST(CurtainPerOutput, EscOrTheSecondaryButtonCloseTheCaptureBeforeAnyChoice) {
  // Esc with the picture in and no output entered yet; the secondary button
  // on an output while the picture is still coming.
  for (bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Esc" : "secondary button");
    TestApp app(two_outputs);
    press_shortcut(app);
    SimScreenCapture& capture = app.shell().screen_capture();
    if (escape) {
      capture.release_captures();
      ASSERT_TRUE(app.shell().pump_until([&] { return capture.curtain().has_value(); }));
      EXPECT_TRUE(app.shell().input_hold().escape());
    } else {
      EXPECT_TRUE(app.shell().input_hold().press(3, second(10, 10).x, second(10, 10).y));
      capture.release_captures();
    }
    app.wait_for_tasks();
    EXPECT_TRUE(capture.curtained().empty());
    EXPECT_FALSE(capture.curtain());
    EXPECT_FALSE(app.shell().window(kOverlayLabel));
    EXPECT_FALSE(app.shell().input_hold().held());
    auto slot = app.state().capture_slot.lock();
    EXPECT_FALSE(**slot);
    const fs::path folder = captures_folder(*app.shell().app_cache_dir());
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
    // The user ended it: no failure to report, the settings window stays away.
    app.shell().pump();
    EXPECT_EQ(take_capture_failure(app.shell()), std::nullopt);
    for (const auto& event : app.shell().emitted()) EXPECT_NE(event.name, kCaptureFailedEvent);
  }
}

TEST(CurtainPerOutput, ARefusedPictureBringsTheSettingsWindowBackWithItsText) {
  // The desktop refuses the picture (it asks only for a focused program); the
  // settings window was closed, so it is made anew and takes the text itself.
  TestApp app(two_outputs);
  if (auto settings = app.shell().window(kSettingsLabel)) {
    ASSERT_TRUE(settings->destroy());
  }
  app.shell().clear_emitted();
  SimScreenCapture& capture = app.shell().screen_capture();
  capture.inject_failure(platform::sim::CaptureOp::kCapture, "the desktop refused the screenshot");
  press_shortcut(app);
  capture.release_captures();
  ASSERT_TRUE(app.shell().pump_until([&] { return capture.curtain().has_value(); }));
  EXPECT_TRUE(app.shell().input_hold().move(second(50, 40).x, second(50, 40).y));
  app.wait_for_tasks();
  ASSERT_TRUE(
      app.shell().pump_until([&] { return app.shell().window(kSettingsLabel) != nullptr; }));

  EXPECT_TRUE(app.shell().window(kSettingsLabel)->state().visible);
  EXPECT_TRUE(capture.curtained().empty());
  EXPECT_FALSE(app.shell().input_hold().held());
  const auto emitted = app.shell().emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().name, kCaptureFailedEvent);
  EXPECT_EQ(take_capture_failure(app.shell()), "无法捕获屏幕：the desktop refused the screenshot");
  EXPECT_EQ(take_capture_failure(app.shell()), std::nullopt);
}

}  // namespace
}  // namespace kivo::shell
