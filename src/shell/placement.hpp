#pragma once
// Where the toolbar and the action panel go, and how the action panel's
// height request moves it: pure arithmetic on physical pixels of one monitor.
//
// Sums and differences of positions and sizes are taken in 64-bit arithmetic
// and saturated to the signed 32-bit range only at the end, so a monitor near
// the edge of the coordinate space cannot wrap a window to the far side.

#include <cstdint>

#include "platform/types.hpp"

namespace kivo::shell {

// Logical sizes of the windows.
inline constexpr platform::LogicalSize kToolbarSize{240, 42};
inline constexpr platform::LogicalSize kActionPanelSize{360, 220};
inline constexpr platform::LogicalSize kActionPanelMinSize{360, 180};
inline constexpr platform::LogicalSize kActionPanelMaxSize{360, 720};
inline constexpr platform::LogicalSize kSettingsSize{360, 230};
inline constexpr platform::LogicalSize kSettingsMinSize{360, 220};
inline constexpr platform::LogicalSize kSettingsMaxSize{360, 320};

// The anchor of an action panel when neither the toolbar nor the settings
// window can give one.
inline constexpr platform::PhysicalPosition kDefaultPanelAnchor{80, 80};

// The toolbar's physical size and top-left corner for a cursor on a monitor:
// right of and below the cursor, flipped left of the right edge or above the
// cursor when it would cross the monitor's right or bottom edge, and never
// left of or above the monitor.
struct ToolbarPlacement {
  platform::PhysicalPosition position;
  platform::PhysicalSize size;
};
ToolbarPlacement place_toolbar(platform::CursorPosition cursor, const platform::Monitor& monitor);

// The action panel's top-left corner: the anchor, moved left or up as far as
// needed to keep the panel 12 pixels inside the monitor's right and bottom
// edges, but never past its left or top edge.
platform::PhysicalPosition place_action_panel(platform::PhysicalPosition anchor,
                                              const platform::Monitor& monitor);

// A height request of the action panel: the clamped logical height, and the
// panel's new top edge (equal to `top` when it need not move).
struct ActionPanelResize {
  double logical_height = 0;
  std::int32_t top = 0;
};
ActionPanelResize resize_action_panel_layout(std::int32_t top, const platform::Monitor& monitor,
                                             double requested_height);

// A height request of the settings window, clamped to its limits.
double clamp_settings_height(double requested_height);

// The point used to find the monitor of a floating position: cut toward zero.
double monitor_lookup_coordinate(double value);

}  // namespace kivo::shell
