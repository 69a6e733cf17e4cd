#pragma once
// Maps a selection rectangle from overlay-page pixels to capture pixels.

#include <cstdint>
#include <expected>
#include <string>

#include "shell/selection_request.hpp"

namespace kivo::shell {

// A rectangle inside the capture, in capture pixels.
struct CaptureRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

// Captures of this many pixels or more are refused.
inline constexpr std::uint64_t kMaxCapturePixels = std::uint64_t{1} << 30;
// A selection narrower or lower than this (in capture pixels) is refused.
inline constexpr std::uint32_t kMinSelectionSide = 4;

// The part of a W × H capture that the request selects. The left and top
// edges are the scaled page edges (floored), the width and height the scaled
// page extents (rounded half away from zero), each limited to the capture.
// A rectangle that starts left of or above the page keeps its right or bottom
// edge where the user released it: the part outside the page is not selected.
// Fails with "截图区域太小。" below 4 pixels either way and with
// "截图像素尺寸无效。" for captures of 2^30 pixels or more. The viewport is
// checked by the caller before it takes the capture lock.
std::expected<CaptureRect, std::string> map_selection(std::uint32_t capture_width,
                                                      std::uint32_t capture_height,
                                                      const SelectionRequest& request);

// Whether the page reported a usable viewport (both sides above 0).
bool viewport_is_valid(const SelectionRequest& request);

}  // namespace kivo::shell
