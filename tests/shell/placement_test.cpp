/*
 * Checks the arithmetic that places and sizes the windows, using plain numbers and no running
 * shell. Positions and monitor sizes are physical pixels, while requested heights are logical and
 * get multiplied by the monitor's scale. The tables cover ordinary screens, exact edges and
 * monitors at negative coordinates; separate tests go to the ends of the 32-bit range and to
 * not-a-number input.
 */
#include "shell/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kivo::shell {
namespace {

using platform::CursorPosition;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// The origin is signed because a monitor may lie left of or above the primary one; the extent is
// unsigned.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double s) {
  return Monitor{{x, y}, {w, h}, s};
}

TEST(ToolbarPlacement, FollowsTheTable) {
  struct Case {
    const char* name;
    Monitor monitor;
    CursorPosition cursor;
    PhysicalPosition position;
    PhysicalSize size;
  };
  // At scale 1 the toolbar is 240 by 42. If it would pass the right edge it moves to 8 scaled
  // pixels inside it: 1920 - 240 - 8 = 1672. If it would pass the bottom it flips above the
  // cursor: 1070 - 42 - 12 = 1016. Touching an edge is allowed, as in 1670 + 10 + 240 = 1920. At
  // scale 1.25 the height 52.5 rounds to 53, but the offset 12.5 is cut to 12. The monitor's left
  // and top edges win last.
  const Case cases[] = {
      {"below right of the cursor",
       monitor(0, 0, 1920, 1080, 1.0),
       {100.4, 200.6},
       {110, 213},
       {240, 42}},
      {"flipped at the bottom right corner",
       monitor(0, 0, 1920, 1080, 1.0),
       {1900, 1070},
       {1672, 1016},
       {240, 42}},
      {"fractional scale rounds the size",
       monitor(0, 0, 2560, 1440, 1.25),
       {2550.5, 10.2},
       {2250, 25},
       {300, 53}},
      {"monitor left of the primary",
       monitor(-1920, 0, 1920, 1080, 1.0),
       {-5, 500},
       {-248, 512},
       {240, 42}},
      {"edge exactly on the right edge stays",
       monitor(0, 0, 1920, 1080, 1.0),
       {1670, 0},
       {1680, 12},
       {240, 42}},
      {"edge exactly on the bottom edge stays",
       monitor(0, 0, 1920, 1080, 1.0),
       {0, 1026},
       {10, 1038},
       {240, 42}},
      {"never left of or above the monitor",
       monitor(100, 100, 200, 40, 1.0),
       {150, 120},
       {100, 100},
       {240, 42}},
      {"monitor above the primary flips up",
       monitor(0, -1080, 1920, 1080, 2.0),
       {10, -20},
       {30, -128},
       {480, 84}},
      {"scale 1.5 truncates the offsets",
       monitor(0, 0, 2880, 1620, 1.5),
       {1000, 800},
       {1015, 818},
       {360, 63}},
  };
  for (const Case& c : cases) {
    const ToolbarPlacement placed = place_toolbar(c.cursor, c.monitor);
    EXPECT_EQ(placed.position, c.position) << c.name;
    EXPECT_EQ(placed.size, c.size) << c.name;
  }
}

TEST(ToolbarPlacement, SaturatesInsteadOfWrappingNearTheCoordinateLimits) {
  // A monitor whose right edge lies beyond the 32-bit range: the sums are taken
  // wide, so the toolbar lands inside the monitor instead of wrapping around.
  const Monitor far_right = monitor(kMax - 100, 0, 1000, 1000, 1.0);
  // The right edge is kMax + 900 and the toolbar would end at kMax + 200, so it fits and only the
  // offset of 10 is added.
  const ToolbarPlacement right = place_toolbar({kMax - 50.0, 10}, far_right);
  EXPECT_EQ(right.position.x, kMax - 40);
  EXPECT_EQ(right.position.y, 22);

  // Flipping above a cursor at the lowest coordinate goes below the range and
  // comes back to the monitor's top edge.
  const Monitor far_top = monitor(kMin, kMin, 300, 50, 1.0);
  // The cursor saturates to kMin. Its toolbar would end at kMin + 54, past the bottom at kMin +
  // 50, which forces the flip.
  const ToolbarPlacement top = place_toolbar({-1e12, -1e12}, far_top);
  EXPECT_EQ(top.position, (PhysicalPosition{kMin + 10, kMin}));

  // A cursor reported as not-a-number counts as 0.
  const ToolbarPlacement nan =
      place_toolbar({std::nan(""), std::nan("")}, monitor(0, 0, 800, 600, 1));
  EXPECT_EQ(nan.position, (PhysicalPosition{10, 12}));
}

TEST(ActionPanelPlacement, FollowsTheTable) {
  struct Case {
    const char* name;
    Monitor monitor;
    PhysicalPosition anchor;
    PhysicalPosition position;
  };
  // The panel is 360 by 220 logical pixels and keeps 12 physical pixels from the right and bottom:
  // 1920 - 360 - 12 = 1548. At scale 1.5 only the size grows: 2880 - 540 - 12 = 2328. On a monitor
  // too small for it, the left and top edges win.
  const Case cases[] = {
      {"toolbar at the bottom right", monitor(0, 0, 1920, 1080, 1.0), {1672, 1016}, {1548, 848}},
      {"scale 1.5 keeps 12 unscaled pixels",
       monitor(0, 0, 2880, 1620, 1.5),
       {2800, 100},
       {2328, 100}},
      {"the default anchor inside", monitor(0, 0, 1920, 1080, 1.0), {80, 80}, {80, 80}},
      {"never past the left and top edges", monitor(0, 0, 300, 200, 1.0), {250, 150}, {0, 0}},
      {"negative monitor", monitor(-1920, -200, 1920, 1080, 1.0), {-100, 700}, {-372, 648}},
      {"fractional scale truncates", monitor(0, 0, 1000, 1000, 1.25), {900, 900}, {538, 713}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_action_panel(c.anchor, c.monitor), c.position) << c.name;
  }
}

TEST(ActionPanelPlacement, SaturatesNearTheCoordinateLimits) {
  const Monitor huge = monitor(kMax - 10, kMax - 10, 4'000'000'000u, 4'000'000'000u, 1.0);
  EXPECT_EQ(place_action_panel({kMax, kMax}, huge), (PhysicalPosition{kMax, kMax}));
}

TEST(ActionPanelResize, FollowsTheTable) {
  struct Case {
    const char* name;
    Monitor monitor;
    std::int32_t top;
    double requested;
    double height;
    std::int32_t new_top;
  };
  // The height is limited to 180 through 720 first, then the top moves up if needed: 1080 - 400 -
  // 12 = 668. At scale 1.5 a height of 300.5 becomes 450.75, rounds to 451 and gives 1620 - 451 -
  // 12 = 1157. The returned height stays logical and unrounded, and is not cut to a monitor
  // shorter than it.
  const Case cases[] = {
      {"moves up to stay 12 above the bottom", monitor(0, 0, 1920, 1080, 1.0), 848, 400, 400, 668},
      {"below the minimum", monitor(0, 0, 1920, 1080, 1.0), 848, 100, 180, 848},
      {"above the maximum", monitor(0, 0, 1920, 1080, 1.0), 100, 1000, 720, 100},
      {"fractional request kept", monitor(0, 0, 1920, 1080, 1.0), 0, 300.5, 300.5, 0},
      {"scaled height rounds", monitor(0, 0, 2880, 1620, 1.5), 1300, 300.5, 300.5, 1157},
      {"top above the monitor moves down", monitor(0, 100, 1920, 1080, 1.0), 50, 200, 200, 100},
      {"never above the monitor top", monitor(0, 0, 1920, 500, 1.0), 300, 720, 720, 0},
  };
  for (const Case& c : cases) {
    const ActionPanelResize layout = resize_action_panel_layout(c.top, c.monitor, c.requested);
    EXPECT_EQ(layout.logical_height, c.height) << c.name;
    EXPECT_EQ(layout.top, c.new_top) << c.name;
  }
}

TEST(SettingsHeight, IsClampedTo220Through320) {
  EXPECT_EQ(clamp_settings_height(246), 246);
  EXPECT_EQ(clamp_settings_height(200), 220);
  EXPECT_EQ(clamp_settings_height(400), 320);
  EXPECT_EQ(clamp_settings_height(266.5), 266.5);
  // Not-a-number falls back to the lower bound, so the result is a usable height.
  EXPECT_EQ(clamp_settings_height(std::nan("")), 220);
}

}  // namespace
}  // namespace kivo::shell
