// Screen capture from the X server: the pixel conversion, both reading
// methods, the monitor lookup, and the curtain over the screen.
#include <gtest/gtest.h>

#include <vector>

#include "platform/gtk/x11_screen_capture.hpp"
#include "x_fixtures.hpp"
#include "xvfb_environment.hpp"

KIVO_XVFB_TEST_ENVIRONMENT(3840, 1080);

namespace kivo::testing_support {
namespace {

using platform::gtk::convert_to_rgba;
using platform::gtk::X11ScreenCapture;
using platform::gtk::XPixelFormat;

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

}  // namespace
}  // namespace kivo::testing_support
