/*
 * Checks how the toolbar, action panel, overlay and settings windows are created, placed and
 * swapped for one another, mainly by comparing the simulated shell's operation log. The log shows
 * order as well as content, so it also proves that nothing more was done. Destroying a window and
 * finishing a page load take effect through the main queue, which is why the tests pump before
 * they look. TestApp starts with a hidden toolbar and a visible settings window, and several cases
 * move or destroy these first.
 */
#include "shell/windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/messages.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

using platform::Monitor;
using platform::sim::WindowOp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ops;
using testing::rejected;
using testing::resolved;
using testing::TestApp;

TEST(Windows, ToolbarIsPlacedShownAnnouncedAndReplacesTheCaptureWindows) {
  TestApp app;
  // So close to the lower right corner, a toolbar 240 x 42 in size would reach (2140, 1112) if it
  // began at the cursor.
  app.shell().set_cursor(1900, 1070);
  app.start_capture();
  // Opened so that both capture windows exist and their removal can be seen in the log.
  ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
  app.shell().pump();
  app.shell().clear_window_log();

  ASSERT_TRUE(show_toolbar_window(app.shell()));
  app.shell().pump();
  // The toolbar is placed before it is shown, so it never appears in its old position, and the
  // other windows go only after it has the focus. At (1672, 1016) it ends at (1912, 1058).
  EXPECT_THAT(
      ops(app.shell()),
      ElementsAre("toolbar set_decorations off", "toolbar set_inner_size(logical) 240 x 42 logical",
                  "toolbar set_outer_position (1672, 1016)", "toolbar show", "toolbar set_focus",
                  "overlay destroy", "action destroy"));
  ASSERT_EQ(app.shell().emitted().size(), 1u);
  EXPECT_EQ(app.shell().emitted()[0].name, kToolbarShownEvent);
  EXPECT_TRUE(app.shell().emitted()[0].payload.is_null());
}

TEST(Windows, ToolbarFailureStopsBeforeTheEventAndKeepsTheOverlay) {
  TestApp app;
  app.start_capture();
  // The fault sits in the middle of the sequence: size and position succeed, while focus, the
  // event and the closing of the overlay would still follow.
  app.shell().inject_window_failure("toolbar", WindowOp::kShow, "show refused", 1);
  // Called on the main thread, the window operation runs at once and its error comes back as the
  // result.
  auto shown = show_toolbar_window(app.shell());
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "show refused");
  app.shell().pump();
  EXPECT_TRUE(app.shell().window("overlay"));
  EXPECT_THAT(app.shell().emitted(), IsEmpty());
}

TEST(Windows, ToolbarIsMadeAgainWhenItHasGone) {
  TestApp app;
  // The destroy request is carried out by the pump, so the next call really finds no toolbar and
  // has to create one.
  ASSERT_TRUE(app.shell().window("toolbar")->destroy());
  app.shell().pump();
  ASSERT_TRUE(show_toolbar_window(app.shell()));
  app.shell().pump();
  auto toolbar = app.shell().window("toolbar");
  ASSERT_TRUE(toolbar);
  EXPECT_TRUE(toolbar->state().visible);
}

// Both windows need a monitor to be placed on. With neither a monitor nor a primary one, each call
// reports the same text.
TEST(Windows, NoMonitorAtAllIsWindowNotFound) {
  TestApp app;
  app.shell().set_monitors({}, std::nullopt);
  EXPECT_EQ(show_toolbar_window(app.shell()).error(), kWindowNotFound);
  EXPECT_EQ(show_action_panel(app.shell(), "ask").error(), kWindowNotFound);
}

TEST(Windows, ToolbarFallsBackToThePrimaryMonitor) {
  TestApp app;
  app.shell().set_monitors(
      {Monitor{{0, 0}, {1920, 1080}, 1.0}, Monitor{{1920, 0}, {1280, 1024}, 1.0}}, 1);
  // This point lies on neither monitor, so the second one is used, which index 1 marks as primary.
  // The wanted corner of -490 is then raised to that monitor's own corner, 1920 across and 0 down.
  app.shell().set_cursor(-500, -500);
  ASSERT_TRUE(show_toolbar_window(app.shell()));
  app.shell().pump();
  // round(-500) + 10 is left of the primary monitor, so the corner is clamped to it.
  EXPECT_EQ(app.shell().window("toolbar")->state().outer_position,
            (platform::PhysicalPosition{1920, 0}));
}

TEST(Windows, ActionPanelIsHiddenUntilItsPageHasLoaded) {
  TestApp app;
  // The toolbar anchors the panel even while hidden.
  ASSERT_TRUE(app.shell().window("toolbar")->set_outer_position({1672, 1016}));
  app.shell().clear_window_log();

  ASSERT_TRUE(show_action_panel(app.shell(), "ocr"));
  app.shell().pump();
  auto panel = app.shell().window("action");
  ASSERT_TRUE(panel);
  // The mode travels to the page in the address, so a panel for another mode needs a page of its
  // own.
  EXPECT_EQ(panel->spec().url, "index.html?mode=ocr");
  EXPECT_EQ(panel->spec().title, "Kivo Rulo");
  EXPECT_FALSE(panel->spec().visible);
  EXPECT_TRUE(panel->spec().transparent);
  EXPECT_TRUE(panel->spec().always_on_top);
  EXPECT_TRUE(panel->spec().skip_taskbar);
  EXPECT_FALSE(panel->spec().shadow);
  // The width is fixed at 360; the height may vary from 180 to 720.
  EXPECT_EQ(panel->spec().min_inner_size, (platform::LogicalSize{360, 180}));
  EXPECT_EQ(panel->spec().max_inner_size, (platform::LogicalSize{360, 720}));
  EXPECT_FALSE(panel->state().visible);
  // From the toolbar's corner at (1672, 1016), a panel 360 x 220 in size would end at (2032,
  // 1236). It is pulled back to (1548, 848), so that it ends at (1908, 1068). There is no show or
  // focus in the list yet.
  EXPECT_THAT(ops(app.shell(), "action"),
              ElementsAre("action create \"index.html?mode=ocr\"", "action set_decorations off",
                          "action set_inner_size(logical) 360 x 220 logical",
                          "action set_outer_position (1548, 848)"));

  // A started load changes nothing; a finished one shows the panel and hands over.
  app.shell().clear_window_log();
  ASSERT_TRUE(app.shell().start_page_load("action"));
  app.shell().pump();
  EXPECT_THAT(ops(app.shell()), IsEmpty());
  ASSERT_TRUE(app.shell().finish_page_load("action"));
  app.shell().pump();
  // Size and position are set again before the panel is shown. The toolbar is merely hidden and
  // can be used again, while the settings window is destroyed.
  EXPECT_THAT(
      ops(app.shell()),
      ElementsAre("action set_decorations off", "action set_inner_size(logical) 360 x 220 logical",
                  "action set_outer_position (1548, 848)", "action show", "action set_focus",
                  "toolbar hide", "settings destroy"));

  // A reload puts a moved panel back where it was created.
  ASSERT_TRUE(panel->set_outer_position({5, 5}));
  ASSERT_TRUE(app.shell().finish_page_load("action"));
  app.shell().pump();
  EXPECT_EQ(panel->state().outer_position, (platform::PhysicalPosition{1548, 848}));
}

// The anchor is the toolbar if there is one, otherwise the settings window, otherwise (80, 80). In
// the last case both windows exist and the toolbar's position cannot be read: the result is the
// default, not the settings window's (300, 200).
TEST(Windows, ActionPanelAnchorsAtSettingsOrTheDefault) {
  struct Case {
    const char* name;
    bool toolbar;
    bool settings;
    bool query_fails;
    platform::PhysicalPosition expected;
  };
  const Case cases[] = {
      {"settings window when no toolbar", false, true, false, {300, 200}},
      {"default with neither", false, false, false, {80, 80}},
      {"a failed query gives the default", true, true, true, {80, 80}},
  };
  for (const Case& c : cases) {
    TestApp app;
    ASSERT_TRUE(app.shell().window("settings")->set_outer_position({300, 200}));
    if (!c.toolbar) {
      ASSERT_TRUE(app.shell().window("toolbar")->destroy());
    }
    if (!c.settings) {
      ASSERT_TRUE(app.shell().window("settings")->destroy());
    }
    if (c.query_fails)
      app.shell().inject_window_failure("toolbar", WindowOp::kOuterPosition, "gone", 1);
    // Carries out the destroy requests above; until then the windows would still be found as
    // anchors.
    app.shell().pump();
    ASSERT_TRUE(show_action_panel(app.shell(), "ask")) << c.name;
    app.shell().pump();
    EXPECT_EQ(app.shell().window("action")->state().outer_position, c.expected) << c.name;
  }
}

TEST(Windows, SecondActionPanelReplacesTheFirst) {
  TestApp app;
  ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
  // The handle is kept so that the first panel's state can still be read after its window is gone.
  auto first = app.shell().window("action");
  ASSERT_TRUE(show_action_panel(app.shell(), "ocr"));
  app.shell().pump();
  EXPECT_TRUE(first->state().destroyed);
  auto second = app.shell().window("action");
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  // Replacing a panel does not show the new one; that still waits for its own page to load.
  EXPECT_FALSE(second->state().visible);
}

// The call takes physical pixels, but the window is described in logical ones: 2880 / 1.5 = 1920,
// 1620 / 1.5 = 1080 and -2880 / 1.5 = -1920. The resulting state must be the original physical
// rectangle again, including the negative origin of a monitor on the left.
TEST(Windows, OverlayCoversTheMonitorInPhysicalPixels) {
  TestApp app;
  ASSERT_TRUE(show_overlay_window(app.shell(), -2880, 0, 2880, 1620, 1.5));
  app.shell().pump();
  auto overlay = app.shell().window("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->spec().inner_size, (platform::LogicalSize{1920, 1080}));
  EXPECT_EQ(overlay->spec().position, (platform::LogicalPosition{-1920, 0}));
  EXPECT_EQ(overlay->spec().title, "Kivo Rulo Capture");
  EXPECT_FALSE(overlay->spec().visible);
  EXPECT_FALSE(overlay->spec().transparent);
  EXPECT_TRUE(overlay->spec().focused);
  EXPECT_TRUE(overlay->spec().shadow);
  EXPECT_EQ(overlay->state().outer_position, (platform::PhysicalPosition{-2880, 0}));
  EXPECT_EQ(overlay->state().inner_size, (platform::PhysicalSize{2880, 1620}));
}

TEST(Windows, HeightCommandsClampAndMoveThePanelOnlyWhenNeeded) {
  TestApp app;
  ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
  app.shell().pump();
  // From here a panel 220 high ends at 1068, the lowest bottom edge it may have, so growing it
  // forces a move.
  ASSERT_TRUE(app.shell().window("action")->set_outer_position({1548, 848}));
  app.shell().clear_window_log();

  EXPECT_EQ(app.answer("action", "resize_action_panel", {{"height", 400}}), resolved());
  // With 400 the bottom would be at 848 + 400 = 1248, so the panel moves up to 1068 - 400 = 668.
  EXPECT_THAT(ops(app.shell(), "action"),
              ElementsAre("action set_inner_size(logical) 360 x 400 logical",
                          "action set_outer_position (1548, 668)"));
  app.shell().clear_window_log();
  EXPECT_EQ(app.answer("action", "resize_action_panel", {{"height", 300.5}}), resolved());
  // At 668 + 300.5 = 968.5 the panel still fits, so it is resized without a move and does not
  // return to its earlier place. The fraction of the height is kept.
  EXPECT_THAT(ops(app.shell(), "action"),
              ElementsAre("action set_inner_size(logical) 360 x 300.5 logical"));

  app.shell().clear_window_log();
  EXPECT_EQ(app.answer("settings", "resize_settings_window", {{"height", 200}}), resolved());
  EXPECT_EQ(app.answer("settings", "resize_settings_window", {{"height", 400}}), resolved());
  // 200 is raised to the minimum of 220 and 400 lowered to the maximum of 320, and neither call
  // moves the window.
  EXPECT_THAT(ops(app.shell(), "settings"),
              ElementsAre("settings set_inner_size(logical) 360 x 220 logical",
                          "settings set_inner_size(logical) 360 x 320 logical"));
}

// A page may report its height while its window is closing, so a missing window counts as success
// and not as an error. The panel was never opened here, and the settings window is destroyed
// first.
TEST(Windows, HeightCommandsWithoutTheirWindowDoNothing) {
  TestApp app;
  ASSERT_TRUE(app.shell().window("settings")->destroy());
  app.shell().pump();
  app.shell().clear_window_log();
  EXPECT_EQ(app.answer("action", "resize_action_panel", {{"height", 400}}), resolved());
  EXPECT_EQ(app.answer("settings", "resize_settings_window", {{"height", 246}}), resolved());
  EXPECT_THAT(ops(app.shell()), IsEmpty());
}

TEST(Windows, ExistingSettingsWindowIsOnlyShownAndFocused) {
  TestApp app;
  ASSERT_TRUE(app.shell().window("settings")->set_outer_position({700, 10}));
  app.shell().clear_window_log();
  ASSERT_TRUE(show_settings_window(app.shell()));
  // There is no create, size or position entry, so the window stays where the user moved it.
  EXPECT_THAT(ops(app.shell()), ElementsAre("settings show", "settings set_focus"));

  app.shell().inject_window_failure("settings", WindowOp::kShow, "cannot show", 1);
  app.shell().clear_window_log();
  EXPECT_EQ(show_settings_window(app.shell()).error(), "cannot show");
  // The failed operation is logged too, and the missing focus entry shows that the sequence ended
  // there.
  EXPECT_THAT(ops(app.shell()), ElementsAre("settings show [failed]"));
}

TEST(Windows, ShowCurrentWindowStopsAtTheFirstFailure) {
  TestApp app;
  app.start_capture();
  app.shell().clear_window_log();
  // The command takes no label; it acts on the window whose page made the call.
  EXPECT_EQ(app.answer("overlay", "show_current_window"), resolved());
  EXPECT_THAT(ops(app.shell()),
              ElementsAre("overlay set_decorations off", "overlay show", "overlay set_focus"));
  app.shell().inject_window_failure("overlay", WindowOp::kShow, "no", 1);
  app.shell().clear_window_log();
  EXPECT_EQ(app.answer("overlay", "show_current_window"), rejected("no"));
  // Decorations were already switched off and stay so: a failure ends the sequence without undoing
  // earlier steps.
  EXPECT_THAT(ops(app.shell()),
              ElementsAre("overlay set_decorations off", "overlay show [failed]"));
}

}  // namespace
}  // namespace kivo::shell
