/*
 * Converts a rectangle drawn on the page into whole capture pixels. The caller rejects an unusable
 * viewport with viewport_is_valid beforehand, because map_selection divides by both viewport
 * sides. The two axes then go through map_axis independently, and the result is refused when a
 * side is too short or the capture too large.
 */
#include "shell/selection_mapping.hpp"

#include <algorithm>
#include <cmath>

#include "shell/messages.hpp"
#include "support/saturating.hpp"

namespace kivo::shell {
namespace {

struct Span {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

// One axis: `edge` and `extent` in page pixels, `scale` capture pixels per
// page pixel, `limit` the capture's size on this axis.
Span map_axis(double edge, double extent, double scale, std::uint32_t limit) {
  double start = std::floor(edge * scale);
  double length = std::round(extent * scale);
  // With edge -10, extent 50 and scale 2, start is -20 and length 100, which becomes start 0 and
  // length 80.
  if (start < 0) {
    // The drag began outside the page: only the part inside was selected.
    length += start;
    start = 0;
  }
  if (std::isnan(start)) start = 0;
  // Zero and negative lengths become 1 too, which map_selection then refuses as too small.
  if (!(length >= 1)) length = 1;  // also NaN
  // A start at or past the limit leaves no room and gives length 0. With limit 1920 and start
  // 1900, a length of 100 is cut to 20.
  const double room = start >= limit ? 0.0 : static_cast<double>(limit) - start;
  length = std::min(length, room);
  return {support::trunc_to_u32(start), support::trunc_to_u32(length)};
}

}  // namespace

bool viewport_is_valid(const SelectionRequest& request) {
  return request.viewport_width > 0 && request.viewport_height > 0;
}

std::expected<CaptureRect, std::string> map_selection(std::uint32_t capture_width,
                                                      std::uint32_t capture_height,
                                                      const SelectionRequest& request) {
  const double sx = static_cast<double>(capture_width) / request.viewport_width;
  const double sy = static_cast<double>(capture_height) / request.viewport_height;

  const Span horizontal = map_axis(request.x, request.width, sx, capture_width);
  if (horizontal.length < kMinSelectionSide) {
    return std::unexpected(std::string(kSelectionTooSmall));
  }
  const Span vertical = map_axis(request.y, request.height, sy, capture_height);
  if (vertical.length < kMinSelectionSide) {
    return std::unexpected(std::string(kSelectionTooSmall));
  }
  // Widened before multiplying, since the product of two 32-bit sides can wrap.
  if (std::uint64_t{capture_width} * capture_height >= kMaxCapturePixels) {
    return std::unexpected(std::string(kCapturePixelSizeInvalid));
  }
  return CaptureRect{horizontal.start, vertical.start, horizontal.length, vertical.length};
}

}  // namespace kivo::shell
