#include "platform/wayland/output_crop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace kivo::platform::wayland {
namespace {

using Pixel = std::array<std::uint8_t, 3>;
using Paint = std::function<Pixel(std::uint32_t x, std::uint32_t y)>;

RgbaImage picture(std::uint32_t width, std::uint32_t height, const Paint& paint) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Pixel p = paint(x, y);
      std::uint8_t* d = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      d[0] = p[0];
      d[1] = p[1];
      d[2] = p[2];
      d[3] = 200;  // the picture's alpha is not the capture's
    }
  }
  return image;
}

// A pattern in which neighbouring pixels differ, so a cut one pixel off or a
// blended pixel shows.
Pixel pattern(std::uint32_t x, std::uint32_t y, std::uint8_t tag) {
  return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 11 + x),
          static_cast<std::uint8_t>(((x + y) % 2 ? 40 : 200) + tag)};
}

// The desktop's picture drawn from each output's own pixels at the picture's
// scale: an output of the picture's scale as it is, one of a smaller scale
// enlarged by whole pixels (each of its pixels a block).
RgbaImage desktop_picture(const std::vector<OutputGeometry>& layout, double scale,
                          std::uint32_t width, std::uint32_t height) {
  return picture(width, height, [&](std::uint32_t px, std::uint32_t py) -> Pixel {
    std::int32_t left = layout[0].x;
    std::int32_t top = layout[0].y;
    for (const auto& o : layout) {
      left = std::min(left, o.x);
      top = std::min(top, o.y);
    }
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const OutputGeometry& o = layout[i];
      // The picture's pixel in the output's own pixels (a hair of slack
      // for the division's rounding).
      const double fx = (px - (o.x - left) * scale) * o.scale / scale + 1e-9;
      const double fy = (py - (o.y - top) * scale) * o.scale / scale + 1e-9;
      if (fx < 0 || fy < 0 || fx >= o.width * o.scale || fy >= o.height * o.scale) continue;
      const auto ox = static_cast<std::uint32_t>(fx);
      const auto oy = static_cast<std::uint32_t>(fy);
      return pattern(ox, oy, static_cast<std::uint8_t>(i));
    }
    return {0, 0, 0};
  });
}

struct CropCase {
  const char* name;
  std::vector<OutputGeometry> layout;
  double picture_scale;
  std::uint32_t picture_width;
  std::uint32_t picture_height;
};

TEST(OutputCrop, EachOutputComesOutAtItsPhysicalPixelsExactly) {
  const std::vector<CropCase> cases = {
      {"one output", {{0, 0, 64, 48, 1}}, 1, 64, 48},
      {"one output at scale 2", {{0, 0, 32, 24, 2}}, 2, 64, 48},
      // As sway draws its layout: at the largest scale, the smaller output
      // enlarged, the space below the shorter output black.
      {"scales 1 and 2 side by side", {{0, 0, 40, 30, 1}, {40, 0, 20, 12, 2}}, 2, 120, 60},
      {"scale 2 left of scale 1, negative positions",
       {{-20, -6, 20, 12, 2}, {0, 0, 40, 30, 1}},
       2,
       120,
       72},
      {"stacked, scale 3 under scale 1", {{0, 0, 30, 10, 1}, {5, 10, 10, 8, 3}}, 3, 90, 54},
      // A desktop that draws at the smallest scale: the larger output is cut
      // at its own pixels all the same, each enlarged from one.
      {"drawn at the smaller scale", {{0, 0, 40, 30, 1}, {40, 0, 20, 12, 2}}, 1, 60, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage whole =
        desktop_picture(c.layout, c.picture_scale, c.picture_width, c.picture_height);
    for (std::size_t i = 0; i < c.layout.size(); ++i) {
      SCOPED_TRACE("output " + std::to_string(i));
      auto cut = crop_output(whole, c.layout, i);
      ASSERT_TRUE(cut.has_value()) << cut.error();
      const PhysicalSize size = physical_size(c.layout[i]);
      ASSERT_EQ(cut->width, size.width);
      ASSERT_EQ(cut->height, size.height);
      const double ratio = c.picture_scale / c.layout[i].scale;
      std::size_t wrong = 0;
      for (std::uint32_t y = 0; y < cut->height; ++y) {
        for (std::uint32_t x = 0; x < cut->width; ++x) {
          // Drawn at a smaller scale than its own, the output shows one of
          // each block of its pixels, enlarged.
          const auto own = [&](std::uint32_t v) {
            return static_cast<std::uint32_t>(std::floor(std::floor(v * ratio) / ratio));
          };
          const Pixel want = pattern(own(x), own(y), static_cast<std::uint8_t>(i));
          const std::uint8_t* p = cut->pixels.data() + (std::size_t{y} * cut->width + x) * 4;
          if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != 255) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(OutputCrop, MonitorsSitAtTheLargestScaleAndNeverOverlap) {
  // 1000 logical pixels at scale 2 beside one at scale 1: its own scale
  // for each position would put the second inside the first.
  const std::vector<OutputGeometry> layout = {{0, 0, 1000, 500, 2}, {1000, 0, 800, 600, 1}};
  const double scale = position_scale(layout);
  EXPECT_EQ(scale, 2);
  EXPECT_EQ(monitor_of(layout[0], scale), (Monitor{{0, 0}, {2000, 1000}, 2}));
  EXPECT_EQ(monitor_of(layout[1], scale), (Monitor{{2000, 0}, {800, 600}, 1}));
  const std::vector<OutputGeometry> left = {{-640, -100, 640, 360, 1}, {0, 0, 960, 540, 2}};
  EXPECT_EQ(monitor_of(left[0], position_scale(left)), (Monitor{{-1280, -200}, {640, 360}, 1}));
}

TEST(OutputCrop, RefusesAPictureOrLayoutItCannotCut) {
  const std::vector<OutputGeometry> two = {{0, 0, 40, 30, 1}, {40, 0, 20, 12, 2}};
  const RgbaImage right_shape = picture(120, 60, [](auto, auto) { return Pixel{}; });
  struct Bad {
    const char* name;
    RgbaImage whole;
    std::vector<OutputGeometry> layout;
    std::size_t index;
    const char* text;
  };
  const std::vector<Bad> cases = {
      {"not the layout's shape", picture(120, 90, [](auto, auto) { return Pixel{}; }), two, 0,
       "the desktop's picture is 120 x 90 pixels, which is not the shape of its 60 x 30 layout"},
      {"no such output", right_shape, two, 2, "there is no output 2 in the layout"},
      {"no outputs", right_shape, {}, 0, "there is no output 0 in the layout"},
      {"an empty output",
       right_shape,
       {{0, 0, 60, 30, 2}, {60, 0, 0, 10, 1}},
       0,
       "output 1 has an unusable size or scale (0 x 10 at scale 1)"},
      {"a scale of nothing",
       right_shape,
       {{0, 0, 60, 30, 0}},
       0,
       "output 0 has an unusable size or scale (60 x 30 at scale 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = crop_output(c.whole, c.layout, c.index);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), c.text);
  }
}

}  // namespace
}  // namespace kivo::platform::wayland
