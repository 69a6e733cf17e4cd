/*
 * Follows a capture flow from its start to its close. Starting picks the monitor under the cursor,
 * grabs it, writes the picture as a PNG file into the captures folder, stores the session in the
 * app's capture slot and then creates the hidden overlay window. Closing waits for file writers,
 * deletes the files, empties the slot, clears the windows and stops the AI work. Files are written
 * on other threads, so a test has to join the writer or wait for the tasks before it looks at the
 * folder. The slot's lock is shared with the app and is held in short blocks only.
 */
#include "shell/capture_flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>

#include "ai/request_registry.hpp"
#include "image/png_codec.hpp"
#include "shell/messages.hpp"
#include "shell/windows.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using platform::sim::CaptureOp;
using platform::sim::ShellOp;
using platform::sim::SimScreenCapture;
using platform::sim::SimShell;
using platform::sim::WindowOp;
using ::testing::ElementsAre;
using testing::ops;
using testing::rejected;
using testing::resolved;
using testing::SimAnswer;
using testing::TestApp;

// Two monitors side by side, the second one smaller and at scale 1.5.
void two_monitors(SimShell& shell) {
  // The last argument is the index of the primary monitor.
  shell.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}, Monitor{{320, 0}, {240, 180}, 1.5}}, 0);
}

// Returns copies, so the paths stay usable after the lock is released and even after the session
// is gone. A broken lock and an empty slot both give empty paths.
std::pair<fs::path, std::optional<fs::path>> session_paths(AppState& state) {
  auto slot = state.capture_slot.lock();
  if (!slot || !**slot) return {};
  return {(**slot)->capture_path, (**slot)->selection_path};
}

// The capture file's path once the file is written, as the overlay page gets it.
fs::path capture_path_of(AppState& state) {
  // EXPECT does not end the function, so the same condition is tested again before the slot is
  // dereferenced. The join comes before the path is handed out, because until then the file may be
  // incomplete.
  auto slot = state.capture_slot.lock();
  EXPECT_TRUE(slot && **slot);
  if (!slot || !**slot) return {};
  EXPECT_TRUE(join_capture_writer(***slot));
  return (**slot)->capture_path;
}

bool has_session(AppState& state) {
  auto slot = state.capture_slot.lock();
  return slot && slot->value().has_value();
}

TEST(CaptureFlow, CapturesOnlyTheMonitorUnderTheCursor) {
  TestApp app(two_monitors);
  // The second monitor covers x from 320 up to 560, so x 400 lies on it.
  app.shell().set_cursor(400, 50);
  app.start_capture();

  const fs::path path = capture_path_of(app.state());
  EXPECT_EQ(path.parent_path(), *app.shell().app_cache_dir() / "captures");
  EXPECT_TRUE(std::regex_match(
      path.filename().string(),
      std::regex(
          "capture-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
      << path;
  {
    auto slot = app.state().capture_slot.lock();
    ASSERT_TRUE(slot && **slot);
    const CaptureSession& session = ***slot;
    EXPECT_EQ(session.width, 240u);
    EXPECT_EQ(session.height, 180u);
    ASSERT_TRUE(session.pixels);
    // Four bytes per pixel and no padding between rows: 240 x 180 x 4 = 172800.
    EXPECT_EQ(session.pixels->size(), 240u * 180u * 4u);
    EXPECT_FALSE(session.selection_path);
    EXPECT_FALSE(session.selection_size);
    EXPECT_FALSE(session.encoder);
  }
  // The file holds the same pixels.
  auto file = image::read_png_file(path);
  ASSERT_TRUE(file) << file.error();
  // Coordinates count from the monitor's own corner, and the last argument is the monitor's index.
  // Pixel (17, 33) starts at byte (33 x 240 + 17) x 4 = 31748.
  const auto px = SimScreenCapture::pattern_pixel(17, 33, 1);
  const std::size_t at = (33 * 240 + 17) * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(file->pixels.begin() + at, file->pixels.begin() + at + 4),
            std::vector<std::uint8_t>(px.begin(), px.end()));

  auto overlay = app.shell().window("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->state().visible);
  // Position and size are physical, so the monitor's scale of 1.5 does not change them.
  EXPECT_EQ(overlay->state().outer_position, (platform::PhysicalPosition{320, 0}));
  EXPECT_EQ(overlay->state().inner_size, (platform::PhysicalSize{240, 180}));
  EXPECT_THAT(app.shell().screen_capture().captured(), ::testing::SizeIs(1));
}

TEST(CaptureFlow, RoundsTheCursorAndKeepsPictureAndOverlayOnOneMonitor) {
  // A fractional cursor position, the whole-pixel point the capture facility must be asked for,
  // and the corner of the monitor that must then hold the overlay. Halves round away from zero:
  // -0.5 becomes -1, which moves the point from the middle monitor to the left one, and 10.5
  // becomes 11.
  struct Case {
    platform::CursorPosition cursor;
    std::pair<std::int32_t, std::int32_t> asked;
    platform::PhysicalPosition overlay;
  };
  const Case cases[] = {
      // Half a pixel left of the second monitor: rounds onto it, and the
      // overlay follows the picture rather than the fractional point.
      {{319.5, 0.4}, {320, 0}, {320, 0}},
      {{-0.5, 10.5}, {-1, 11}, {-320, 0}},
      {{100.2, 199.4}, {100, 199}, {0, 0}},
  };
  for (const Case& c : cases) {
    TestApp app([](SimShell& shell) {
      shell.set_monitors({Monitor{{-320, 0}, {320, 200}, 1.0}, Monitor{{0, 0}, {320, 200}, 1.0},
                          Monitor{{320, 0}, {240, 180}, 1.0}},
                         1);
    });
    app.shell().set_cursor(c.cursor.x, c.cursor.y);
    app.start_capture();
    ASSERT_FALSE(app.shell().screen_capture().points_asked().empty());
    EXPECT_EQ(app.shell().screen_capture().points_asked().back(), c.asked);
    const platform::CaptureMonitor captured = app.shell().screen_capture().captured().back();
    // Picture and overlay are compared with the same corner, so they cannot end up on different
    // monitors unnoticed.
    EXPECT_EQ((platform::PhysicalPosition{captured.x, captured.y}), c.overlay);
    EXPECT_EQ(app.shell().window("overlay")->state().outer_position, c.overlay);
  }
}

TEST(CaptureFlow, FailuresGiveTheirTexts) {
  // One way for the start to fail. session_stored is true only for the overlay case: the overlay
  // is created after the session has been stored, and that failure does not take the session back.
  struct Case {
    const char* name;
    std::function<void(SimShell&)> script;
    std::string text;
    bool session_stored;
  };
  const Case cases[] = {
      {"cursor", [](SimShell& s) { s.inject_failure(ShellOp::kCursorPosition, "no cursor"); },
       "no cursor", false},
      {"monitor query",
       [](SimShell& s) { s.inject_failure(ShellOp::kMonitorFromPoint, "no query"); }, "no query",
       false},
      {"no monitor and no primary",
       [](SimShell& s) {
         s.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}}, std::nullopt);
         // Outside the only monitor, so the start has to fall back on the primary, and here there
         // is none.
         s.set_cursor(5000, 5000);
       },
       "没有找到可用显示器。", false},
      {"primary query fails",
       [](SimShell& s) {
         // The same fallback, but now asking for the primary fails. The expected text is the one
         // for a missing monitor; the query's own error is not passed on.
         s.set_cursor(5000, 5000);
         s.inject_failure(ShellOp::kPrimaryMonitor, "primary broke");
       },
       "没有找到可用显示器。", false},
      {"capture cannot locate",
       [](SimShell& s) {
         s.screen_capture().inject_failure(CaptureOp::kMonitorAt, "locate broke");
       },
       "无法定位截图显示器：locate broke", false},
      {"capture facility sees no monitor there",
       [](SimShell& s) { s.screen_capture().set_monitors({}); },
       std::string("无法定位截图显示器：") + platform::sim::kNoCaptureMonitor, false},
      {"grab fails",
       [](SimShell& s) { s.screen_capture().inject_failure(CaptureOp::kCapture, "grab broke"); },
       "无法捕获屏幕：grab broke", false},
      {"cache directory", [](SimShell& s) { s.inject_failure(ShellOp::kAppCacheDir, "no cache"); },
       "no cache", false},
      {"overlay cannot be created",
       [](SimShell& s) { s.inject_window_failure("overlay", WindowOp::kCreate, "no overlay"); },
       "no overlay", true},
  };
  for (const Case& c : cases) {
    TestApp app;
    app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
    c.script(app.shell());
    // Called directly on the test thread, so its result is the outcome of the whole start and no
    // task has to be awaited.
    auto started = start_capture_flow(app.shell());
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), c.text) << c.name;
    EXPECT_EQ(has_session(app.state()), c.session_stored) << c.name;
    EXPECT_FALSE(app.shell().screen_capture().curtain()) << c.name << ": the screen stays frozen";
  }
}

TEST(CaptureFlow, TheFrozenPictureCoversTheScreenUntilTheOverlayOrTheEndOfTheFlow) {
  // Each case is one way to lift the frozen picture from the screen; the loop gives each a flow of
  // its own.
  struct Case {
    const char* name;
    std::function<void(TestApp&)> end;
  };
  const Case cases[] = {
      {"the overlay shows", [](TestApp& app) { (void)app.shell().window("overlay")->show(); }},
      {"the flow closes", [](TestApp& app) { close_capture_flow(app.shell()); }},
      {"a selection brings the toolbar",
       [](TestApp& app) { ASSERT_EQ(app.select(10, 10, 100, 100), resolved()); }},
  };
  for (const Case& c : cases) {
    TestApp app;
    app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
    app.start_capture();
    // Tinted as the overlay page dims it, while the overlay is still hidden.
    EXPECT_EQ(app.shell().screen_capture().curtain(), (platform::Tint{0x09, 0x0d, 0x0b, 0x57}))
        << c.name;
    ASSERT_TRUE(app.shell().window("overlay")) << c.name;
    EXPECT_FALSE(app.shell().window("overlay")->state().visible) << c.name;
    c.end(app);
    EXPECT_FALSE(app.shell().screen_capture().curtain()) << c.name;
  }
}

TEST(CaptureFlow, BrokenCaptureLockKeepsTheFileButNoSession) {
  TestApp app;
  app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  // From here on taking the capture slot's lock fails, so a start can grab the picture but cannot
  // store its session.
  app.state().capture_slot.break_for_test();
  auto started = start_capture_flow(app.shell());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kCaptureLockBroken);
  const fs::path folder = *app.shell().app_cache_dir() / "captures";
  // Exactly one file: the picture was written, and without a stored session it stays in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_FALSE(app.shell().window("overlay"));

  // Closing still removes the windows and resets the AI work.
  auto ticket = ai::begin_ai_request(app.state(), "r");
  ASSERT_TRUE(ticket);
  close_capture_flow(app.shell());
  EXPECT_TRUE(ticket->token.stop_requested());
}

TEST(CaptureFlow, NewCaptureClosesTheOpenFlowFirst) {
  TestApp app;
  app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  app.start_capture();
  ASSERT_EQ(app.select(10, 10, 100, 100), resolved());
  // Copied now, since the next start removes the session that holds these paths.
  const auto [old_capture, old_selection] = session_paths(app.state());
  ASSERT_TRUE(old_selection);
  auto ticket = ai::begin_ai_request(app.state(), "question");
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(app.shell().window("toolbar")->state().visible);

  // Starts over without closing first. The checks below show that the start itself cancels the AI
  // request, deletes both files and hides the toolbar.
  app.start_capture();
  EXPECT_TRUE(ticket->token.stop_requested());
  EXPECT_FALSE(fs::exists(old_capture));
  EXPECT_FALSE(fs::exists(*old_selection));
  EXPECT_FALSE(app.shell().window("toolbar")->state().visible);
  const fs::path fresh = capture_path_of(app.state());
  EXPECT_NE(fresh, old_capture);
  EXPECT_TRUE(fs::exists(fresh));
}

TEST(CaptureFlow, AFlowClosedWhileItsFileIsWrittenLeavesNoFile) {
  TestApp app;
  // Large enough that the file is still being written when the flow closes.
  app.shell().set_monitors({Monitor{{0, 0}, {3840, 2160}, 1.0}});
  // The key's capture: its worker waits for the file while the main thread
  // closes the flow.
  ASSERT_TRUE(app.shell().shortcuts().press("Ctrl+Shift+1"));
  // Pumps only until the session is stored. wait_for_tasks() would also wait for the file, and the
  // flow would then no longer be closed during the writing.
  ASSERT_TRUE(app.shell().pump_until([&] { return has_session(app.state()); }));
  const fs::path folder = *app.shell().app_cache_dir() / "captures";
  close_capture_flow(app.shell());
  // The worker has to end before the folder is checked, or a file it leaves behind could appear
  // after the check.
  app.wait_for_tasks();
  EXPECT_FALSE(has_session(app.state()));
  EXPECT_TRUE(fs::is_empty(folder));
}

// While it lives, no file of the process grows past a few bytes: a write
// fails as on a full disk. The signal that would end the process is ignored.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, so no write in between can end the process. Only
  // the soft limit is lowered; the hard one stays, which allows the destructor to raise the soft
  // limit again without special rights.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse, so the signal stays ignored for as long as the low limit applies.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  // A copy would restore the limit and the signal handler a second time, possibly while another
  // limit is in force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(CaptureFlow, AFailedCaptureWriteFailsTheCaptureAndStoresNothing) {
  // The error a write gives when it passes the file size limit and the signal is ignored.
  const std::string full = std::strerror(EFBIG);
  for (const bool from_settings : {true, false}) {
    SCOPED_TRACE(from_settings ? "the settings window's start" : "the key");
    TestApp app;
    app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
    std::optional<SimAnswer> answer;
    {
      // Has to stay in force until the tasks are done, since the file may be written by them and
      // not by the call that starts the capture. It ends before the checks, so they run with the
      // normal limit.
      const FileSizeLimit limit(64);
      if (from_settings) {
        answer = app.answer("settings", "start_capture");
      } else {
        // The key has no page waiting for an answer, so the answer stays empty and only the checks
        // after it apply.
        ASSERT_TRUE(app.shell().shortcuts().press("Ctrl+Shift+1"));
      }
      app.wait_for_tasks();
    }
    if (answer) {
      // The image library's words reach the page, which shows them.
      ASSERT_FALSE(answer->ok);
      const std::string text = answer->value.get<std::string>();
      // Compares the end of the message, leaving open what comes before it. The min keeps the
      // start index from wrapping below zero: a text shorter than the expected ending is compared
      // as a whole and fails normally.
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), full.size())), full) << text;
      EXPECT_FALSE(app.shell().window("settings")->state().visible);
    }
    EXPECT_FALSE(has_session(app.state()));
    EXPECT_FALSE(app.shell().window("overlay"));
    EXPECT_FALSE(app.shell().screen_capture().curtain());
    EXPECT_FALSE(app.shell().input_hold().held());
    EXPECT_TRUE(fs::is_empty(*app.shell().app_cache_dir() / "captures"));
  }
}

TEST(CaptureFlow, RecreatesADeletedCapturesFolder) {
  TestApp app;
  app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  app.start_capture();
  // Removes the first capture's file along with the folder, so the second start must also cope
  // with closing a flow whose file is already gone.
  fs::remove_all(*app.shell().app_cache_dir() / "captures");
  app.start_capture();
  EXPECT_TRUE(fs::exists(capture_path_of(app.state())));
}

TEST(CaptureFlow, CloseWithoutASessionStillClearsTheWindowsAndTheAiWork) {
  TestApp app;
  ASSERT_TRUE(show_action_panel(app.shell(), "ask"));
  app.shell().pump();
  {
    // Puts a prepared image into the cache so that its removal can be seen later. The block ends
    // the lock before the close commands need the cache.
    auto cache = app.state().prepared_image.lock();
    ASSERT_TRUE(cache);
    **cache = ai::PreparedImageCache{"/x.png", "data:image/jpeg;base64,AA=="};
  }
  auto ticket = ai::begin_ai_request(app.state(), "r");
  ASSERT_TRUE(ticket);
  app.shell().clear_window_log();

  // Both commands close the flow, each from a different window. The second finds nothing left to
  // destroy but still hides the toolbar, which explains the second hide in the log.
  EXPECT_EQ(app.answer("toolbar", "close_capture_flow"), resolved());
  EXPECT_EQ(app.answer("overlay", "cancel_capture"), resolved());
  // Destroying on the main thread is carried out after the work in hand.
  EXPECT_THAT(ops(app.shell()), ElementsAre("toolbar hide", "action destroy", "toolbar hide"));
  EXPECT_TRUE(ticket->token.stop_requested());
  EXPECT_FALSE(app.state().prepared_image.lock().value().value());
}

TEST(CaptureFlow, CloseWaitsForTheWriterAndDeletesWhatIsLeft) {
  TestApp app;
  app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  app.start_capture();
  const fs::path capture = capture_path_of(app.state());
  const fs::path selection = capture.parent_path() / "selection-slow.png";

  // A writer that is still at work when the flow closes.
  std::promise<void> release;
  // A shared future can be copied into the closure that runs on the encoder's thread, so the
  // closure does not depend on this variable.
  std::shared_future<void> released = release.get_future().share();
  {
    auto slot = app.state().capture_slot.lock();
    // Writes the selection file only once released. If the close deleted files before joining this
    // thread, the file would appear afterwards and stay behind.
    auto encoder = CaptureEncoder::start([released, selection]() -> CaptureEncoder::Result {
      released.wait();
      std::ofstream(selection) << "png";
      return {};
    });
    ASSERT_TRUE(encoder);
    (**slot)->encoder = std::move(*encoder);
    (**slot)->selection_path = selection;
    (**slot)->selection_size = SelectionSize{10, 10};
  }
  fs::remove(capture);  // someone else deleted one file already

  // The release must come from another thread: close_capture_flow blocks this one until the
  // encoder is done, so a release placed after it would never be reached. It does not matter
  // whether the release comes before or during the close.
  std::thread opener([&release] { release.set_value(); });
  close_capture_flow(app.shell());
  opener.join();
  EXPECT_FALSE(fs::exists(selection));
  EXPECT_FALSE(has_session(app.state()));
}

TEST(CaptureEncoderJoin, ReportsAFailedWriteOnceAndAnAbnormalEnd) {
  CaptureSession session;
  auto failing = CaptureEncoder::start(
      []() -> CaptureEncoder::Result { return std::unexpected(std::string("disk full")); });
  ASSERT_TRUE(failing);
  session.encoder = std::move(*failing);
  // Joining hands out the writer's error and drops the handle. A second join therefore finds no
  // encoder and succeeds, so the same failure is not reported twice.
  EXPECT_EQ(join_capture_encoder(session),
            (std::expected<void, std::string>(std::unexpected("disk full"))));
  EXPECT_FALSE(session.encoder);
  EXPECT_TRUE(join_capture_encoder(session));

  // An exception leaving a thread's function would end the process. It is expected to arrive as a
  // fixed error text instead, without the exception's own words.
  auto throwing = CaptureEncoder::start(
      []() -> CaptureEncoder::Result { throw std::runtime_error("encoder blew up"); });
  ASSERT_TRUE(throwing);
  session.encoder = std::move(*throwing);
  EXPECT_EQ(join_capture_encoder(session).error(), kCaptureEncoderEndedAbnormally);
  EXPECT_TRUE(join_capture_encoder(session));

  // A handle dropped without joining lets its thread end on its own.
  std::promise<void> ran;
  // The promise lives outside the block, because the thread may use it after the handle has been
  // dropped. The wait at the end returns only once the thread has really run.
  auto future = ran.get_future();
  {
    auto dropped = CaptureEncoder::start([&ran]() -> CaptureEncoder::Result {
      ran.set_value();
      return {};
    });
    ASSERT_TRUE(dropped);
  }
  future.wait();
}

TEST(StartCaptureCommand, HidesTheCallerFirstAndAnswersFromItsTask) {
  TestApp app;
  app.shell().set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  // Drops the entries from the app's start, so the expected list begins with the command's own
  // first step.
  app.shell().clear_window_log();
  EXPECT_EQ(app.answer("settings", "start_capture"), resolved());
  // The answer alone is not enough: work may still be queued, and the log is compared as a whole.
  // In it the caller is hidden before anything else happens, and the overlay is moved and sized in
  // physical pixels after its creation.
  app.wait_for_tasks();
  // The worker's window operations ran on the main thread in the order asked.
  EXPECT_THAT(
      ops(app.shell()),
      ElementsAre("settings hide", "toolbar hide", "toolbar hide", "overlay create \"index.html\"",
                  "overlay set_decorations off", "overlay set_outer_position (0, 0)",
                  "overlay set_inner_size(physical) 320 x 200"));
  EXPECT_TRUE(has_session(app.state()));
}

TEST(StartCaptureCommand, FailuresLeaveTheCallerHidden) {
  TestApp app;
  // Without a count the grab keeps failing, so a repeated attempt could not hide the error.
  app.shell().screen_capture().inject_failure(CaptureOp::kCapture, "grab broke");
  EXPECT_EQ(app.answer("settings", "start_capture"), rejected("无法捕获屏幕：grab broke"));
  // The window was hidden before the grab, and the failure does not bring it back.
  EXPECT_FALSE(app.shell().window("settings")->state().visible);
}

}  // namespace
}  // namespace kivo::shell
