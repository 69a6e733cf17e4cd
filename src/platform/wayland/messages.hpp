/*
 * Holds the texts as compile-time strings that the capture code names when it builds an error. One
 * with braces goes through fill with a value for each pair, in the order the braces stand; one
 * without is copied whole into a std::string. A change to the number or order of the braces
 * therefore has to reach the callers as well.
 */
#pragma once
// The Wayland room's own failure texts. Like the rest of the backend's they
// reach pages as rejections and the standard error stream, so they stay in
// English. A "{}" is filled by the caller.

#include <string_view>

#include "platform/gtk/messages.hpp"

namespace kivo::platform::wayland {

using gtk::fill;

// The whole-desktop picture and the layout.
inline constexpr std::string_view kNoOutputs = "the desktop reports no outputs";
inline constexpr std::string_view kNoSuchOutput = "there is no output {} in the layout";
// Filled with the output's index counted from 0, its logical width and height, then its scale,
// such as 1, 1920, 0 and 1.5 for an output without height.
inline constexpr std::string_view kUnusableOutput =
    "output {} has an unusable size or scale ({} x {} at scale {})";
// The picture's pixels come first, the layout's logical size second. crop_output passes question
// marks for the layout when the picture's own byte count is wrong, as the layout has not been
// measured by then.
inline constexpr std::string_view kPictureNotLayout =
    "the desktop's picture is {} x {} pixels, which is not the shape of its {} x {} layout";

// The Screenshot portal.
inline constexpr std::string_view kPortalUnreachable =
    "the desktop's screenshot service cannot be reached: {}";
// The unit is part of the text, so the value has to be in seconds, unlike the KWin and screencopy
// time limits below, which are in milliseconds.
inline constexpr std::string_view kPortalNoAnswer =
    "the desktop's screenshot service did not answer within {} seconds";
inline constexpr std::string_view kPortalRefused =
    "the desktop refused the screenshot (no permission was given)";
inline constexpr std::string_view kPortalFailed = "the desktop could not take the screenshot";
inline constexpr std::string_view kPortalNoFile = "the desktop's screenshot names no file: {}";
inline constexpr std::string_view kPortalUnreadable = "the desktop's screenshot cannot be read: {}";
// Given both by the pipe reader and after the D-Bus call in the KWin capture, so a cancel reads
// the same wherever it was noticed.
inline constexpr std::string_view kCaptureCancelled = "the capture was cancelled";

// KWin's own screenshot interface.
inline constexpr std::string_view kKWinScreenshotNotOffered =
    "the desktop offers no KWin screenshot interface";
// Takes the D-Bus error's message, followed by the error's name in brackets when it has one.
inline constexpr std::string_view kKWinScreenshotRefused = "KWin refused the screenshot: {}";
// The braces take the rest of the sentence, verb included, such as "has no stride" or "names no
// image type".
inline constexpr std::string_view kKWinScreenshotReply = "KWin's screenshot reply {}";
inline constexpr std::string_view kKWinScreenshotFormat = "KWin's screenshot has image format {}";
inline constexpr std::string_view kKWinScreenshotShort =
    "KWin's screenshot is {} bytes, too few for {} x {} pixels {} bytes apart";
// First the size that came, then the size that physical_size works out for the output.
inline constexpr std::string_view kKWinScreenshotSize =
    "KWin's screenshot of an output is {} x {} pixels, not its {} x {}";
// Covers a pipe that cannot be made as well as one that fails or does not end in time while it is
// read.
inline constexpr std::string_view kKWinScreenshotPipe = "cannot read KWin's screenshot: {}";
inline constexpr std::string_view kKWinScreenshotNoAnswer =
    "KWin's screenshot did not come within {} ms";

// The compositor's own copy of each output (wlroots' screencopy).
inline constexpr std::string_view kScreencopyNoDisplay = "cannot connect to the Wayland display";
inline constexpr std::string_view kScreencopyNotOffered = "the compositor offers no screencopy";
// Four values: two for the position, then two for the size.
inline constexpr std::string_view kScreencopyNoOutput =
    "the compositor names no output at {},{} of {} x {}";
inline constexpr std::string_view kScreencopyFormat = "the output's frame has pixel format {}";
inline constexpr std::string_view kScreencopyTransform = "the output has transform {}";
inline constexpr std::string_view kScreencopyBadFrame =
    "the output's frame of {} x {} pixels does not fit its {} bytes";
inline constexpr std::string_view kScreencopySize =
    "the output's frame is {} x {} pixels, its output {} x {}";
inline constexpr std::string_view kScreencopyFailed = "the compositor could not copy an output";
inline constexpr std::string_view kScreencopyNoBuffer = "cannot make a buffer for a frame: {}";
inline constexpr std::string_view kScreencopyNoAnswer =
    "the compositor said nothing for {} ms while it copied the outputs";
inline constexpr std::string_view kScreencopyTooLong =
    "the compositor gave no copies of the outputs within {} ms";
inline constexpr std::string_view kScreencopyLost = "the Wayland connection broke: {}";

// The session.
inline constexpr std::string_view kNoDisplays =
    "Kivo Rulo needs a Wayland or an X11 display, but neither WAYLAND_DISPLAY nor DISPLAY is set.";
inline constexpr std::string_view kWaylandInitFailed = "cannot open the Wayland display {}";
inline constexpr std::string_view kNotWaylandDisplay = "the display is not a Wayland display";
inline constexpr std::string_view kNoPointerSeen =
    "the pointer has not been over a window of the program yet";

// The curtains.
inline constexpr std::string_view kMonitorByPointer =
    "this desktop tells no program where its pointer is: the monitor is the one the pointer "
    "enters first";
inline constexpr std::string_view kCurtainsOnMainThread =
    "the capture waits for the pointer and cannot run on the main thread";
inline constexpr std::string_view kMainLoopGone = "the main loop does not answer";

// The shortcut.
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
// Two values: the socket, then what went wrong with it.
inline constexpr std::string_view kSwayIpcFailed = "sway's IPC socket {}: {}";
inline constexpr std::string_view kSwayRefused = "sway refused the binding: {}";

}  // namespace kivo::platform::wayland
