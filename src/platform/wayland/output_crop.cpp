/*
 * Cuts one output out of a picture of the whole layout and brings it to the output's physical
 * size. crop_output scales the output's rectangle by what picture_scale finds, then copies the
 * pixels row by row or has area_resample average them. picture_scale rests on bounds_of, which
 * checks each output first, so the layout's width is positive when it is divided by. The remaining
 * functions work out where an output lies among the monitors and how large it is.
 */
#include "platform/wayland/output_crop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/wayland/messages.hpp"

namespace kivo::platform::wayland {
namespace {

struct Bounds {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
};

bool usable(const OutputGeometry& o) {
  return o.width > 0 && o.height > 0 && std::isfinite(o.scale) && o.scale > 0 && o.scale <= 16;
}

std::string number(double v) {
  // to_string gives six decimals: 1.500000 loses its zeros and becomes 1.5, while 2.000000 is cut
  // back to the dot, which the last step drops to leave 2.
  std::string text = std::to_string(v);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

Result<Bounds> bounds_of(std::span<const OutputGeometry> layout) {
  if (layout.empty()) return fail(std::string(kNoOutputs));
  // Starts inside out so that the first output sets all four sides, negative positions included.
  // 1920 x 1080 at 0,0 beside 1280 x 720 at 1920,0 gives left 0, top 0, right 3200, bottom 1080.
  Bounds b{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
           std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const OutputGeometry& o = layout[i];
    if (!usable(o)) {
      return fail(fill(kUnusableOutput, {std::to_string(i), std::to_string(o.width),
                                         std::to_string(o.height), number(o.scale)}));
    }
    b.left = std::min<std::int64_t>(b.left, o.x);
    b.top = std::min<std::int64_t>(b.top, o.y);
    b.right = std::max<std::int64_t>(b.right, std::int64_t{o.x} + o.width);
    b.bottom = std::max<std::int64_t>(b.bottom, std::int64_t{o.y} + o.height);
  }
  return b;
}

// Each target pixel is the mean of the source area it covers (the parts of
// pixels it covers partly weighed by how much): a block average for a whole
// ratio, and no pixel of the area left out for any other.
void area_resample(const RgbaImage& src, double sx, double sy, double sw, double sh,
                   RgbaImage& out) {
  // Source pixels per target pixel. With 3 source pixels for 2 targets fx is 1.5: the first target
  // covers 0 to 1.5 with weights 1 and 0.5, the second 1.5 to 3 with weights 0.5 and 1.
  const double fx = sw / out.width;
  const double fy = sh / out.height;
  std::vector<double> row(std::size_t{out.width} * 3);
  for (std::uint32_t ty = 0; ty < out.height; ++ty) {
    std::fill(row.begin(), row.end(), 0.0);
    const double y0 = sy + ty * fy;
    const double y1 = y0 + fy;
    double total_y = 0;
    for (auto y = static_cast<std::int64_t>(std::floor(y0)); y < y1; ++y) {
      const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
      if (wy <= 0 || y < 0 || y >= src.height) continue;
      total_y += wy;
      const std::uint8_t* line = src.pixels.data() + std::size_t(y) * src.width * 4;
      for (std::uint32_t tx = 0; tx < out.width; ++tx) {
        const double x0 = sx + tx * fx;
        const double x1 = x0 + fx;
        for (auto x = static_cast<std::int64_t>(std::floor(x0)); x < x1; ++x) {
          const double wx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
          if (wx <= 0 || x < 0 || x >= src.width) continue;
          const std::uint8_t* p = line + std::size_t(x) * 4;
          double* acc = row.data() + std::size_t{tx} * 3;
          acc[0] += p[0] * wx * wy;
          acc[1] += p[1] * wx * wy;
          acc[2] += p[2] * wx * wy;
        }
      }
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{ty} * out.width * 4;
    for (std::uint32_t tx = 0; tx < out.width; ++tx, dst += 4) {
      const double x0 = sx + tx * fx;
      // Clipped to the picture as the sums above are, so a target that reaches past the edge is
      // the mean of the part inside and does not come out darker.
      const double wx_total = std::min<double>(x0 + fx, src.width) - std::max<double>(x0, 0);
      const double weight = total_y * wx_total;
      for (int c = 0; c < 3; ++c) {
        const double v = weight > 0 ? row[std::size_t{tx} * 3 + c] / weight : 0;
        dst[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
      }
      dst[3] = 255;
    }
  }
}

}  // namespace

PhysicalSize physical_size(const OutputGeometry& output) {
  // lround takes halves away from zero: 1707 logical pixels at scale 1.5 are 2560.5, which gives
  // 2561.
  return {static_cast<std::uint32_t>(std::lround(output.width * output.scale)),
          static_cast<std::uint32_t>(std::lround(output.height * output.scale))};
}

double position_scale(std::span<const OutputGeometry> layout) {
  // 1 is the least this returns, also for an empty layout; unusable outputs are passed over, not
  // reported.
  double scale = 1.0;
  for (const OutputGeometry& o : layout) {
    if (usable(o)) scale = std::max(scale, o.scale);
  }
  return scale;
}

Monitor monitor_of(const OutputGeometry& output, double position_scale) {
  // Position and size use different scales: beside an output of scale 2, one of scale 1 at x 1920
  // starts at 3840 but is still only its logical width across.
  return {{static_cast<std::int32_t>(std::lround(output.x * position_scale)),
           static_cast<std::int32_t>(std::lround(output.y * position_scale))},
          physical_size(output),
          output.scale};
}

Result<double> picture_scale(std::uint32_t width, std::uint32_t height,
                             std::span<const OutputGeometry> layout) {
  auto bounds = bounds_of(layout);
  if (!bounds) return std::unexpected(bounds.error());
  const double lw = static_cast<double>(bounds->right - bounds->left);
  const double lh = static_cast<double>(bounds->bottom - bounds->top);
  // A 2561 x 1440 picture of a 1707 x 960 layout gives about 1.5003; 960 times that is some 0.28
  // off 1440, within the pixel allowed below.
  const double scale = width / lw;
  // Each side may be a pixel off the other's scale, where a fractional
  // scale rounded the picture's size.
  if (width == 0 || height == 0 || std::abs(lh * scale - height) > 1.0) {
    return fail(fill(kPictureNotLayout,
                     {std::to_string(width), std::to_string(height), number(lw), number(lh)}));
  }
  return scale;
}

Result<RgbaImage> crop_output(const RgbaImage& whole, std::span<const OutputGeometry> layout,
                              std::size_t index) {
  if (index >= layout.size()) return fail(fill(kNoSuchOutput, {std::to_string(index)}));
  // Both the copy and the average find pixels by width and height alone, so the buffer has to hold
  // exactly that many.
  if (whole.pixels.size() != std::size_t{whole.width} * whole.height * 4) {
    return fail(fill(kPictureNotLayout,
                     {std::to_string(whole.width), std::to_string(whole.height), "?", "?"}));
  }
  auto scale = picture_scale(whole.width, whole.height, layout);
  if (!scale) return std::unexpected(scale.error());
  auto bounds = bounds_of(layout);
  const OutputGeometry& o = layout[index];
  const double sx = (o.x - bounds->left) * *scale;
  const double sy = (o.y - bounds->top) * *scale;
  const double sw = o.width * *scale;
  const double sh = o.height * *scale;

  RgbaImage out;
  const PhysicalSize size = physical_size(o);
  out.width = size.width;
  out.height = size.height;
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  const auto ix = std::lround(sx);
  const auto iy = std::lround(sy);
  const bool whole_pixels = std::abs(sx - ix) < 1e-9 && std::abs(sy - iy) < 1e-9;
  // Take a 7680 x 2160 picture of two 1920 x 1080 outputs side by side, so drawn at scale 2. The
  // output of scale 2 covers 3840 pixels and needs 3840, a copy; one of scale 1 needs 1920, so
  // each of its pixels averages a 2 x 2 block. The last two tests keep the copy inside the
  // picture.
  if (whole_pixels && std::lround(sw) == out.width && std::lround(sh) == out.height &&
      ix + out.width <= whole.width && iy + out.height <= whole.height) {
    // The picture's scale is the output's: its pixels as they are.
    const std::size_t row_bytes = std::size_t{out.width} * 4;
    for (std::uint32_t y = 0; y < out.height; ++y) {
      const std::uint8_t* src =
          whole.pixels.data() + (std::size_t(iy) + y) * whole.width * 4 + std::size_t(ix) * 4;
      std::copy_n(src, row_bytes, out.pixels.data() + y * row_bytes);
    }
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    return out;
  }
  area_resample(whole, sx, sy, sw, sh, out);
  return out;
}

}  // namespace kivo::platform::wayland
