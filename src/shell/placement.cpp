/*
 * Computes window positions and sizes in physical pixels from logical sizes, the monitor's scale
 * and its bounds. The placement functions scale the size, adjust the wanted position against the
 * right or bottom edge, and apply the left or top edge last, so that edge wins when a window does
 * not fit. They keep no state.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/saturating.hpp"

namespace kivo::shell {
namespace {

using support::round_to_i32;
using support::round_to_u32;
using support::trunc_to_i32;

// Physical pixels at every scale, unlike the toolbar's offsets, which go through scaled().
constexpr std::int64_t kPanelMargin = 12;

std::int32_t saturate_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// trunc(n × scale) as a signed 32-bit value.
std::int64_t scaled(double n, double scale) { return trunc_to_i32(n * scale); }

// NaN has no place in a clamp; a height that is not a number takes the lower limit.
double clamp_height(double value, double low, double high) {
  if (std::isnan(value)) return low;
  return std::clamp(value, low, high);
}

}  // namespace

ToolbarPlacement place_toolbar(platform::CursorPosition cursor, const platform::Monitor& monitor) {
  const double s = monitor.scale_factor;
  const std::int64_t w = round_to_u32(kToolbarSize.width * s);
  const std::int64_t h = round_to_u32(kToolbarSize.height * s);
  const std::int64_t mx = monitor.position.x;
  const std::int64_t my = monitor.position.y;
  const std::int64_t right = mx + std::int64_t{monitor.size.width};
  const std::int64_t bottom = my + std::int64_t{monitor.size.height};
  const std::int64_t cx = round_to_i32(cursor.x);
  const std::int64_t cy = round_to_i32(cursor.y);

  // At scale 1.5 the toolbar is 360 by 63. On a 1920 by 1080 monitor at the origin, a cursor at
  // (1800, 1050) gives x = 1815, which would end at 2175, so x becomes 1920 - 372 = 1548; y = 1068
  // would end at 1131, so y becomes 1050 - 81 = 969.
  std::int64_t x = cx + scaled(10, s);
  if (x + w > right) x = right - (w + scaled(8, s));
  std::int64_t y = cy + scaled(12, s);
  if (y + h > bottom) y = cy - (scaled(12, s) + h);
  x = std::max(x, mx);
  y = std::max(y, my);
  return {{saturate_i32(x), saturate_i32(y)},
          {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}};
}

platform::PhysicalPosition place_action_panel(platform::PhysicalPosition anchor,
                                              const platform::Monitor& monitor) {
  const double s = monitor.scale_factor;
  const std::int64_t w = trunc_to_i32(kActionPanelSize.width * s);
  const std::int64_t h = trunc_to_i32(kActionPanelSize.height * s);
  const std::int64_t mx = monitor.position.x;
  const std::int64_t my = monitor.position.y;
  // A panel wider than the monitor puts the limit left of mx. std::clamp is undefined with its
  // bounds reversed like that; min followed by max gives mx.
  const std::int64_t x = std::max(
      std::min<std::int64_t>(anchor.x, mx + std::int64_t{monitor.size.width} - w - kPanelMargin),
      mx);
  const std::int64_t y = std::max(
      std::min<std::int64_t>(anchor.y, my + std::int64_t{monitor.size.height} - h - kPanelMargin),
      my);
  return {saturate_i32(x), saturate_i32(y)};
}

ActionPanelResize resize_action_panel_layout(std::int32_t top, const platform::Monitor& monitor,
                                             double requested_height) {
  const double hc =
      clamp_height(requested_height, kActionPanelMinSize.height, kActionPanelMaxSize.height);
  // Clamped first, scaled second: at scale 1.5 a request of 900 becomes 720, then 1080 pixels, and
  // on a monitor 1440 pixels high at 0 a top of 500 moves to 1440 - 1080 - 12 = 348.
  const std::int64_t ph = round_to_i32(monitor.scale_factor * hc);
  const std::int64_t my = monitor.position.y;
  const std::int64_t y2 = std::max(
      std::min<std::int64_t>(top, my + std::int64_t{monitor.size.height} - ph - kPanelMargin), my);
  return {hc, saturate_i32(y2)};
}

double clamp_settings_height(double requested_height) {
  return clamp_height(requested_height, kSettingsMinSize.height, kSettingsMaxSize.height);
}

double monitor_lookup_coordinate(double value) { return std::trunc(value); }

}  // namespace kivo::shell
