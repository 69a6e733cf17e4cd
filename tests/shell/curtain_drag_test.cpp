#include "shell/curtain_drag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "image/png_codec.hpp"
#include "shell/app_state.hpp"
#include "shell/capture_flow.hpp"
#include "shell/hold_watchdog.hpp"
#include "shell/messages.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using platform::CurtainSelection;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::sim::SimInputHold;
using platform::sim::SimScreenCapture;
using platform::sim::SimShell;
using testing::Json;
using testing::resolved;
using testing::SimAnswer;
using testing::SimCallPtr;
using testing::TestApp;

// The capture is of the second monitor: 240 × 180 at (320, 0), scale 1.5,
// so its page is 160 × 120 CSS pixels and a CSS pixel is 1.5 physical ones.
constexpr double kLeft = 320;
constexpr double kScale = 1.5;

void two_monitors(SimShell& shell) {
  shell.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}, Monitor{{320, 0}, {240, 180}, kScale}}, 0);
  shell.set_cursor(400, 50);
}

// A point of the overlay page (CSS pixels) on the screen.
struct At {
  double x;
  double y;
};
At screen(double css_x, double css_y) { return {kLeft + css_x * kScale, css_y * kScale}; }

// The user's hand on the curtain: the pointer moves there too.
struct Hand {
  TestApp& app;
  SimInputHold& hold() { return app.shell().input_hold(); }
  bool press(At at, std::uint32_t button = 1) {
    app.shell().set_cursor(at.x, at.y);
    return hold().press(button, at.x, at.y);
  }
  bool move(At at) {
    app.shell().set_cursor(at.x, at.y);
    return hold().move(at.x, at.y);
  }
  bool release(At at, std::uint32_t button = 1) {
    app.shell().set_cursor(at.x, at.y);
    return hold().release_button(button, at.x, at.y);
  }
  // Press at `from`, a few moves, and (unless told otherwise) the release at `to`.
  void drag(At from, At to, bool release_too = true) {
    EXPECT_TRUE(press(from));
    for (double f : {0.25, 0.5, 0.75, 1.0}) {
      EXPECT_TRUE(move({from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f}));
    }
    if (release_too) {
      EXPECT_TRUE(release(to));
    }
  }
};

struct Outcome {
  std::optional<SelectionSize> size;
  std::vector<std::uint8_t> file;  // the selection file's pixels
  std::optional<PhysicalPosition> toolbar;
  bool overlay_ever_shown = false;
  bool held = false;
};

Outcome outcome(TestApp& app) {
  Outcome out;
  {
    auto slot = app.state().capture_slot.lock();
    if (slot && **slot) {
      CaptureSession& session = ***slot;
      out.size = session.selection_size;
      if (session.selection_path && join_capture_encoder(session)) {
        if (auto png = image::read_png_file(*session.selection_path)) out.file = png->pixels;
      }
    }
  }
  if (auto toolbar = app.shell().window(kToolbarLabel); toolbar && toolbar->state().visible) {
    out.toolbar = toolbar->state().outer_position;
  }
  for (const auto& entry : app.shell().window_log(kOverlayLabel)) {
    out.overlay_ever_shown = out.overlay_ever_shown || entry.op == platform::sim::WindowOp::kShow;
  }
  out.held = app.shell().input_hold().held();
  return out;
}

Json page_request(double x, double y, double w, double h) {
  return {{"request",
           {{"x", x},
            {"y", y},
            {"width", w},
            {"height", h},
            {"viewportWidth", 160},
            {"viewportHeight", 120}}}};
}

std::size_t capture_files(TestApp& app) {
  const fs::path folder = captures_folder(*app.shell().app_cache_dir());
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// The start_capture command's capture runs on a worker; the test holds it
// before the screen is copied, with the input already held.
SimCallPtr start_held_capture(TestApp& app) {
  app.shell().screen_capture().hold_captures();
  auto call = app.shell().invoke(std::string(kSettingsLabel), "start_capture");
  EXPECT_TRUE(app.shell().pump_until([&] {
    return app.shell().input_hold().held() &&
           app.shell().screen_capture().wait_for_held_capture(std::chrono::milliseconds(0));
  }));
  return call;
}

// The drag from page (20, 10) to page (100, 70): physical (350, 15) to (470, 105).
const At kFrom = screen(20, 10);
const At kTo = screen(100, 70);

// The page's road, for comparison: the same rectangle from its own drag.
Outcome by_the_page() {
  TestApp page(two_monitors);
  page.start_capture();
  page.shell().set_cursor(kTo.x, kTo.y);
  EXPECT_EQ(page.answer("overlay", "submit_selection", page_request(20, 10, 80, 60)), resolved());
  return outcome(page);
}

TEST(CurtainDrag, AReleaseOnTheCurtainIsSubmittedAsThePageWouldSubmitIt) {
  const Outcome by_page = by_the_page();
  ASSERT_EQ(by_page.size, (SelectionSize{120, 90}));  // exactly B − A on the screen
  ASSERT_TRUE(by_page.toolbar);

  for (const bool stored_first : {true, false}) {
    SCOPED_TRACE(stored_first ? "the session was stored before the release"
                              : "the release came before the session");
    TestApp app(two_monitors);
    Hand hand{app};
    SimCallPtr started;
    if (stored_first) {
      app.start_capture();
    } else {
      started = start_held_capture(app);
    }
    hand.drag(kFrom, kTo);
    if (!stored_first) {
      // Nothing is lost while the session is not there: it goes once it is.
      EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
      app.shell().screen_capture().release_captures();
      ASSERT_TRUE(app.shell().wait_answer(started));
      EXPECT_EQ(started->answer(), std::optional<SimAnswer>(resolved()));
      app.shell().pump();
    }
    const Outcome by_curtain = outcome(app);
    EXPECT_EQ(by_curtain.size, by_page.size);
    EXPECT_EQ(by_curtain.file, by_page.file);
    EXPECT_EQ(by_curtain.toolbar, by_page.toolbar);
    // The page never had to show, and the input is the desktop's again.
    EXPECT_FALSE(by_curtain.overlay_ever_shown);
    EXPECT_FALSE(app.shell().window(kOverlayLabel));
    if (!stored_first) {
      // Released before the picture came, the selection needs no page at all:
      // none is made to hold the toolbar up.
      for (const auto& entry : app.shell().window_log(kOverlayLabel)) {
        EXPECT_NE(entry.op, platform::sim::WindowOp::kCreate);
      }
    }
    EXPECT_FALSE(by_curtain.held);
    // A page that comes late finds no drag to take.
    EXPECT_EQ(app.answer("overlay", "take_curtain_drag").value, Json(nullptr));
  }
}

TEST(CurtainDrag, TheShortcutReadsTheScreenOnAWorkerWhileTheDragIsFollowed) {
  const Outcome by_page = by_the_page();

  TestApp app(two_monitors);
  Hand hand{app};
  app.shell().screen_capture().hold_captures();
  // The shortcut's handler returns with the screen still being read: the
  // main loop follows the drag meanwhile.
  ASSERT_TRUE(app.shell().shortcuts().press("Ctrl+Shift+1"));
  ASSERT_TRUE(app.shell().pump_until([&] {
    return app.shell().input_hold().held() &&
           app.shell().screen_capture().wait_for_held_capture(std::chrono::milliseconds(0));
  }));
  hand.drag(kFrom, kTo);
  EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
  app.shell().screen_capture().release_captures();
  app.wait_for_tasks();
  const Outcome by_curtain = outcome(app);
  EXPECT_EQ(by_curtain.size, by_page.size);
  EXPECT_EQ(by_curtain.file, by_page.file);
  EXPECT_EQ(by_curtain.toolbar, by_page.toolbar);
  EXPECT_FALSE(by_curtain.held);
}

TEST(CurtainDrag, TheCurtainShowsTheSelectionAsThePageDrawsIt) {
  TestApp app(two_monitors);
  app.start_capture();
  Hand hand{app};
  SimScreenCapture& capture = app.shell().screen_capture();
  EXPECT_EQ(capture.curtain_selection(), std::nullopt);
  hand.press(screen(20, 10));
  hand.move(screen(30.5, 20.25));
  // Physical pixels of the monitor; the label in CSS pixels, halves upward.
  EXPECT_EQ(capture.curtain_selection(), (CurtainSelection{30, 15, 16, 15, kScale, "11 × 10"}));
  hand.move(screen(5, 2));  // back past the press point: the box flips
  EXPECT_EQ(capture.curtain_selection(), (CurtainSelection{8, 3, 22, 12, kScale, "15 × 8"}));
  hand.release(screen(15, 6));  // 5 × 4: a click
  EXPECT_EQ(capture.curtain_selection(), std::nullopt);
}

TEST(CurtainDrag, ASideUnderEightPixelsReturnsToReadyAndTheWheelChangesNothing) {
  TestApp app(two_monitors);
  app.start_capture();
  Hand hand{app};
  // 7.5 × 60 CSS pixels: nothing is sent, the curtain is ready again.
  hand.drag(screen(20, 10), screen(27.5, 70));
  EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
  EXPECT_EQ(app.shell().screen_capture().curtain_selection(), std::nullopt);
  EXPECT_TRUE(app.shell().input_hold().held());
  // The wheel neither starts a drag nor ends one.
  hand.press(screen(40, 40), 4);
  hand.release(screen(40, 40), 4);
  EXPECT_EQ(app.shell().screen_capture().curtain_selection(), std::nullopt);
  hand.press(screen(20, 10));
  hand.move(screen(24, 14));
  for (std::uint32_t wheel : {4u, 5u, 6u, 7u}) {
    hand.press(screen(28, 18), wheel);
    hand.release(screen(28, 18), wheel);
  }
  EXPECT_TRUE(app.shell().screen_capture().curtain_selection());
  EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
  // Exactly 8 × 8 is enough.
  hand.release(screen(28, 18));
  EXPECT_EQ(outcome(app).size, (SelectionSize{12, 12}));
  EXPECT_TRUE(app.shell().window(kToolbarLabel)->state().visible);
}

TEST(CurtainDrag, EscAndTheSecondaryButtonCancelTheCaptureOnTheCurtain) {
  struct Case {
    const char* name;
    bool dragging;
    bool escape;
  };
  for (const Case& c : {Case{"Esc, ready", false, true}, Case{"Esc, dragging", true, true},
                        Case{"secondary press, ready", false, false},
                        Case{"secondary press, dragging", true, false}}) {
    SCOPED_TRACE(c.name);
    TestApp app(two_monitors);
    app.start_capture();
    Hand hand{app};
    {
      // The capture file is there once its writer is done.
      auto slot = app.state().capture_slot.lock();
      ASSERT_TRUE(join_capture_writer(***slot));
    }
    ASSERT_EQ(capture_files(app), 1u);
    if (c.dragging) hand.drag(kFrom, kTo, false);
    if (c.escape) {
      EXPECT_TRUE(hand.hold().escape());
    } else {
      EXPECT_TRUE(hand.press(kTo, 3));
    }
    app.shell().pump();
    EXPECT_FALSE(app.shell().window(kOverlayLabel));
    EXPECT_FALSE(app.shell().screen_capture().curtain());
    EXPECT_EQ(capture_files(app), 0u);
    EXPECT_FALSE(outcome(app).size);
    EXPECT_FALSE(app.shell().input_hold().held());
    EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
  }
}

TEST(CurtainDrag, ThePageTakesOverADragInProgress) {
  TestApp app(two_monitors);
  app.start_capture();
  Hand hand{app};
  hand.drag(kFrom, screen(60, 40), false);
  // Only the overlay's page takes it.
  EXPECT_EQ(app.answer("toolbar", "take_curtain_drag").value, Json(nullptr));
  // The page's picture is ready: it takes the drag, then asks to be shown.
  EXPECT_EQ(
      app.answer("overlay", "take_curtain_drag").value,
      (Json{{"anchor", {{"x", 20.0}, {"y", 10.0}}}, {"current", {{"x", 60.0}, {"y", 40.0}}}}));
  // Until the window is on the screen, moves still come here.
  EXPECT_TRUE(hand.move(screen(70, 50)));
  EXPECT_EQ(app.answer("overlay", "show_current_window"), resolved());
  EXPECT_TRUE(app.shell().window(kOverlayLabel)->state().visible);
  // From now on the window gets the input: the rest of the drag is the page's.
  EXPECT_EQ(app.shell().input_hold().owner(), kOverlayLabel);
  EXPECT_FALSE(hand.move(screen(90, 60)));
  EXPECT_FALSE(hand.release(kTo));
  app.shell().set_cursor(kTo.x, kTo.y);
  ASSERT_EQ(app.answer("overlay", "submit_selection", page_request(20, 10, 80, 60)), resolved());
  app.shell().pump();
  const Outcome done = outcome(app);
  EXPECT_EQ(done.size, (SelectionSize{120, 90}));
  EXPECT_TRUE(done.toolbar);
  // The toolbar has the screen: the input is the desktop's again.
  EXPECT_FALSE(done.held);
}

TEST(CurtainDrag, AReleaseBeforeTheTakenOverWindowIsOnTheScreenIsStillHonoured) {
  for (const bool large : {true, false}) {
    SCOPED_TRACE(large ? "a selection" : "a click");
    TestApp app(two_monitors);
    app.start_capture();
    Hand hand{app};
    hand.drag(kFrom, screen(60, 40), false);
    ASSERT_TRUE(app.answer("overlay", "take_curtain_drag").value.is_object());
    app.shell().clear_emitted();
    // The release reaches this side: the page's window is not shown yet.
    EXPECT_TRUE(hand.release(large ? kTo : screen(24, 12)));
    if (large) {
      EXPECT_EQ(outcome(app).size, (SelectionSize{120, 90}));
      EXPECT_FALSE(app.shell().window(kOverlayLabel));
      continue;
    }
    // The page is told its rectangle has gone, and shows with the input.
    EXPECT_THAT(app.shell().emitted(), ::testing::Contains(platform::sim::EmittedEvent{
                                           std::string(kCurtainDragClearedEvent), nullptr}));
    EXPECT_EQ(app.answer("overlay", "show_current_window"), resolved());
    EXPECT_EQ(app.shell().input_hold().owner(), kOverlayLabel);
  }
}

TEST(CurtainDrag, APressBeforeTheTakenOverWindowIsOnTheScreenIsThisSidesDrag) {
  for (const bool large : {true, false}) {
    SCOPED_TRACE(large ? "a selection" : "a click");
    TestApp app(two_monitors);
    app.start_capture();
    Hand hand{app};
    EXPECT_EQ(app.answer("overlay", "take_curtain_drag").value, Json(nullptr));
    // The press comes before the page has asked to be shown; its showing
    // waits for the drag to end.
    hand.drag(kFrom, screen(60, 40), false);
    EXPECT_EQ(app.answer("overlay", "show_current_window"), resolved());
    EXPECT_FALSE(app.shell().window(kOverlayLabel)->state().visible);
    EXPECT_TRUE(hand.move(screen(80, 50)));
    EXPECT_TRUE(hand.release(large ? kTo : screen(22, 11)));
    if (large) {
      EXPECT_EQ(outcome(app).size, (SelectionSize{120, 90}));
      EXPECT_FALSE(outcome(app).overlay_ever_shown);
      continue;
    }
    // A click: the page shows now and has the input.
    EXPECT_TRUE(app.shell().window(kOverlayLabel)->state().visible);
    EXPECT_EQ(app.shell().input_hold().owner(), kOverlayLabel);
  }
}

TEST(CurtainDrag, TheHoldEndsWithTheFlowAndWithAFailedCapture) {
  TestApp app(two_monitors);
  SimInputHold& hold = app.shell().input_hold();
  app.start_capture();
  EXPECT_TRUE(hold.held());
  EXPECT_EQ(app.answer("overlay", "cancel_capture"), resolved());
  EXPECT_FALSE(hold.held());

  // The capture cannot go on: the input is let go at once.
  app.shell().screen_capture().inject_failure(platform::sim::CaptureOp::kCapture, "no screen", 1);
  EXPECT_FALSE(start_capture_flow(app.shell()));
  app.shell().pump();
  EXPECT_FALSE(hold.held());

  // A hold the desktop refuses leaves the capture as it was without one.
  hold.inject_failure("held by another program", 1);
  app.start_capture();
  EXPECT_FALSE(hold.held());
  EXPECT_EQ(app.answer("overlay", "take_curtain_drag").value, Json(nullptr));
  EXPECT_EQ(app.answer("overlay", "show_current_window"), resolved());
  EXPECT_TRUE(app.shell().window(kOverlayLabel)->state().visible);
}

// Nothing of the capture is left: no window, no curtain, no hold, no session,
// no file.
void expect_flow_gone(TestApp& app) {
  EXPECT_FALSE(app.shell().window(kOverlayLabel));
  EXPECT_FALSE(app.shell().screen_capture().curtain());
  EXPECT_FALSE(app.shell().input_hold().held());
  {
    auto slot = app.state().capture_slot.lock();
    EXPECT_FALSE(slot && **slot);
  }
  EXPECT_EQ(capture_files(app), 0u);
  EXPECT_FALSE(app.shell().window(kToolbarLabel)->state().visible);
}

TEST(HoldWatchdog, TheWaysOutAndThePagesFactsEndTheFlowInEveryStateOfTheHandOver) {
  using std::chrono::milliseconds;
  struct Way {
    const char* name;
    std::function<bool(TestApp&)> act;
    bool before_the_overlay_only = false;  // the backend reports it for a window not shown
    bool waits_for_a_native_drag = false;  // see the test below
  };
  const Way ways[] = {
      {"Esc", [](TestApp& app) { return app.shell().input_hold().escape(); }},
      {"secondary press",
       [](TestApp& app) { return app.shell().input_hold().press(3, kTo.x, kTo.y); }},
      {"the pages' process has gone",
       [](TestApp& app) { return app.shell().input_hold().page_gone(); }},
      {"the pages' process has not answered for the bound",
       [](TestApp& app) { return app.shell().input_hold().page_silent(kPageAnswerBound); }, false,
       true},
      {"the curtain expired",
       [](TestApp& app) {
         app.shell().screen_capture().lower_curtain();
         return app.shell().input_hold().curtain_expired();
       },
       true},
  };
  enum class Stage { kCurtain, kDragging, kPageTookTheDrag, kOverlayShown, kOverlayShownDragging };
  const std::pair<Stage, const char*> stages[] = {
      {Stage::kCurtain, "on the curtain"},
      {Stage::kDragging, "dragging on the curtain"},
      {Stage::kPageTookTheDrag, "the page took the drag, its window not shown yet"},
      {Stage::kOverlayShown, "the hold follows the shown overlay"},
      {Stage::kOverlayShownDragging, "the hold follows the overlay, the page drags"},
  };
  for (const auto& [stage, stage_name] : stages) {
    const bool shown = stage == Stage::kOverlayShown || stage == Stage::kOverlayShownDragging;
    for (const Way& way : ways) {
      if (shown && way.before_the_overlay_only) continue;
      if (stage == Stage::kDragging && way.waits_for_a_native_drag) continue;
      SCOPED_TRACE(std::string(way.name) + ", " + stage_name);
      TestApp app(two_monitors);
      app.start_capture();
      Hand hand{app};
      if (stage == Stage::kDragging || stage == Stage::kPageTookTheDrag ||
          stage == Stage::kOverlayShownDragging) {
        hand.drag(kFrom, screen(60, 40), false);
      }
      if (stage == Stage::kPageTookTheDrag || stage == Stage::kOverlayShown ||
          stage == Stage::kOverlayShownDragging) {
        (void)app.answer("overlay", "take_curtain_drag");
      }
      if (shown) {
        ASSERT_EQ(app.answer("overlay", "show_current_window"), resolved());
        // The page has the input; whatever it does now, the way out is native.
        ASSERT_EQ(app.shell().input_hold().owner(), kOverlayLabel);
      }
      EXPECT_TRUE(way.act(app));
      app.shell().pump();
      expect_flow_gone(app);
      // Ending twice (the page's own cancel coming late) changes nothing.
      EXPECT_EQ(app.answer("overlay", "cancel_capture"), resolved());
      expect_flow_gone(app);
    }
  }
}

TEST(HoldWatchdog, ThePagesSilenceCountsPastTheBoundAndNotUnderTheUsersDragOnTheCurtain) {
  using std::chrono::milliseconds;
  TestApp app(two_monitors);
  app.start_capture();
  Hand hand{app};
  SimInputHold& hold = app.shell().input_hold();
  // A page slower than usual, within the bound: nothing changes.
  for (const auto silent :
       {milliseconds(100), kPageAnswerBound / 2, kPageAnswerBound - milliseconds(1)}) {
    EXPECT_TRUE(hold.page_silent(silent));
  }
  EXPECT_TRUE(hold.held());
  // While this side carries a drag with the button down, the user is not
  // left without a way: the drag goes on.
  hand.drag(kFrom, screen(60, 40), false);
  EXPECT_TRUE(hold.page_silent(kPageAnswerBound * 3));
  EXPECT_TRUE(hold.held());
  EXPECT_TRUE(app.shell().screen_capture().curtain_selection());
  // A click ends the drag; the silence that goes on ends the flow.
  EXPECT_TRUE(hand.move(screen(22, 12)));
  EXPECT_TRUE(hand.release(screen(22, 12)));
  EXPECT_TRUE(hold.held());
  EXPECT_TRUE(hold.page_silent(kPageAnswerBound * 3 + milliseconds(100)));
  app.shell().pump();
  expect_flow_gone(app);
}

TEST(HoldWatchdog, EscRightAfterTheKeyLeavesNothingToComeBack) {
  // The key's worker is held before it reads the screen; the user changes
  // their mind at once.
  struct Case {
    const char* name;
    std::function<void(TestApp&)> end;
  };
  const Case cases[] = {
      {"Esc", [](TestApp& app) { EXPECT_TRUE(app.shell().input_hold().escape()); }},
      {"secondary press",
       [](TestApp& app) { EXPECT_TRUE(app.shell().input_hold().press(3, 1, 1)); }},
      {"the page's cancel",
       [](TestApp& app) { EXPECT_EQ(app.answer("settings", "cancel_capture"), resolved()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app(two_monitors);
    app.shell().screen_capture().hold_captures();
    ASSERT_TRUE(app.shell().shortcuts().press("Ctrl+Shift+1"));
    ASSERT_TRUE(app.shell().pump_until([&] {
      return app.shell().input_hold().held() &&
             app.shell().screen_capture().wait_for_held_capture(std::chrono::milliseconds(0));
    }));
    c.end(app);
    app.shell().pump();
    EXPECT_FALSE(app.shell().input_hold().held());
    app.shell().screen_capture().release_captures();
    app.wait_for_tasks();
    expect_flow_gone(app);
    // The overlay was never made, so no page could show it.
    for (const auto& entry : app.shell().window_log()) {
      EXPECT_NE(entry.label, kOverlayLabel) << entry;
    }
  }
}

}  // namespace
}  // namespace kivo::shell
