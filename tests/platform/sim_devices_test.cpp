/*
 * Drives the simulated desktop devices of a SimShell: screen capture, clipboard, credential store,
 * global shortcuts and tray. A test reaches a device through the shell, scripts its state or
 * queues a failure, calls it as a program would, and then compares the results with the device's
 * own records. An injected failure with a count of 1 spoils one call and then wears off, so the
 * order of injection and calls matters. Shortcut events reported from a worker may need pump
 * before their handler has run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim/messages.hpp"
#include "platform/sim/sim_shell.hpp"

namespace kivo::platform::sim {
namespace {

// --- Screen capture ---------------------------------------------------------

TEST(SimScreenCapture, FindsTheMonitorByAnIntegerPointHalfOpen) {
  SimShell sim;
  sim.set_monitors({{{0, 0}, {1920, 1080}, 1.0}, {{1920, 0}, {2560, 1440}, 1.25}});
  auto& capture = sim.screen_capture();
  struct Case {
    std::int32_t x, y;
    std::optional<std::uint32_t> id;
  };
  // A monitor owns its left and top edges but not its right and bottom ones: the second starts at
  // x 1920 and is 2560 wide, so 4479 is its last column and 4480 lies outside. Ids follow the
  // position in the list.
  const Case cases[] = {
      {0, 0, 0u},
      {1919, 1079, 0u},
      {1920, 0, 1u},
      {4479, 1439, 1u},
      {4480, 0, std::nullopt},
      {-1, 11, std::nullopt},
      {0, 1080, std::nullopt},
      {INT32_MAX, INT32_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = capture.monitor_at(c.x, c.y);
    if (c.id) {
      ASSERT_TRUE(found) << c.x << ", " << c.y;
      EXPECT_EQ(found->id, *c.id);
    } else {
      ASSERT_FALSE(found) << c.x << ", " << c.y;
      EXPECT_EQ(found.error(), kNoCaptureMonitor);
    }
  }
  // Points that hit no monitor are recorded too, hence eight entries; index 5 is the sixth row,
  // {-1, 11}.
  ASSERT_EQ(capture.points_asked().size(), std::size(cases));
  EXPECT_EQ(capture.points_asked()[5], (std::pair<std::int32_t, std::int32_t>{-1, 11}));
}

TEST(SimScreenCapture, CapturesTheWholeMonitorInTheKnownPattern) {
  SimShell sim;
  sim.screen_capture().set_monitors({{-40, 10, 40, 30, 7}});  // differs from the shell's view
  // The monitor spans x -40 to -1 and y 10 to 39, so this point is its last pixel, reached through
  // negative coordinates.
  auto monitor = sim.screen_capture().monitor_at(-1, 39);
  ASSERT_TRUE(monitor);
  auto image = sim.screen_capture().capture(*monitor);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 40u);
  EXPECT_EQ(image->height, 30u);
  ASSERT_EQ(image->pixels.size(), 40u * 30u * 4u);
  for (std::uint32_t y : {0u, 13u, 29u}) {
    for (std::uint32_t x : {0u, 1u, 39u}) {
      const auto expected = SimScreenCapture::pattern_pixel(x, y, 7);
      // Rows follow each other without padding, four bytes to a pixel: (39, 29) gives (29 * 40 +
      // 39) * 4 = 4796, the last pixel of the 4800 bytes.
      const std::size_t at = (std::size_t{y} * 40 + x) * 4;
      for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(image->pixels[at + c], expected[c]);
    }
  }
  EXPECT_EQ(SimScreenCapture::pattern_pixel(5, 6, 0)[3], 255);
  // Swapped coordinates, a step of 256 in x (5 and 261) and another monitor id must each change
  // the pixel, or a capture of the wrong place could pass for the right one.
  EXPECT_NE(SimScreenCapture::pattern_pixel(5, 6, 0), SimScreenCapture::pattern_pixel(6, 5, 0));
  EXPECT_NE(SimScreenCapture::pattern_pixel(5, 6, 0), SimScreenCapture::pattern_pixel(261, 6, 0));
  EXPECT_NE(SimScreenCapture::pattern_pixel(5, 6, 0), SimScreenCapture::pattern_pixel(5, 6, 1));
  EXPECT_EQ(sim.screen_capture().captured().size(), 1u);
}

TEST(SimScreenCapture, InjectedFailuresAndVanishedMonitors) {
  SimShell sim;
  auto& capture = sim.screen_capture();
  // Failures are kept per operation: the one for kCapture outlasts both monitor_at calls and
  // strikes the first capture.
  capture.inject_failure(CaptureOp::kMonitorAt, "XRandR unavailable", 1);
  capture.inject_failure(CaptureOp::kCapture, "XShm failed", 1);
  auto at = capture.monitor_at(10, 10);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error(), "XRandR unavailable");
  at = capture.monitor_at(10, 10);
  ASSERT_TRUE(at);
  auto shot = capture.capture(*at);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), "XShm failed");
  EXPECT_TRUE(capture.capture(*at));

  // A monitor found earlier may be gone by the time it is captured; id 9 is not among the
  // monitors, so the capture must report that and not return pixels.
  CaptureMonitor unplugged = *at;
  unplugged.id = 9;
  auto gone = capture.capture(unplugged);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kCaptureMonitorGone);
}

// --- Clipboard ---------------------------------------------------------------

TEST(SimClipboard, EachSetReplacesTheContentsAndFailuresKeepThem) {
  SimShell sim;
  auto& clipboard = sim.clipboard();
  EXPECT_FALSE(clipboard.text());
  ASSERT_TRUE(clipboard.set_text("  识别的文字  "));
  EXPECT_EQ(clipboard.text(), "  识别的文字  ");

  const ClipboardImage image{{0x89, 'P', 'N', 'G'}, {124, 0, 0, 0}};
  ASSERT_TRUE(clipboard.set_image(image));
  EXPECT_FALSE(clipboard.text()) << "setting an image empties the text";
  ASSERT_TRUE(clipboard.image());
  EXPECT_EQ(clipboard.image()->png, image.png);
  EXPECT_EQ(clipboard.image()->dib_v5, image.dib_v5);

  clipboard.inject_failure(ClipboardOp::kSetText, "clipboard is held by another program", 1);
  auto refused = clipboard.set_text("lost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clipboard is held by another program");
  EXPECT_TRUE(clipboard.image()) << "the old contents stay";
  // The history holds the text and the image; the refused set_text leaves no entry.
  EXPECT_EQ(clipboard.history().size(), 2u);
}

// --- Secret store -------------------------------------------------------------

TEST(SimCredentialStore, ReadWriteRemoveAndTheirFailures) {
  SimShell sim;
  auto& store = sim.credentials();
  const CredentialKey key{"com.kivo.rulo", "kivo-cloud-session", "Kivo Rulo"};
  const std::vector<std::uint8_t> secret{'{', '}'};

  // Two layers are checked: the outer result says whether the store could be asked, the inner one
  // whether an entry exists. A missing entry is thus a success with nothing in it.
  auto missing = store.read(key);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(store.write(key, secret));
  auto stored = store.read(key);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, secret);
  EXPECT_EQ(store.entry("com.kivo.rulo", "kivo-cloud-session")->label, "Kivo Rulo");

  store.inject_failure(CredentialOp::kRemove, "keyring is locked", 1);
  auto refused = store.remove(key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "keyring is locked");
  EXPECT_EQ(store.size(), 1u);
  ASSERT_TRUE(store.remove(key));
  ASSERT_TRUE(store.remove(key)) << "a missing entry counts as removed";
  EXPECT_EQ(store.size(), 0u);

  // Without a count the failure stays in force, so both reads fail, although put has stored the
  // entry in between.
  store.inject_failure(CredentialOp::kRead, "no secret service");
  EXPECT_FALSE(store.read(key));
  store.put(key, secret);  // seeding is not a call
  EXPECT_FALSE(store.read(key));

  using Op = CredentialOp;
  const std::string s = "com.kivo.rulo";
  const std::string a = "kivo-cloud-session";
  // The trailing true marks calls that met an injected failure. Refused calls are logged like the
  // others, while put does not appear.
  EXPECT_EQ(store.calls(), (std::vector<CredentialCall>{
                               {Op::kRead, s, a},
                               {Op::kWrite, s, a},
                               {Op::kRead, s, a},
                               {Op::kRemove, s, a, true},
                               {Op::kRemove, s, a},
                               {Op::kRemove, s, a},
                               {Op::kRead, s, a, true},
                               {Op::kRead, s, a, true},
                           }));
}

// --- Global shortcuts -------------------------------------------------------

TEST(SimShortcuts, PressRunsTheHandlerOnTheMainThreadAndReleaseWhereReported) {
  SimShell sim;
  const auto main_id = std::this_thread::get_id();
  std::vector<std::pair<ShortcutState, bool>> seen;  // state, on the main thread
  auto parsed = parse_shortcut("Ctrl+Shift+1");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(sim.shortcuts().register_shortcut(*parsed, [&](const Shortcut& s, ShortcutState st) {
    EXPECT_EQ(s.text, "Ctrl+Shift+1") << "the shortcut as registered";
    seen.emplace_back(st, std::this_thread::get_id() == main_id);
  }));
  EXPECT_EQ(sim.shortcuts().registered(), (std::vector<Shortcut>{*parsed}));

  ASSERT_TRUE(sim.shortcuts().press("ctrl+shift+1"));  // any spelling of the keys
  std::thread worker([&] {
    EXPECT_TRUE(sim.shortcuts().press("Ctrl+Shift+1"));
    EXPECT_TRUE(sim.shortcuts().release("Ctrl+Shift+1"));
  });
  // seen has no lock: the main thread stays in join while the worker's release appends to it. That
  // release overtakes the worker's own press, which is queued, so two entries exist here and pump
  // adds the third.
  worker.join();
  ASSERT_EQ(seen.size(), 2u) << "the worker's press waits for the main thread";
  sim.pump();
  EXPECT_EQ(seen, (std::vector<std::pair<ShortcutState, bool>>{
                      {ShortcutState::kPressed, true},
                      {ShortcutState::kReleased, false},
                      {ShortcutState::kPressed, true},
                  }));

  auto unknown = sim.shortcuts().press("Ctrl+Shift+2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kNoShortcutHandler);
  EXPECT_FALSE(sim.shortcuts().press("Ctrl+")) << "unparsable text";
}

TEST(SimShortcuts, ATakenOrRepeatedCombinationIsRefused) {
  SimShell sim;
  // Taken combinations are compared by their keys and not by spelling, so this blocks
  // "Ctrl+Shift+1".
  ASSERT_TRUE(sim.shortcuts().set_taken("control+SHIFT+1"));
  auto parsed = parse_shortcut("Ctrl+Shift+1");
  auto taken = sim.shortcuts().register_shortcut(*parsed, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), kShortcutTaken);
  EXPECT_TRUE(sim.shortcuts().registered().empty());

  ASSERT_TRUE(sim.shortcuts().set_taken("Alt+F4", "grabbed elsewhere"));
  EXPECT_EQ(sim.shortcuts().register_shortcut(*parse_shortcut("Alt+F4"), {}).error(),
            "grabbed elsewhere");

  auto other = parse_shortcut("Ctrl+Shift+2");
  ASSERT_TRUE(sim.shortcuts().register_shortcut(*other, {}));
  auto again = sim.shortcuts().register_shortcut(*other, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kShortcutAlreadyRegistered);
}

// --- Tray -------------------------------------------------------------------

TEST(SimTray, RecordsTheIconAndDeliversClicksAndMenuChoices) {
  SimShell sim;
  EXPECT_EQ(sim.tray().choose_menu("quit").error(), kTrayNotBuilt);

  std::vector<TrayIconEvent> clicks;
  std::vector<std::string> chosen;
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Kivo Rulo";
  MenuItem capture;
  capture.id = "capture";
  capture.text = "开始截图";
  MenuItem quit;
  quit.id = "quit";
  quit.text = "退出 Kivo Rulo";
  spec.menu = {capture, MenuSeparator{}, quit};
  spec.on_icon_event = [&](const TrayIconEvent& e) { clicks.push_back(e); };
  spec.on_menu_event = [&](const std::string& id) { chosen.push_back(id); };

  sim.tray().inject_build_failure("no notification area", 1);
  EXPECT_EQ(sim.tray().build(spec).error(), "no notification area");
  // A failed build leaves no spec behind and is not counted, so the next build is number 1.
  EXPECT_FALSE(sim.tray().spec());
  ASSERT_TRUE(sim.tray().build(spec));
  EXPECT_EQ(sim.tray().build_count(), 1u);
  EXPECT_EQ(sim.tray().spec()->tooltip, "Kivo Rulo");
  EXPECT_EQ(sim.tray().spec()->menu.size(), 3u);

  ASSERT_TRUE(sim.tray().click_icon(MouseButton::kLeft, ButtonState::kUp, {5, 6}));
  ASSERT_TRUE(sim.tray().click_icon(MouseButton::kRight, ButtonState::kDown));
  EXPECT_EQ(sim.tray().menus_opened(), 0u) << "not on a left click, nor on a press";
  ASSERT_TRUE(sim.tray().click_icon(MouseButton::kRight, ButtonState::kUp));
  EXPECT_EQ(sim.tray().menus_opened(), 1u);
  TrayIconEvent double_click;
  double_click.kind = TrayIconEvent::Kind::kDoubleClick;
  ASSERT_TRUE(sim.tray().icon_event(double_click));
  // Four events arrived: left up, right down, right up and the double click. Only the right
  // release opened the menu, yet the others still reach the handler.
  ASSERT_EQ(clicks.size(), 4u);
  EXPECT_EQ(clicks[0].icon_id, "main");
  EXPECT_EQ(clicks[0].kind, TrayIconEvent::Kind::kClick);
  EXPECT_EQ(clicks[0].button, MouseButton::kLeft);
  EXPECT_EQ(clicks[0].state, ButtonState::kUp);
  EXPECT_EQ(clicks[0].cursor.x, 5);
  EXPECT_EQ(clicks[1].button, MouseButton::kRight);
  EXPECT_EQ(clicks[3].kind, TrayIconEvent::Kind::kDoubleClick);

  // "settings" is not in the menu built above; the id is passed to the handler without being
  // looked up.
  ASSERT_TRUE(sim.tray().choose_menu("settings"));
  sim.run_on_worker([&] { EXPECT_TRUE(sim.tray().choose_menu("quit")); });
  // Without a pump both choices are there, so the worker's choice has been delivered by the time
  // run_on_worker returns.
  EXPECT_EQ(chosen, (std::vector<std::string>{"settings", "quit"}));
}

}  // namespace
}  // namespace kivo::platform::sim
