/*
 * Drives the submit_selection command as the overlay page would, on a simulated shell, and checks
 * both the answer and what is left in the capture session. A request passes the argument reader
 * and the viewport check, then the pixels held by the session are cut to the mapped rectangle, a
 * PNG writer is started and the toolbar replaces the overlay. The step at which a request fails
 * decides whether the session still has its pixels, so the tests look at snapshots of the session
 * as well as at the answers.
 */
#include "commands/selection_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/png_codec.hpp"
#include "shell/capture_session.hpp"
#include "shell/messages.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using platform::sim::SimScreenCapture;
using platform::sim::SimShell;
using testing::Json;
using testing::rejected;
using testing::resolved;
using testing::TestApp;

// At 320 x 200 a page viewport of 160 x 100 gives a scale of exactly 2 on both axes, which the
// expected sizes below rely on. The cursor has to lie on this monitor because the capture takes
// the monitor under it.
void small_monitor(SimShell& shell) {
  shell.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  shell.set_cursor(100, 100);
}

// The outer "request" key is the command's argument name; the record itself is the object inside
// it.
Json request(double x, double y, double w, double h, double vw, double vh) {
  return {{"request",
           {{"x", x},
            {"y", y},
            {"width", w},
            {"height", h},
            {"viewportWidth", vw},
            {"viewportHeight", vh}}}};
}

// What the session holds, read under its lock.
struct Snapshot {
  bool exists = false;
  bool has_pixels = false;
  std::optional<fs::path> selection_path;
  std::optional<SelectionSize> selection_size;
  bool has_encoder = false;
};

// Copies the fields out so that the lock is released on return; a command called while it was held
// would need the same slot. An unusable lock and an empty slot both give a default Snapshot with
// exists false. The dereferences go through the lock result, the guard and the optional session in
// turn.
Snapshot snapshot(AppState& state) {
  auto slot = state.capture_slot.lock();
  if (!slot || !**slot) return {};
  const CaptureSession& s = ***slot;
  return {true, s.pixels != nullptr, s.selection_path, s.selection_size, s.encoder.has_value()};
}

TEST(SubmitSelection, CutsTheRectangleWritesItAndShowsTheToolbar) {
  TestApp app(small_monitor);
  app.start_capture();
  app.shell().clear_emitted();
  // Page of 160 × 100 over a 320 × 200 capture: scale 2.
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(10.25, 20.75, 50.5, 30.25, 160, 100)),
            resolved());

  const Snapshot after = snapshot(app.state());
  ASSERT_TRUE(after.exists);
  // A successful cut uses up the session's pixels; from here on the session holds the writer and
  // the path of its file instead.
  EXPECT_FALSE(after.has_pixels);
  EXPECT_TRUE(after.has_encoder);
  ASSERT_TRUE(after.selection_path);
  // Left and top are floored and the extents rounded: 10.25 * 2 = 20.5 gives 20, 20.75 * 2 = 41.5
  // gives 41, 50.5 * 2 = 101, and 30.25 * 2 = 60.5 gives 61.
  EXPECT_EQ(after.selection_size, (SelectionSize{101, 61}));
  EXPECT_THAT(after.selection_path->filename().string(), ::testing::StartsWith("selection-"));

  // The file is complete once the writer is joined, and holds exactly the cut-out.
  {
    // The writer belongs to the session, so it is joined under the slot's lock, which the block
    // then releases.
    auto slot = app.state().capture_slot.lock();
    ASSERT_TRUE(join_capture_encoder(***slot));
    EXPECT_EQ(after.selection_path->parent_path(), (**slot)->capture_path.parent_path());
  }
  auto file = image::read_png_file(*after.selection_path);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->width, 101u);
  ASSERT_EQ(file->height, 61u);
  // The first, the last and one inner pixel are compared with the capture's pattern shifted by
  // (20, 41), so a wrong origin or a wrong row length would show.
  for (auto [x, y] : {std::pair{0u, 0u}, {100u, 60u}, {37u, 12u}}) {
    const auto px = SimScreenCapture::pattern_pixel(20 + x, 41 + y, 0);
    // Rows are 101 pixels of 4 bytes with no padding: pixel (37, 12) starts at (12 * 101 + 37) * 4
    // = 4996.
    const std::size_t at = (std::size_t{y} * 101 + x) * 4;
    EXPECT_EQ(std::vector<std::uint8_t>(file->pixels.begin() + at, file->pixels.begin() + at + 4),
              std::vector<std::uint8_t>(px.begin(), px.end()));
  }

  EXPECT_TRUE(app.shell().window("toolbar")->state().visible);
  EXPECT_FALSE(app.shell().window("overlay"));
  // The log was cleared after the capture started, so this one event comes from the submission.
  ASSERT_EQ(app.shell().emitted().size(), 1u);
}

// The array gives the fields by position: x, y, width, height, viewport width, viewport height.
// With scale 2 the extents 100 x 50 become 200 x 100, and the unknown argument "other" does no
// harm.
TEST(SubmitSelection, ArrayFormActsLikeTheObjectForm) {
  TestApp app(small_monitor);
  app.start_capture();
  EXPECT_EQ(app.answer("overlay", "submit_selection",
                       {{"request", Json::parse("[10, 20, 100, 50, 160, 100]")}, {"other", 1}}),
            resolved());
  EXPECT_EQ(snapshot(app.state()).selection_size, (SelectionSize{200, 100}));
}

// Covers an array one element short, an object without viewportHeight and a call without the
// request argument. The shared part of the message names argument and command; the pixels staying
// in place show that the session was not touched.
TEST(SubmitSelection, UnreadableRequestsAreRefusedBeforeTheCommandRuns) {
  TestApp app(small_monitor);
  app.start_capture();
  const Json five = {{"request", Json::parse("[10, 20, 100, 50, 160]")}};
  const Json no_height = {
      {"request", {{"x", 1}, {"y", 1}, {"width", 50}, {"height", 50}, {"viewportWidth", 160}}}};
  const Json missing = Json::object();
  for (const Json& args : {five, no_height, missing}) {
    const auto answer = app.answer("overlay", "submit_selection", args);
    EXPECT_FALSE(answer.ok) << args.dump();
    // get<std::string>() throws on a value that is not a string, so the type is asserted first.
    ASSERT_TRUE(answer.value.is_string());
    EXPECT_THAT(answer.value.get<std::string>(),
                ::testing::HasSubstr("`request` for command `submit_selection`"));
    EXPECT_TRUE(snapshot(app.state()).has_pixels) << args.dump();
  }
}

// The page's text {"request":{"x":1,...,"x":500}} arrives with the last value
// kept and the repeat reported beside it; a known key must not be taken twice.
TEST(SubmitSelection, ARepeatedKeyOfTheRequestIsADuplicateField) {
  TestApp app(small_monitor);
  app.start_capture();
  // A repeat is given as the path of the enclosing object and the key, here "/request" and "x".
  // The x of 500 lies far right of the 160 wide page, so a request that gets past the reader is
  // refused as too small and leaves the pixels for the next call.
  const auto submit = [&app](std::vector<platform::RepeatedKey> repeated) {
    auto call = app.shell().invoke("overlay", "submit_selection", request(500, 0, 50, 50, 160, 100),
                                   std::move(repeated));
    EXPECT_TRUE(app.shell().wait_answer(call));
    return call->answer().value_or(platform::sim::SimAnswer{false, "no answer"});
  };
  EXPECT_EQ(submit({{"/request", "x"}}),
            rejected("invalid args `request` for command `submit_selection`: "
                     "duplicate field `x`"));
  EXPECT_TRUE(snapshot(app.state()).has_pixels);
  // Members the record does not name are ignored, repeated or not.
  EXPECT_EQ(submit({{"/request", "note"}}), rejected(std::string(kSelectionTooSmall)));
}

TEST(SubmitSelection, FailuresLeaveTheSessionAsDescribed) {
  struct Case {
    const char* name;
    Json args;
    std::string_view text;
    bool pixels_after;
  };
  // With scale 2, an extent of 1.4 becomes 2.8 and rounds to 3, one short of the 4 pixels needed.
  // A left edge of 160 maps to 320, the capture's right edge, which leaves no room at all.
  const Case cases[] = {
      {"viewport 0", request(0, 0, 50, 50, 0, 100), kCaptureViewportInvalid, true},
      {"negative viewport", request(0, 0, 50, 50, 160, -1), kCaptureViewportInvalid, true},
      {"too narrow", request(0, 0, 1.4, 50, 160, 100), kSelectionTooSmall, true},
      {"too low", request(0, 0, 50, 1.4, 160, 100), kSelectionTooSmall, true},
      {"outside on the right", request(160, 0, 50, 50, 160, 100), kSelectionTooSmall, true},
      {"negative size", request(10, 10, -5, -5, 160, 100), kSelectionTooSmall, true},
  };
  for (const Case& c : cases) {
    // Each case gets its own program and capture, so no case depends on what an earlier one left
    // behind.
    TestApp app(small_monitor);
    app.start_capture();
    EXPECT_EQ(app.answer("overlay", "submit_selection", c.args), rejected(std::string(c.text)))
        << c.name;
    const Snapshot after = snapshot(app.state());
    EXPECT_EQ(after.has_pixels, c.pixels_after) << c.name;
    EXPECT_FALSE(after.selection_path) << c.name;
    EXPECT_TRUE(app.shell().window("overlay")) << c.name;
  }
}

// The first two calls fix the order of the checks: a bad viewport is reported even when there is
// no capture, and a good one gets as far as the missing capture. The lock is broken last because
// the earlier answers need it working.
TEST(SubmitSelection, WithoutCaptureOrWithABrokenLock) {
  TestApp app(small_monitor);
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 0, 100)),
            rejected(std::string(kCaptureViewportInvalid)));
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 160, 100)),
            rejected(std::string(kNoCurrentCapture)));
  app.state().capture_slot.break_for_test();
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 160, 100)),
            rejected(std::string(kCaptureLockBroken)));
}

TEST(SubmitSelection, OnlyTheFirstSelectionOfACaptureCounts) {
  TestApp app(small_monitor);
  app.start_capture();
  ASSERT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 160, 100)), resolved());
  const Snapshot first = snapshot(app.state());
  // The second request would be a valid 40 x 40 cut, so it is refused purely because the first one
  // used up the pixels. The path and size of the first selection must survive the refusal.
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(10, 10, 20, 20, 160, 100)),
            rejected(std::string(kCapturePixelsGone)));
  const Snapshot second = snapshot(app.state());
  EXPECT_EQ(second.selection_path, first.selection_path);
  EXPECT_EQ(second.selection_size, (SelectionSize{100, 100}));
}

TEST(SubmitSelection, AnIncompletePixelBufferIsPutBack) {
  TestApp app(small_monitor);
  app.start_capture();
  {
    // A 320 x 200 capture takes 256000 bytes at four bytes a pixel, so 100 bytes cannot hold it.
    // Width and height stay as they were, which makes the mismatch detectable.
    auto slot = app.state().capture_slot.lock();
    (**slot)->pixels = std::make_shared<const std::vector<std::uint8_t>>(100);
  }
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 160, 100)),
            rejected(std::string(kCapturePixelsIncomplete)));
  EXPECT_TRUE(snapshot(app.state()).has_pixels);
}

TEST(SubmitSelection, ACapturePathWithoutFolderUsesUpThePixels) {
  TestApp app(small_monitor);
  app.start_capture();
  {
    // A bare file name has an empty parent path, and the selection file is placed in the capture's
    // folder. Unlike an incomplete buffer, this failure comes after the pixels are taken, so a
    // second attempt finds none.
    auto slot = app.state().capture_slot.lock();
    (**slot)->capture_path = "capture.png";
  }
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 160, 100)),
            rejected(std::string(kCaptureCachePathInvalid)));
  EXPECT_FALSE(snapshot(app.state()).has_pixels);
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 160, 100)),
            rejected(std::string(kCapturePixelsGone)));
}

TEST(SubmitSelection, AToolbarThatCannotBeShownFailsButKeepsTheSelection) {
  TestApp app(small_monitor);
  app.start_capture();
  // From the task's thread only the queries can fail visibly: window
  // operations are queued to the main thread.
  app.shell().inject_failure(platform::sim::ShellOp::kCursorPosition, "cannot move", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.answer("overlay", "submit_selection", request(0, 0, 50, 50, 160, 100)),
            rejected("cannot move"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to show capture toolbar: cannot move\n");
  // The overlay is closed after the toolbar is up, so a failure on the way leaves it open.
  EXPECT_TRUE(app.shell().window("overlay"));

  // The selection was stored before the toolbar step, so the action panel can still use it; 50
  // page pixels at scale 2 give the 100 reported here.
  const auto payload = app.answer("action", "get_action_panel_payload", {{"mode", "ask"}});
  ASSERT_TRUE(payload.ok);
  EXPECT_EQ(payload.value["imageWidth"], 100);
  EXPECT_EQ(payload.value["imageHeight"], 100);
  EXPECT_THAT(payload.value["imagePath"].get<std::string>(), ::testing::HasSubstr("selection-"));
}

}  // namespace
}  // namespace kivo::shell
