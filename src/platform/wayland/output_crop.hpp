#pragma once
// One output's picture cut from a picture of the whole desktop.
//
// A Wayland desktop hands out one picture of its whole layout (the
// Screenshot portal), drawn at a single scale: on sway (grim) the largest
// output scale, so an output of that scale comes out pixel for pixel, and
// one of a smaller scale comes out enlarged, its pixels blended. The layout
// itself is in logical pixels; each output shows its part at its own scale.
// This cuts an output's part out and brings it to the output's physical
// pixels: a plain copy where the picture's scale is the output's, an area
// average otherwise (the enlarged output's own pixels cannot be recovered
// from the blend; a desktop-specific per-output capture gives them exactly).

#include <cstdint>
#include <span>

#include "platform/types.hpp"

namespace kivo::platform::wayland {

// An output in the layout: its logical rectangle and its own scale.
struct OutputGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
  friend bool operator==(const OutputGeometry&, const OutputGeometry&) = default;
};

// The output's physical size: its logical size times its scale.
PhysicalSize physical_size(const OutputGeometry& output);

// The scale the layout's positions are given in physical pixels: its
// largest output scale. An output's physical rectangle starts at its
// logical position times that and is its physical size: no two overlap
// (each stays inside its logical rectangle times the largest scale), and an
// output of the largest scale sits where the desktop's picture shows it.
double position_scale(std::span<const OutputGeometry> layout);
// The output as the shell sees monitors: that position, its physical size,
// its own scale.
Monitor monitor_of(const OutputGeometry& output, double position_scale);

// The scale the whole picture is drawn at: its width over the layout's
// logical width. Fails when the picture does not have the layout's shape.
Result<double> picture_scale(std::uint32_t width, std::uint32_t height,
                             std::span<const OutputGeometry> layout);

// The picture of layout[index] at its physical size. Fails when the picture
// does not have the layout's shape, or the index or an output is unusable.
Result<RgbaImage> crop_output(const RgbaImage& whole, std::span<const OutputGeometry> layout,
                              std::size_t index);

}  // namespace kivo::platform::wayland
