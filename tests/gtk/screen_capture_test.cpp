// Screen capture from the X server: the pixel conversion, both reading
// methods, the monitor lookup, and the curtain over the screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_error_trap.hpp"
#include "platform/x11/x11_screen_capture.hpp"
#include "x_fixtures.hpp"
#include "xvfb_environment.hpp"

KIVO_XVFB_TEST_ENVIRONMENT(3840, 1080);

namespace kivo::testing_support {
namespace {

using platform::x11::convert_to_rgba;
using platform::x11::X11ScreenCapture;
using platform::x11::XErrorTrap;
using platform::x11::XPixelFormat;

TEST(ConvertToRgba, ReadsEachLayoutAndSkipsRowPadding) {
  struct Case {
    const char* name;
    XPixelFormat format;
    std::vector<std::uint8_t> data;  // two pixels per row, two rows
    std::size_t stride;
  };
  // Pixels: (10,20,30) (40,50,60) / (70,80,90) (255,0,128)
  const Case cases[] = {
      {"BGRX with padding",
       {32, false, 0xff0000, 0xff00, 0xff},
       {30, 20, 10, 0, 60, 50, 40, 0, 9, 9, 9, 9, 90, 80, 70, 0, 128, 0, 255, 0, 9, 9, 9, 9},
       12},
      {"XRGB, most significant byte first",
       {32, true, 0xff0000, 0xff00, 0xff},
       {0, 10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 255, 0, 128},
       8},
      {"RGBX masks the other way",
       {32, false, 0xff, 0xff00, 0xff0000},
       {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 255, 0, 128, 0},
       8},
      {"24 bits per pixel",
       {24, false, 0xff0000, 0xff00, 0xff},
       {30, 20, 10, 60, 50, 40, 0, 0, 90, 80, 70, 128, 0, 255, 0, 0},
       8},
  };
  const std::vector<std::uint8_t> expected = {10, 20, 30, 255, 40,  50, 60,  255,
                                              70, 80, 90, 255, 255, 0,  128, 255};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(16, 0);
    ASSERT_TRUE(convert_to_rgba(c.data.data(), c.stride, 2, 2, c.format, out.data())) << c.name;
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(ConvertToRgba, ScalesNarrowChannelsAndRefusesUnknownLayouts) {
  // 16-bit 5-6-5: full red, half green, no blue.
  const std::uint16_t pixel = (31u << 11) | (32u << 5);
  const std::uint8_t data[2] = {static_cast<std::uint8_t>(pixel & 0xff),
                                static_cast<std::uint8_t>(pixel >> 8)};
  std::uint8_t out[4] = {};
  ASSERT_TRUE(convert_to_rgba(data, 2, 1, 1, {16, false, 0xf800, 0x07e0, 0x001f}, out));
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 130);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 255);
  EXPECT_FALSE(convert_to_rgba(data, 2, 1, 1, {8, false, 0xe0, 0x1c, 0x03}, out));
  EXPECT_FALSE(convert_to_rgba(data, 2, 1, 1, {32, false, 0, 0xff00, 0xff}, out));
  EXPECT_FALSE(convert_to_rgba(data, 1, 1, 1, {16, false, 0xf800, 0x07e0, 0x001f}, out));
}

TEST(X11ScreenCapture, FindsMonitorsByHalfOpenRectangles) {
  define_two_monitors();
  X11ScreenCapture capture;
  struct Case {
    std::int32_t x, y;
    std::int32_t monitor_x;  // -1: none
  };
  for (const Case& c :
       {Case{0, 0, 0}, Case{1919, 1079, 0}, Case{1920, 0, 1920}, Case{3839, 1079, 1920},
        Case{3840, 0, -1}, Case{0, 1080, -1}, Case{-1, 0, -1}}) {
    auto found = capture.monitor_at(c.x, c.y);
    if (c.monitor_x < 0) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), "no monitor contains the point (" + std::to_string(c.x) + ", " +
                                   std::to_string(c.y) + ")");
    } else {
      ASSERT_TRUE(found.has_value()) << c.x;
      EXPECT_EQ(found->x, c.monitor_x);
      EXPECT_EQ(found->width, 1920u);
      EXPECT_EQ(found->height, 1080u);
    }
  }
}

TEST(X11ScreenCapture, ReadsTheMonitorsPixelsWithAndWithoutSharedMemory) {
  define_two_monitors();
  // Stripes on the right monitor; the left one stays black.
  ColourBlock red(1920, 0, 100, 1080, 0xff0000);
  ColourBlock green(2020, 0, 100, 1080, 0x00ff00);
  ColourBlock mixed(2120, 500, 1720, 580, 0x123456);
  X11ScreenCapture with_shm;
  X11ScreenCapture without_shm({.display_name = {}, .use_shm = false});
  auto monitor = with_shm.monitor_at(2000, 10);
  ASSERT_TRUE(monitor.has_value());
  auto a = with_shm.capture(*monitor);
  auto b = without_shm.capture(*monitor);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_TRUE(with_shm.last_capture_used_shm());
  EXPECT_FALSE(without_shm.last_capture_used_shm());
  ASSERT_EQ(a->width, 1920u);
  ASSERT_EQ(a->height, 1080u);
  ASSERT_EQ(a->pixels.size(), 1920u * 1080u * 4u);
  EXPECT_EQ(a->pixels, b->pixels);
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &a->pixels[(std::size_t{y} * 1920 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(99, 1079), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(100, 0), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(200, 499), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(at(1919, 1079), (std::vector<int>{0x12, 0x34, 0x56, 255}));
  // A second capture of the same size reuses the shared segment and still
  // sees the screen as it is now.
  ColourBlock blue(1920, 0, 50, 50, 0x0000ff);
  auto again = with_shm.capture(*monitor);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pixels[2], 255);
}

// What the screen shows at a point, read on a connection of its own.
std::vector<int> screen_pixel(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  XCloseDisplay(display);
  return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255),
          static_cast<int>(p & 255)};
}

TEST(X11ScreenCapture, CurtainShowsTheTintedPictureOverTheWindowsUntilLowered) {
  define_two_monitors();
  ColourBlock below(1920, 0, 1920, 1080, 0x806040);
  X11ScreenCapture capture;
  auto monitor = capture.monitor_at(2000, 10);
  ASSERT_TRUE(monitor.has_value());
  auto image = capture.capture_under_curtain(*monitor, {9, 13, 11, 87});
  ASSERT_TRUE(image.has_value()) << image.error();
  // The capture is the picture itself, not the curtain's tinted copy of it.
  ASSERT_EQ(image->pixels.size(), 1920u * 1080u * 4u);
  EXPECT_EQ((std::vector<int>(image->pixels.begin(), image->pixels.begin() + 4)),
            (std::vector<int>{0x80, 0x60, 0x40, 255}));
  EXPECT_TRUE(capture.curtain_up());
  // c * (1 - 87/255) + tint * 87/255, rounded: (87.4, 67.7, 45.9); the left
  // monitor is not covered.
  const auto shown = screen_pixel(2000, 10);
  const std::vector<int> dimmed = {87, 68, 46};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(shown[i], dimmed[i], 1) << i;
  EXPECT_EQ(screen_pixel(100, 10), (std::vector<int>{0, 0, 0}));

  capture.lower_curtain();
  EXPECT_FALSE(capture.curtain_up());
  EXPECT_EQ(screen_pixel(2000, 10), (std::vector<int>{0x80, 0x60, 0x40}));
  capture.lower_curtain();  // nothing up: nothing happens
}

TEST(X11ScreenCapture, RefusesAMonitorOutsideTheScreen) {
  X11ScreenCapture capture;
  auto image = capture.capture({3000, 0, 1920, 1080, 0});
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "monitor 1920x1080 at (3000, 0) lies outside the screen");
  auto curtained = capture.capture_under_curtain({3000, 0, 1920, 1080, 0}, {0, 0, 0, 128});
  ASSERT_FALSE(curtained.has_value());
  EXPECT_EQ(curtained.error(), image.error());
  EXPECT_FALSE(capture.curtain_up());
}

// Changes the screen as a user does with a monitor plugged in or a mode
// raised; xrandr returns once the server has made the change.
void xrandr(const std::string& arguments) {
  ASSERT_EQ(std::system(("xrandr " + arguments + " >/dev/null 2>&1").c_str()), 0) << arguments;
}

TEST(X11ScreenCapture, FollowsTheScreenAsItGrowsShrinksAndGainsOrLosesMonitors) {
  // The program starts on a small screen...
  xrandr("--newmode kivo1920 148.5 1920 2008 2052 2200 1080 1084 1089 1125");
  xrandr("--addmode screen kivo1920");
  xrandr("--output screen --mode kivo1920");
  xrandr("--fb 1920x1080");
  X11ScreenCapture capture;
  // The same capture object throughout: its connection is opened at the first size.
  const auto capture_at = [&](std::int32_t x, std::int32_t y) -> std::string {
    auto monitor = capture.monitor_at(x, y);
    if (!monitor) return monitor.error();
    auto image = capture.capture_under_curtain(*monitor, {0, 0, 0, 0});
    capture.lower_curtain();
    if (!image) return image.error();
    return std::to_string(monitor->x) + "+" + std::to_string(image->width) + "x" +
           std::to_string(image->height);
  };
  EXPECT_EQ(capture_at(10, 10), "0+1920x1080");

  // ... which then grows: a mode raised, or a monitor plugged in.
  xrandr("--fb 3840x1080 --output screen --mode 3840x1080");
  EXPECT_EQ(capture_at(10, 10), "0+3840x1080");
  {
    ColourBlock mark(3000, 100, 10, 10, 0x00ff00);
    auto image = capture.capture({0, 0, 3840, 1080, 0});
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->pixels[(std::size_t{100} * 3840 + 3000) * 4 + 1], 255);  // the mark
  }
  xrandr("--setmonitor LEFT 1920/508x1080/286+0+0 none");
  xrandr("--setmonitor RIGHT 1920/508x1080/286+1920+0 screen");
  EXPECT_EQ(capture_at(10, 10), "0+1920x1080");
  EXPECT_EQ(capture_at(3000, 10), "1920+1920x1080");
  // The second monitor goes again, and the screen shrinks back.
  xrandr("--delmonitor LEFT");
  xrandr("--delmonitor RIGHT");
  EXPECT_EQ(capture_at(3000, 10), "0+3840x1080");
  xrandr("--output screen --mode kivo1920 --fb 1920x1080");
  EXPECT_EQ(capture_at(10, 10), "0+1920x1080");
  EXPECT_EQ(capture_at(3000, 10), "no monitor contains the point (3000, 10)");
}

// An error on purpose: no window has this id.
void map_missing_window(Display* display) { XMapWindow(display, 0x7fffff); }

std::atomic<int> g_reached_process_handler{0};
int process_handler(Display*, XErrorEvent*) {
  ++g_reached_process_handler;
  return 0;
}

TEST(XErrorTrap, CatchesItsConnectionsErrorsWhileGdkTrapsItsOwnOnAnotherThread) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkDisplay* gdk = gdk_display_get_default();
  Display* gdk_x = gdk_x11_display_get_xdisplay(gdk);
  XSetErrorHandler(process_handler);

  // A worker traps the errors of a connection of its own (as the capture
  // does) while the main thread traps GDK's, which swaps the process-wide
  // handler in and out each time.
  std::atomic<bool> stop{false};
  std::atomic<int> caught{0};
  std::atomic<int> missed{0};
  std::thread worker([&] {
    Display* own = XOpenDisplay(nullptr);
    while (!stop) {
      XErrorTrap trap(own);
      map_missing_window(own);
      const auto error = trap.check();
      ++(error && error->error_code == BadWindow ? caught : missed);
    }
    XCloseDisplay(own);
  });
  int gdk_caught = 0;
  for (int i = 0; i < 2000 || caught < 200; ++i) {
    gdk_x11_display_error_trap_push(gdk);
    map_missing_window(gdk_x);
    if (gdk_x11_display_error_trap_pop(gdk) == BadWindow) ++gdk_caught;
  }
  stop = true;
  worker.join();
  EXPECT_EQ(missed, 0);
  EXPECT_GE(gdk_caught, 2000);
  EXPECT_EQ(g_reached_process_handler, 0);
  // Whatever was the process's handler is still it.
  EXPECT_EQ(XSetErrorHandler(nullptr), &process_handler);
}

TEST(XErrorTrap, NestedTrapsEachGetTheirOwnErrors) {
  Display* own = XOpenDisplay(nullptr);
  ASSERT_NE(own, nullptr);
  XSetErrorHandler(process_handler);
  {
    XErrorTrap outer(own);
    map_missing_window(own);
    {
      XErrorTrap inner(own);
      EXPECT_FALSE(inner.check().has_value());  // the outer's error came before it
      XFreePixmap(own, 0x7ffffe);
      const auto error = inner.check();
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->error_code, BadPixmap);
    }
    auto error = outer.check();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error_code, BadWindow);
    map_missing_window(own);
    EXPECT_TRUE(outer.check().has_value());
    EXPECT_FALSE(outer.check().has_value());
  }
  // Without a trap the connection's errors reach the process's handler again.
  map_missing_window(own);
  XSync(own, False);
  EXPECT_EQ(g_reached_process_handler, 1);
  XCloseDisplay(own);
}

}  // namespace
}  // namespace kivo::testing_support
