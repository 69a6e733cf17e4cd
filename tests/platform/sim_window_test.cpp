/*
 * Exercises the windows of the simulated shell and the rules about which thread may do what. The
 * test thread plays the main thread: most of its calls take effect at once, while destroy, and
 * changes asked for by a worker, wait in a queue that pump() works off. The tests compare three
 * views of the same call: the result its caller gets, state() for the effect, and window_log() for
 * what was carried out or refused and in which order. Each test builds its own SimShell, so
 * labels, monitors and injected failures do not carry over.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/messages.hpp"
#include "platform/sim/sim_shell.hpp"

namespace kivo::platform::sim {
namespace {

// Starts from a hidden window so that creation alone neither shows nor focuses it. Tests that need
// other attributes change the returned copy before passing it on.
WindowSpec hidden_spec(const std::string& label) {
  WindowSpec spec;
  spec.label = label;
  spec.title = "Kivo Rulo";
  spec.url = "index.html";
  spec.visible = false;
  return spec;
}

// A failed creation is reported with its error text but does not stop the test, since EXPECT only
// records it; the null result lets the caller stop with ASSERT. The static cast is unchecked and
// holds because these windows come from a SimShell. It gives access to state(), which shows the
// effect of an operation without a query.
std::shared_ptr<SimWindow> create(SimShell& sim, WindowSpec spec) {
  auto made = sim.create_window(std::move(spec));
  EXPECT_TRUE(made) << made.error();
  return made ? std::static_pointer_cast<SimWindow>(*made) : nullptr;
}

const Monitor kPrimary{{0, 0}, {1920, 1080}, 1.0};
// At scale 1.5 this is 1920 x 1080 in logical units, the same logical size as the primary. Its
// physical x range is 1920 up to 4800, and its logical range 1280 up to 3200, so the two monitors
// overlap in logical units only.
const Monitor kRightHiDpi{{1920, 0}, {2880, 1620}, 1.5};

TEST(SimWindow, DestroyOnTheMainThreadFreesTheLabelAtOnceAndWaitsForTheLoop) {
  SimShell sim;
  auto old_panel = create(sim, hidden_spec("action"));
  ASSERT_TRUE(old_panel);

  // Destroy has two halves: the label is given up during the call, and the window itself goes when
  // the loop next runs. The same label can therefore be used again before pump().
  ASSERT_TRUE(old_panel->destroy());
  EXPECT_EQ(sim.get_window("action"), nullptr);
  EXPECT_FALSE(old_panel->state().destroyed) << "carried out after the work in hand";

  auto new_panel = create(sim, hidden_spec("action"));
  ASSERT_TRUE(new_panel);
  EXPECT_EQ(sim.get_window("action"), new_panel);

  // Runs the queued destroy of the old window while a new one already holds the label. Removal has
  // to go by window and not by label, or the new window would be lost here.
  sim.pump();
  EXPECT_TRUE(old_panel->state().destroyed);
  EXPECT_FALSE(new_panel->state().destroyed);
  EXPECT_EQ(sim.get_window("action"), new_panel) << "the late destroy keeps the new window";
  // The destroy comes last because an operation is logged when it is carried out, not when it is
  // asked for.
  EXPECT_EQ(sim.window_log(), (std::vector<OpEntry>{
                                  {"action", WindowOp::kCreate, std::string("index.html")},
                                  {"action", WindowOp::kCreate, std::string("index.html")},
                                  {"action", WindowOp::kDestroy},
                              }));
}

TEST(SimWindow, ADestroyedWindowRefusesOperationsAndQueries) {
  SimShell sim;
  auto window = create(sim, hidden_spec("overlay"));
  ASSERT_TRUE(window->destroy());
  // Without this pump the window would still count as alive and the refusals below would not be
  // tested.
  sim.pump();

  auto shown = window->show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), kWindowDestroyed);
  auto position = window->outer_position();
  ASSERT_FALSE(position);
  EXPECT_EQ(position.error(), kWindowDestroyed);
  EXPECT_FALSE(window->destroy()) << "a second destroy has nothing to destroy";
  // The two entries are the creation and the first destroy.
  EXPECT_EQ(sim.window_log().size(), 2u) << "refused operations are not logged";
}

TEST(SimWindow, OperationsFromAWorkerAreQueuedInOrderAndSucceedOnceQueued) {
  SimShell sim;
  auto toolbar = create(sim, hidden_spec("toolbar"));
  sim.clear_window_log();

  // Starts as a non-null pointer, so the later comparison with nullptr can only pass if the worker
  // really stored its lookup.
  WindowPtr looked_up_after_destroy = toolbar;
  // A plain thread, unlike run_on_worker, leaves the main loop idle until join() returns. Had one
  // of these calls waited for the main thread, join() would never return, so the test also proves
  // that they only queue their work.
  std::thread worker([&] {
    EXPECT_TRUE(toolbar->set_decorations(false));
    EXPECT_TRUE(toolbar->set_inner_size(LogicalSize{240, 42}));
    EXPECT_TRUE(toolbar->set_outer_position({110, 213}));
    EXPECT_TRUE(toolbar->show());
    EXPECT_TRUE(toolbar->set_focus());
    EXPECT_TRUE(toolbar->destroy());
    looked_up_after_destroy = sim.get_window("toolbar");
  });
  worker.join();

  EXPECT_EQ(looked_up_after_destroy, nullptr) << "the label is free as soon as destroy returns";
  EXPECT_TRUE(sim.window_log().empty()) << "nothing takes effect before the main thread runs it";
  EXPECT_FALSE(toolbar->state().visible);

  sim.pump();
  EXPECT_EQ(sim.window_log(),
            (std::vector<OpEntry>{
                {"toolbar", WindowOp::kSetDecorations, false},
                {"toolbar", WindowOp::kSetInnerSize, LogicalSize{240, 42}},
                {"toolbar", WindowOp::kSetOuterPosition, PhysicalPosition{110, 213}},
                {"toolbar", WindowOp::kShow},
                {"toolbar", WindowOp::kSetFocus},
                {"toolbar", WindowOp::kDestroy},
            }));
  EXPECT_TRUE(toolbar->state().destroyed);
}

TEST(SimWindow, QueriesAndCreationFromAWorkerWaitForTheMainThread) {
  SimShell sim;
  sim.set_monitors({kPrimary, kRightHiDpi});
  const WindowSpec spec = hidden_spec("action");
  // Creation and queries block the worker until the main thread has answered, so run_on_worker has
  // to keep the main loop running meanwhile; a bare join() would hang here. The lambda returns the
  // name of the first step that went wrong, which then appears in the failed comparison with "ok".
  auto outcome = sim.run_on_worker([&] {
    auto made = sim.create_window(spec);
    if (!made) return std::string("create: ") + made.error();
    if (sim.get_window("action") != *made) return std::string("not registered");
    // A queued move followed by a query: the query sees the move.
    (void)(*made)->set_outer_position({2000, 100});
    auto position = (*made)->outer_position();
    if (!position || *position != PhysicalPosition{2000, 100}) return std::string("position");
    // The moved window's corner (2000, 100) lies within x 1920 to 4800 and y 0 to 1620, hence on
    // the right monitor.
    auto monitor = (*made)->current_monitor();
    if (!monitor || !*monitor || **monitor != kRightHiDpi) return std::string("monitor");
    auto visible = (*made)->is_visible();
    if (!visible || *visible) return std::string("visible");
    return std::string("ok");
  });
  EXPECT_EQ(outcome, "ok");
}

TEST(SimWindow, InjectedFailuresRefuseTheNextCallsOnly) {
  SimShell sim;
  auto toolbar = create(sim, hidden_spec("toolbar"));
  sim.clear_window_log();
  // The last argument is the number of calls to refuse. Leaving it out, as on the next line,
  // refuses the operation for good.
  sim.inject_window_failure("toolbar", WindowOp::kShow, "show refused", 2);
  sim.inject_window_failure("toolbar", WindowOp::kOuterPosition, "no position");

  for (int i = 0; i < 2; ++i) {
    auto shown = toolbar->show();
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "show refused");
    EXPECT_FALSE(toolbar->state().visible);
  }
  EXPECT_TRUE(toolbar->show());
  EXPECT_TRUE(toolbar->state().visible);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(toolbar->outer_position()) << "kAlways keeps failing";

  // The fourth field marks a refused operation, and the empty third field stands for an operation
  // without an argument. The three failed position queries leave no entry, because queries are not
  // logged.
  EXPECT_EQ(sim.window_log(), (std::vector<OpEntry>{
                                  {"toolbar", WindowOp::kShow, {}, true},
                                  {"toolbar", WindowOp::kShow, {}, true},
                                  {"toolbar", WindowOp::kShow},
                              }));
  // Other labels and operations are untouched.
  EXPECT_TRUE(toolbar->hide());
  auto other = create(sim, hidden_spec("settings"));
  EXPECT_TRUE(other->show());
  EXPECT_TRUE(other->outer_position());
}

TEST(SimWindow, InjectedFailureOfAWorkerOperationShowsOnlyInTheLog) {
  SimShell sim;
  auto toolbar = create(sim, hidden_spec("toolbar"));
  sim.clear_window_log();
  sim.inject_window_failure("toolbar", WindowOp::kSetDecorations, "refused", 1);
  // When run_on_worker returns, the queued operations have been carried out, so the log can be
  // compared without a pump().
  sim.run_on_worker([&] {
    EXPECT_TRUE(toolbar->set_decorations(false)) << "queued, so the caller sees success";
    EXPECT_TRUE(toolbar->show());
  });
  EXPECT_EQ(sim.window_log(), (std::vector<OpEntry>{
                                  {"toolbar", WindowOp::kSetDecorations, false, true},
                                  {"toolbar", WindowOp::kShow},
                              }));
  // The refused change left the value from creation in place.
  EXPECT_TRUE(toolbar->state().decorations);
}

TEST(SimWindow, FailedCreationAndDestroyChangeNothing) {
  SimShell sim;
  // A count of 1 uses the failure up on the first attempt, so the same label can be created
  // further down.
  sim.inject_window_failure("overlay", WindowOp::kCreate, "no web view", 1);
  auto refused = sim.create_window(hidden_spec("overlay"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no web view");
  EXPECT_EQ(sim.get_window("overlay"), nullptr);

  auto overlay = create(sim, hidden_spec("overlay"));
  auto taken = sim.create_window(hidden_spec("overlay"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), kLabelTaken);
  auto unnamed = sim.create_window(hidden_spec(""));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error(), kEmptyLabel);

  sim.inject_window_failure("overlay", WindowOp::kDestroy, "busy", 1);
  auto destroyed = overlay->destroy();
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error(), "busy");
  EXPECT_EQ(sim.get_window("overlay"), overlay) << "a refused destroy keeps the label";
  // Shows that the refused destroy did not leave a late removal in the queue.
  sim.pump();
  EXPECT_FALSE(overlay->state().destroyed);
}

TEST(SimWindow, LogicalSizesUseTheScaleOfTheMonitorHoldingTheOuterPosition) {
  struct Case {
    PhysicalPosition at;
    LogicalSize logical;
    PhysicalSize physical;
  };
  // Reaches from x -1920 to 640 and so overlaps the primary. The point (0, 0) lies on both, and
  // its case expects the scale of the primary, which stands first in the list.
  const Monitor quarter{{-1920, 0}, {2560, 1440}, 1.25};
  const Case cases[] = {
      {{0, 0}, {240, 42}, {240, 42}},            // primary, scale 1
      {{2000, 100}, {360, 220}, {540, 330}},     // right monitor, scale 1.5
      {{-100, 10}, {240, 42}, {300, 53}},        // 52.5 rounds away from zero
      {{-5000, -5000}, {360, 220}, {360, 220}},  // on no monitor: the primary's scale
  };
  for (const Case& c : cases) {
    // Every case needs a fresh shell, since the label would still be taken by the previous window.
    SimShell sim;
    sim.set_monitors({kPrimary, kRightHiDpi, quarter});
    auto window = create(sim, hidden_spec("action"));
    // The move has to come before the resize: the logical size is converted once, with the scale
    // of the monitor the window is on at that moment. For (2000, 100) that gives 360 x 1.5 = 540
    // and 220 x 1.5 = 330.
    ASSERT_TRUE(window->set_outer_position(c.at));
    ASSERT_TRUE(window->set_inner_size(c.logical));
    EXPECT_EQ(window->state().inner_size, c.physical) << c.at.x << ", " << c.at.y;
    auto queried = window->inner_size();
    ASSERT_TRUE(queried);
    EXPECT_EQ(*queried, c.physical);
  }
  SimShell sim;
  auto window = create(sim, hidden_spec("overlay"));
  // A physical size is stored as given, without a scale.
  ASSERT_TRUE(window->set_inner_size(PhysicalSize{2880, 1620}));
  EXPECT_EQ(window->state().inner_size, (PhysicalSize{2880, 1620}));
}

TEST(SimWindow, CreationKeepsTheAttributesAndPlacesTheWindow) {
  SimShell sim;
  sim.set_monitors({kPrimary, kRightHiDpi});

  // A logical position is converted with the scale of the first monitor whose
  // logical rectangle holds it. The right monitor's logical rectangle starts
  // at 1280, inside the primary's, so (1280, 0) is read at scale 1 and only
  // (2000, 0) at 1.5: what the program corrects with physical moves after
  // creation.
  WindowSpec overlay = hidden_spec("overlay");
  overlay.title = "Kivo Rulo Capture";
  overlay.position = LogicalPosition{1280, 0};
  overlay.inner_size = {1920, 1080};
  overlay.decorations = false;
  auto made_overlay = create(sim, overlay);
  auto state = made_overlay->state();
  EXPECT_EQ(state.outer_position, (PhysicalPosition{1280, 0}));
  EXPECT_EQ(state.inner_size, (PhysicalSize{1920, 1080}));
  WindowSpec beyond = hidden_spec("beyond");
  // The primary's logical rectangle ends at 1920, so only the right monitor holds 2000. The
  // position becomes 2000 x 1.5 = 3000 and the size 150 x 75.
  beyond.position = LogicalPosition{2000, 0};
  beyond.inner_size = {100, 50};
  auto made_beyond = create(sim, beyond);
  EXPECT_EQ(made_beyond->state().outer_position, (PhysicalPosition{3000, 0}));
  EXPECT_EQ(made_beyond->state().inner_size, (PhysicalSize{150, 75}));
  // Frees the label at once, so "beyond" is already missing from labels() at the end without a
  // pump().
  ASSERT_TRUE(made_beyond->destroy());
  EXPECT_EQ(state.title, "Kivo Rulo Capture");
  EXPECT_FALSE(state.visible);
  EXPECT_FALSE(state.decorations);
  EXPECT_FALSE(state.focused) << "hidden windows take no focus";
  EXPECT_EQ(made_overlay->spec().position, overlay.position);

  // Built without hidden_spec to check the defaults: visible and shadow are not set here, yet both
  // are expected to be on, and the visible window takes the focus.
  WindowSpec settings;
  settings.label = "settings";
  settings.title = "Kivo Rulo 设置";
  settings.url = "index.html";
  settings.inner_size = {360, 230};
  settings.centered = true;
  auto made_settings = create(sim, settings);
  state = made_settings->state();
  // Half of what the window leaves free on the primary: (1920 - 360) / 2 = 780 and (1080 - 230) /
  // 2 = 425.
  EXPECT_EQ(state.outer_position, (PhysicalPosition{780, 425})) << "centred on the primary";
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.focused);
  EXPECT_TRUE(state.shadow);
  EXPECT_EQ(sim.labels(), (std::vector<std::string>{"overlay", "settings"}));
}

TEST(SimWindow, FocusBelongsToOneWindowAndHidingDropsIt) {
  SimShell sim;
  auto toolbar = create(sim, hidden_spec("toolbar"));
  auto action = create(sim, hidden_spec("action"));
  // An explicit request gives the focus even to a window that is still hidden; only creation
  // withholds it from hidden windows.
  ASSERT_TRUE(toolbar->set_focus());
  ASSERT_TRUE(action->set_focus());
  EXPECT_FALSE(toolbar->state().focused);
  EXPECT_TRUE(action->state().focused);
  ASSERT_TRUE(action->hide());
  EXPECT_FALSE(action->state().focused);
}

TEST(SimWindow, PageLoadRunsTheCreationHandlerOnTheMainThread) {
  SimShell sim;
  // The handler compares its own thread with this one, because the test thread is the simulated
  // main thread.
  const auto main_id = std::this_thread::get_id();
  struct Seen {
    WindowPtr window;
    PageLoadState state;
    bool on_main;
  };
  std::vector<Seen> seen;
  WindowSpec spec = hidden_spec("action");
  spec.on_page_load = [&](const WindowPtr& window, PageLoadState state) {
    seen.push_back({window, state, std::this_thread::get_id() == main_id});
  };
  auto action = create(sim, spec);

  ASSERT_TRUE(sim.start_page_load("action"));
  // The load is finished from a worker, yet the handler must still see the main thread's id.
  sim.run_on_worker([&] { EXPECT_TRUE(sim.finish_page_load("action")); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].state, PageLoadState::kStarted);
  EXPECT_EQ(seen[1].state, PageLoadState::kFinished);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.window, action);
    EXPECT_TRUE(s.on_main);
  }

  auto missing = sim.finish_page_load("settings");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoSuchWindow);
  auto toolbar = create(sim, hidden_spec("toolbar"));
  EXPECT_TRUE(sim.finish_page_load("toolbar")) << "a window without a handler loads quietly";
}

TEST(SimWindow, AWindowKeptPastItsShellFailsInsteadOfCrashing) {
  // Holds the window object beyond the inner block, at whose end the shell is destroyed.
  // Operations and queries must then return an error instead of reaching for the shell.
  WindowPtr kept;
  {
    SimShell sim;
    kept = create(sim, hidden_spec("toolbar"));
  }
  auto shown = kept->show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), kShellGone);
  EXPECT_FALSE(kept->outer_position());
}

}  // namespace
}  // namespace kivo::platform::sim
