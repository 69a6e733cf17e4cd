// The desktop facilities of the real backend under Xvfb: the global shortcut
// (pressed through XTest), the clipboard (read back by another program,
// xclip) and the tray icon's events and menu.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include "platform/gtk/clipboard.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/x11/x11.hpp"
#include "shell_harness.hpp"
#include "xvfb_environment.hpp"

KIVO_XVFB_TEST_ENVIRONMENT(1920, 1080);

namespace kivo::testing_support {
namespace {

using platform::ShortcutState;

// Keys pressed from a connection of their own, as another program would.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() { XCloseDisplay(display_); }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, 0);
    XSync(display_, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  Display* display() const { return display_; }

 private:
  Display* display_;
};

// A shell with Ctrl+Shift+1 registered, its presses and releases told in `seen`.
std::unique_ptr<platform::Shell> shell_with_shortcut(std::vector<ShortcutState>& seen) {
  auto shell = make_shell({});
  auto shortcut = platform::parse_shortcut("Ctrl+Shift+1");
  if (!shell || !shortcut) return nullptr;
  auto registered = shell->shortcuts().register_shortcut(
      *shortcut, [&seen](const platform::Shortcut& s, ShortcutState state) {
        EXPECT_EQ(s.text, "Ctrl+Shift+1");
        seen.push_back(state);
      });
  if (!registered) return nullptr;
  return shell;
}

TEST(GlobalShortcut, FiresOncePerPressWhateverLockIsOn) {
  std::vector<ShortcutState> seen;
  auto shell = shell_with_shortcut(seen);
  ASSERT_TRUE(shell);
  Keyboard keyboard;
  const auto press_combination = [&](int repeats) {
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Shift_L, true);
    // A held key: the server repeats the press before the one release.
    for (int i = 0; i < repeats; ++i) keyboard.key(XK_1, true);
    keyboard.key(XK_1, false);
    keyboard.key(XK_Shift_L, false);
    keyboard.key(XK_Control_L, false);
  };
  struct Case {
    const char* name;
    std::vector<KeySym> locks;
  };
  const Case cases[] = {{"no lock", {}},
                        {"Caps Lock", {XK_Caps_Lock}},
                        {"Num Lock", {XK_Num_Lock}},
                        {"both", {XK_Caps_Lock, XK_Num_Lock}}};
  for (const Case& c : cases) {
    seen.clear();
    for (KeySym lock : c.locks) keyboard.tap(lock);
    press_combination(3);
    EXPECT_TRUE(pump_until([&] { return seen.size() >= 2; })) << c.name;
    pump_for(100ms);
    EXPECT_EQ(seen, (std::vector{ShortcutState::kPressed, ShortcutState::kReleased})) << c.name;
    for (KeySym lock : c.locks) keyboard.tap(lock);
  }
  // Without Shift it is another combination: what follows it is the only
  // press seen, and key events arrive in order.
  seen.clear();
  keyboard.key(XK_Control_L, true);
  keyboard.tap(XK_1);
  keyboard.key(XK_Control_L, false);
  press_combination(1);
  EXPECT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  pump_for(100ms);
  EXPECT_EQ(seen, (std::vector{ShortcutState::kPressed, ShortcutState::kReleased}));
}

TEST(GlobalShortcut, APressWhoseReleaseReachedOurWindowIsNotTakenForARepeat) {
  std::vector<ShortcutState> seen;
  auto shell = shell_with_shortcut(seen);
  ASSERT_TRUE(shell);
  // A window of ours with the keyboard's focus, as the overlay has it once
  // the capture has let the keyboard go.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), 100, 100);
  gtk_window_resize(GTK_WINDOW(window), 200, 200);
  gtk_widget_show(window);
  ASSERT_TRUE(pump_until([&] {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    return gdk_window && gdk_window_is_viewable(gdk_window);
  }));
  Display* ours = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XSetInputFocus(ours, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToPointerRoot,
                 CurrentTime);
  XSync(ours, False);

  Keyboard keyboard;
  keyboard.key(XK_Control_L, true);
  keyboard.key(XK_Shift_L, true);
  keyboard.key(XK_1, true);
  ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
  // The capture's hold takes the keyboard while the key is down and lets it
  // go before the key comes up: the release goes to the focused window.
  XUngrabKeyboard(ours, CurrentTime);
  XSync(ours, False);
  keyboard.key(XK_1, false);
  keyboard.key(XK_Shift_L, false);
  keyboard.key(XK_Control_L, false);
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector{ShortcutState::kPressed, ShortcutState::kReleased}));

  // The next press is a press again.
  keyboard.key(XK_Control_L, true);
  keyboard.key(XK_Shift_L, true);
  keyboard.tap(XK_1);
  keyboard.key(XK_Shift_L, false);
  keyboard.key(XK_Control_L, false);
  EXPECT_TRUE(pump_until([&] { return seen.size() >= 4; }));
  EXPECT_EQ(seen, (std::vector{ShortcutState::kPressed, ShortcutState::kReleased,
                               ShortcutState::kPressed, ShortcutState::kReleased}));
  gtk_widget_destroy(window);
}

TEST(GlobalShortcut, ACombinationHeldByAnotherProgramIsRefused) {
  Keyboard other;
  const KeyCode two = XKeysymToKeycode(other.display(), XK_2);
  XGrabKey(other.display(), two, ControlMask | ShiftMask, DefaultRootWindow(other.display()), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other.display(), False);

  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  auto shortcut = platform::parse_shortcut("Ctrl+Shift+2");
  ASSERT_TRUE(shortcut.has_value());
  auto taken = shell->shortcuts().register_shortcut(*shortcut, {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "the key combination is already taken by another program");

  // Nothing of ours stays grabbed: once the other program lets go, it works.
  XUngrabKey(other.display(), two, ControlMask | ShiftMask, DefaultRootWindow(other.display()));
  XSync(other.display(), False);
  EXPECT_TRUE(shell->shortcuts().register_shortcut(*shortcut, {}).has_value());
  auto twice = shell->shortcuts().register_shortcut(*shortcut, {});
  EXPECT_FALSE(twice.has_value());
}

// Runs a command while the main loop keeps serving the clipboard.
std::string read_with(const std::string& command) {
  std::string out;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe) {
      std::array<char, 4096> buffer{};
      std::size_t n = 0;
      while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
      pclose(pipe);
    }
    done = true;
  });
  pump_until([&] { return done.load(); });
  reader.join();
  return out;
}

std::vector<std::uint8_t> small_dib() {
  // BITMAPV5HEADER (124 bytes) of a 1 x 1 32-bit bitfield image, then one pixel.
  std::vector<std::uint8_t> dib(124 + 4, 0);
  dib[0] = 124;
  dib[4] = 1;
  dib[8] = 1;
  dib[12] = 1;
  dib[14] = 32;
  dib[16] = 3;
  dib[124] = 0x30;
  dib[125] = 0x20;
  dib[126] = 0x10;
  dib[127] = 0xff;
  return dib;
}

TEST(Clipboard, OffersPngBitmapAndTextToOtherPrograms) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  platform::ClipboardImage image;
  image.png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 1, 2, 3};
  image.dib_v5 = small_dib();
  ASSERT_TRUE(shell->clipboard().set_image(image).has_value());
  const std::string targets = read_with("xclip -selection clipboard -t TARGETS -o");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;
  const std::string png = read_with("xclip -selection clipboard -t image/png -o");
  EXPECT_EQ(png, std::string(image.png.begin(), image.png.end()));
  const std::string bmp = read_with("xclip -selection clipboard -t image/bmp -o");
  ASSERT_EQ(bmp.size(), 14 + image.dib_v5.size());
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(static_cast<unsigned char>(bmp[10]), 14 + 124);  // pixels right after the header
  EXPECT_EQ(bmp.substr(14), std::string(image.dib_v5.begin(), image.dib_v5.end()));

  // From a worker thread too: the call waits for the main thread.
  platform::Status from_worker = platform::fail("not run");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    from_worker = shell->clipboard().set_text("  héllo 世界\n");
    done = true;
  });
  pump_until([&] { return done.load(); });
  worker.join();
  ASSERT_TRUE(from_worker.has_value());
  EXPECT_EQ(read_with("xclip -selection clipboard -t UTF8_STRING -o"), "  héllo 世界\n");
  // The MIME text target carries CRLF line ends, as the freedesktop convention
  // for text/plain has it; readers turn them back.
  EXPECT_EQ(read_with("xclip -selection clipboard -t text/plain\\;charset=utf-8 -o"),
            "  héllo 世界\r\n");
}

TEST(Clipboard, BitmapFilesFromDeviceIndependentBitmaps) {
  using platform::gtk::bitmap_file_from_dib;
  auto v5 = bitmap_file_from_dib(small_dib());
  ASSERT_TRUE(v5.has_value());
  EXPECT_EQ(v5->size(), 14u + 128u);
  EXPECT_EQ((*v5)[2], 14 + 128);  // file size, little-endian
  // A 40-byte header with bit fields: the three masks come before the pixels.
  std::vector<std::uint8_t> info(40 + 12 + 4, 0);
  info[0] = 40;
  info[16] = 3;
  auto with_masks = bitmap_file_from_dib(info);
  ASSERT_TRUE(with_masks.has_value());
  EXPECT_EQ((*with_masks)[10], 14 + 52);
  for (auto bad : {std::vector<std::uint8_t>(10, 0), std::vector<std::uint8_t>(40, 0), [] {
                     std::vector<std::uint8_t> d(50, 0);
                     d[0] = 200;
                     return d;
                   }()}) {
    auto refused = bitmap_file_from_dib(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the bitmap data is malformed");
  }
}

TEST(Tray, ReportsClicksAndOpensTheMenuOnRightRelease) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  std::vector<platform::TrayIconEvent> icon_events;
  std::vector<std::string> chosen;
  platform::TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Kivo Rulo";
  spec.menu = {platform::MenuItem{"capture", "开始截图", true, std::nullopt},
               platform::MenuSeparator{},
               platform::MenuItem{"quit", "退出 Kivo Rulo", true, std::nullopt}};
  spec.on_icon_event = [&](const platform::TrayIconEvent& e) { icon_events.push_back(e); };
  spec.on_menu_event = [&](const std::string& id) { chosen.push_back(id); };
  auto* desktop_tray = dynamic_cast<platform::gtk::DesktopTray*>(&shell->tray());
  ASSERT_NE(desktop_tray, nullptr);
  ASSERT_TRUE(desktop_tray->build(spec).has_value());
  EXPECT_FALSE(desktop_tray->build(spec).has_value());
  platform::gtk::StatusTray* tray = &desktop_tray->status_tray();

  const auto click = [&](GdkEventType type, guint button) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = button;
    event->button.x_root = 12;
    event->button.y_root = 34;
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(
        tray->status_icon(),
        type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event", event,
        &handled);
    gdk_event_free(event);
    return handled;
  };
  EXPECT_TRUE(click(GDK_BUTTON_PRESS, 1));
  EXPECT_TRUE(click(GDK_BUTTON_RELEASE, 1));
  EXPECT_FALSE(gtk_widget_get_visible(tray->menu()) && gtk_widget_get_mapped(tray->menu()));
  EXPECT_TRUE(click(GDK_BUTTON_RELEASE, 3));
  ASSERT_EQ(icon_events.size(), 3u);
  EXPECT_EQ(icon_events[0].state, platform::ButtonState::kDown);
  EXPECT_EQ(icon_events[1].kind, platform::TrayIconEvent::Kind::kClick);
  EXPECT_EQ(icon_events[1].button, platform::MouseButton::kLeft);
  EXPECT_EQ(icon_events[1].state, platform::ButtonState::kUp);
  EXPECT_EQ(icon_events[1].icon_id, "main");
  EXPECT_EQ(icon_events[1].cursor.x, 12);
  EXPECT_EQ(icon_events[2].button, platform::MouseButton::kRight);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(tray->menu()) != FALSE; }));

  GList* items = gtk_container_get_children(GTK_CONTAINER(tray->menu()));
  ASSERT_EQ(g_list_length(items), 3u);
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 2)));
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 0)));
  g_list_free(items);
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "capture"}));
}

}  // namespace
}  // namespace kivo::testing_support
