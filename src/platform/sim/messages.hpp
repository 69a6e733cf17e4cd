#pragma once
// The simulated shell's own failure texts. Tests compare them byte for byte;
// the program passes them on like any platform text.

namespace kivo::platform::sim {

inline constexpr const char* kLabelTaken = "a window with this label already exists";
inline constexpr const char* kEmptyLabel = "a window label must not be empty";
inline constexpr const char* kWindowDestroyed = "the window has been destroyed";
inline constexpr const char* kNoSuchWindow = "no window with this label";
inline constexpr const char* kShellGone = "the shell has gone";
inline constexpr const char* kNotMainThread = "only the main thread may do this";
inline constexpr const char* kNoCacheDir = "no cache directory could be made";
inline constexpr const char* kSetupAlreadyRan = "setup has already run";
// Prefix of the rejection of a command no handler claimed; the command name follows.
inline constexpr const char* kCommandNotFound = "command not found: ";
inline constexpr const char* kNotAChannel = "argument is not a channel";
inline constexpr const char* kChannelClosed = "the channel has been closed";
inline constexpr const char* kChannelWindowGone = "the window of the channel has gone";
inline constexpr const char* kNoCaptureMonitor = "no monitor contains the point";
inline constexpr const char* kCaptureMonitorGone = "the monitor is not connected";
inline constexpr const char* kCurtainsLowered =
    "the curtains were lowered before a monitor was chosen";
// What the X server answers when another client holds a key grab.
inline constexpr const char* kShortcutTaken =
    "BadAccess (attempt to access private resource denied): the key combination is grabbed by "
    "another client";
inline constexpr const char* kShortcutAlreadyRegistered = "the shortcut is already registered";
inline constexpr const char* kNoShortcutHandler = "no handler is registered for the shortcut";
inline constexpr const char* kTrayNotBuilt = "the tray icon has not been built";

}  // namespace kivo::platform::sim
