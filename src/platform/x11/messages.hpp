/*
 * Holds fixed failure texts as views on string literals, valid for the whole run, and brings
 * gtk::fill into this namespace so X11 code can complete them without naming gtk.
 */
#pragma once
// The X11 session's own failure texts (those both sessions give are in
// platform/gtk/messages.hpp). A "{}" is filled by the caller.

#include <string_view>

#include "platform/gtk/messages.hpp"

namespace kivo::platform::x11 {

using gtk::fill;

inline constexpr std::string_view kWaylandWithoutX11 =
    "Kivo Rulo needs an X11 display: this is a Wayland session without XWayland (DISPLAY is not "
    "set). Start it in an X11 session, or enable XWayland.";
inline constexpr std::string_view kGtkInitFailed = "cannot open the X11 display {}";
inline constexpr std::string_view kNotX11Display = "the display is not an X11 display";
// Size comes before position, as in "monitor 1920x1080 at (3840, 0) lies outside the screen".
inline constexpr std::string_view kCaptureOutsideScreen =
    "monitor {}x{} at ({}, {}) lies outside the screen";
inline constexpr std::string_view kCaptureXError = "X error while reading the screen: {}";
// Bits per pixel come first, then depth; the two often differ, as with depth 24 stored in 32 bits.
inline constexpr std::string_view kCaptureUnsupportedVisual =
    "unsupported screen format ({} bits per pixel, depth {})";
// Unlike kGtkInitFailed it has no place for a display name.
inline constexpr std::string_view kCannotOpenDisplay = "cannot open the X11 display";
inline constexpr std::string_view kShortcutNoKeycode = "no key on this keyboard produces {}";
inline constexpr std::string_view kShortcutXError = "X error while grabbing the key: {}";
inline constexpr std::string_view kNoMonitors = "the X server reports no monitor";

}  // namespace kivo::platform::x11
