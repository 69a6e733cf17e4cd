#pragma once
// The Wayland room's own failure texts; like the rest of the shell's
// diagnostics they stay in English. A "{}" is filled by the caller.

#include <string_view>

namespace kivo::platform::wayland {

// The shortcut.
inline constexpr std::string_view kShortcutTaken =
    "the key combination is already taken by another program";
inline constexpr std::string_view kShortcutAlreadyRegistered = "shortcut {} is already registered";
inline constexpr std::string_view kPortalShortcutsFailed =
    "the desktop's shortcut portal refused the shortcut: {}";
inline constexpr std::string_view kShortcutPortalNoAnswer =
    "the desktop's portal did not answer in time";
inline constexpr std::string_view kShortcutPortalResponse = "the request ended with response {}";
inline constexpr std::string_view kGnomeKeybindingTaken =
    "the key combination is already taken by the custom shortcut \"{}\"";
inline constexpr std::string_view kSwayConfigTaken =
    "the key combination is already bound in the sway configuration";
inline constexpr std::string_view kSwayIpcFailed = "sway's IPC socket {}: {}";
inline constexpr std::string_view kSwayRefused = "sway refused the binding: {}";

}  // namespace kivo::platform::wayland
