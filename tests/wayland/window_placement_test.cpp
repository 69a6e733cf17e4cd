#include "platform/wayland/window_placement.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kivo::platform::wayland {
namespace {

// Two outputs side by side, the second at scale 2: positions in physical
// pixels of the desktop count at scale 2, so the second starts at 3840.
const std::vector<OutputGeometry> kLayout{{0, 0, 1920, 1080, 1.0}, {1920, 0, 1280, 720, 2.0}};
constexpr double kPositionScale = 2.0;

TEST(WindowPlacement, MarginsPutTheCornerAtThePhysicalPointOfEachOutput) {
  struct Case {
    std::size_t output;
    PhysicalPosition corner;
    int width, height;
    Margins margins;
  };
  const Case cases[] = {
      // The toolbar beside a release at (1000, 700) on the scale-2 output.
      {1, {3840 + 1020, 724}, 240, 42, {510, 362, 1280 - 510 - 240, 720 - 362 - 42}},
      // At the output's corner, and touching its far edges.
      {1, {3840, 0}, 360, 220, {0, 0, 920, 500}},
      {1, {3840 + 2560 - 720, 1440 - 440}, 360, 220, {920, 500, 0, 0}},
      // The scale-1 output: physical pixels are its logical ones.
      {0, {1540, 80}, 360, 220, {1540, 80, 20, 780}},
  };
  for (const Case& c : cases) {
    const OutputGeometry& o = kLayout[c.output];
    const Margins m = margins_for(o, kPositionScale, c.corner, c.width, c.height);
    EXPECT_EQ(m, c.margins) << c.corner.x << "," << c.corner.y;
    // Every edge is given: the rectangle the compositor makes is the window's.
    EXPECT_EQ(o.width - m.left - m.right, c.width);
    EXPECT_EQ(o.height - m.top - m.bottom, c.height);
    EXPECT_EQ(corner_of(o, kPositionScale, m), c.corner);
  }
}

TEST(WindowPlacement, AMoveKeepsTheSizeAndTheWholeWindowOnItsOutput) {
  const OutputGeometry& o = kLayout[1];
  const Margins start = margins_for(o, kPositionScale, {3840 + 200, 100}, 360, 220);
  struct Case {
    int dx, dy;
    int left, top;
  };
  const Case cases[] = {
      {30, -20, 130, 30},      // inside: by the pointer's way
      {-500, -500, 0, 0},      // past the top-left corner: stops at the edges
      {5000, 5000, 920, 500},  // past the far edges: stops with the window whole
  };
  for (const Case& c : cases) {
    const Margins m = moved_within(o, start, c.dx, c.dy);
    EXPECT_EQ(m.left, c.left) << c.dx;
    EXPECT_EQ(m.top, c.top) << c.dy;
    EXPECT_EQ(o.width - m.left - m.right, 360);
    EXPECT_EQ(o.height - m.top - m.bottom, 220);
  }
}

}  // namespace
}  // namespace kivo::platform::wayland
