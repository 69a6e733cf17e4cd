/*
 * Holds the backend's failure texts as compile-time views of string literals, together with the
 * one helper that completes them. Texts without a place to fill can be used as they stand; the
 * others go through fill(), which hands pattern and values to support::fill_message and returns a
 * string of its own. Values are matched by position alone, so callers depend on the order and
 * number of the places in a text, and a rewording has to keep both.
 */
#pragma once
// The desktop backend's own failure texts. They reach pages (as rejections of
// their calls) and the standard error stream (start-up failures), never a
// dialog, so they stay in English like the rest of the shell's diagnostics.
// A "{}" is filled by the caller.

#include <initializer_list>
#include <string>
#include <string_view>

#include "support/fill_message.hpp"

namespace kivo::platform::gtk {

// Fills each "{}" of the pattern with the next value, in order.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // The values are views, so a number has to be turned into text first. Temporaries such as
  // std::to_string(n) inside the braces live until the full expression ends, which is long enough
  // because the result owns its characters.
  return support::fill_message(pattern, values);
}

// Start-up.
inline constexpr std::string_view kNoDisplay =
    "Kivo Rulo needs an X11 display, but DISPLAY is not set.";
inline constexpr std::string_view kInputHoldRefused =
    "the pointer and keyboard are held by another program";
inline constexpr std::string_view kNoRuntimeDir =
    "no runtime directory for the single-instance socket";
inline constexpr std::string_view kSocketPathTooLong =
    "single-instance socket path is too long: {}";
inline constexpr std::string_view kSingleInstanceFailed = "single-instance check failed: {}";
inline constexpr std::string_view kInstanceNotAnswering =
    "the running instance takes the hand-over but never answers";
inline constexpr std::string_view kInstanceUnreachable =
    "another instance uses {} but cannot be reached";
// Two places: where the record was to go, then the cause. Adjacent literals are joined with
// nothing between them, so the space before the closing quote keeps "folder" and "will" apart.
inline constexpr std::string_view kInstanceSocketNotRecorded =
    "cannot record the single-instance socket in {}: {}; a start from another runtime folder "
    "will not find this instance";
inline constexpr std::string_view kInstanceOfAnotherUser =
    "the single-instance socket belongs to another user";
inline constexpr std::string_view kSetupAlreadyRunning = "the shell is already running";

// Windows.
inline constexpr std::string_view kLabelTaken = "a window with the label \"{}\" already exists";
inline constexpr std::string_view kEmptyLabel = "a window needs a label";
inline constexpr std::string_view kWindowDestroyed = "window \"{}\" has been destroyed";
inline constexpr std::string_view kWindowNotRealized = "window \"{}\" is not on screen yet";

// Page bridge.
inline constexpr std::string_view kMalformedMessage = "malformed page message: {}";
// Also the final answer for a shell operation that is found in neither table of
// run_shell_operation().
inline constexpr std::string_view kCommandNotFound = "command {} not found";
inline constexpr std::string_view kShellOperationNotAllowed =
    "shell operation {} is not allowed in window {}";
inline constexpr std::string_view kNotApplicationPage =
    "calls are accepted only from the application's own pages";
// The operation comes first, then the reason, as in: invalid argument for shell:window.title:
// "label" must be a text.
inline constexpr std::string_view kInvalidShellArgument = "invalid argument for {}: {}";
inline constexpr std::string_view kNotAChannel = "argument is not a channel";
inline constexpr std::string_view kChannelClosed = "channel has been closed";
inline constexpr std::string_view kPageGone = "the page of window \"{}\" has gone";
inline constexpr std::string_view kUnknownListener = "no listener {} for event {}";

// The shell's page operations.
inline constexpr std::string_view kShellOperationNotSupported =
    "shell operation {} is not supported on this desktop: {}";
inline constexpr std::string_view kNoWindowWithLabel = "no window with the label \"{}\"";
inline constexpr std::string_view kUnknownBaseDirectory = "unknown base directory \"{}\"";
inline constexpr std::string_view kNoBaseDirectory = "this desktop has no {} directory";
// The place takes a numeric id, hence no quotes around it.
inline constexpr std::string_view kUnknownResource = "no resource {}";
// Byte count, width, height, in that order. A 2x2 image needs 16 bytes, so with 12 the page reads:
// RGBA data of 12 bytes does not fit an image of 2x2 pixels.
inline constexpr std::string_view kImageSizeMismatch =
    "RGBA data of {} bytes does not fit an image of {}x{} pixels";
inline constexpr std::string_view kImageUndecodable = "the image data cannot be decoded";
// Covers a refusal by the asset resolver, and also the case where there is no resolver or no cache
// directory to ask with.
inline constexpr std::string_view kImageOutsideScope = "the file {} lies outside the asset scope";
inline constexpr std::string_view kImageUnreadable = "the file {} cannot be read as an image";
// Why an area of operations is not carried out here.
inline constexpr std::string_view kMenusNotSupported =
    "page-built native menus are not carried out; the windows have no menu bar and the program "
    "builds its one menu (the tray's) itself";
// Goes after the colon of kShellOperationNotSupported, so it starts in lower case and has no full
// stop.
inline constexpr std::string_view kTrayNotSupported =
    "page-built tray icons are not carried out; the program keeps its one status icon itself";
inline constexpr std::string_view kMobileOnly = "it exists on mobile systems only";

// Screen, shortcut, clipboard, tray.
inline constexpr std::string_view kNoMonitorAtPoint = "no monitor contains the point ({}, {})";
inline constexpr std::string_view kShortcutTaken =
    "the key combination is already taken by another program";
inline constexpr std::string_view kShortcutAlreadyRegistered = "shortcut {} is already registered";
inline constexpr std::string_view kClipboardUnavailable = "the clipboard is not available";
inline constexpr std::string_view kClipboardRefused = "the clipboard refused the data";
inline constexpr std::string_view kClipboardBadBitmap = "the bitmap data is malformed";
inline constexpr std::string_view kTrayAlreadyBuilt = "the tray icon \"{}\" already exists";
inline constexpr std::string_view kTrayBadAccelerator = "invalid menu accelerator \"{}\"";
inline constexpr std::string_view kTrayBadIcon = "the tray icon picture is malformed";
inline constexpr std::string_view kTrayExportFailed =
    "the tray icon cannot be put on the session bus: {}";
inline constexpr std::string_view kCredentialsUnavailable = "the secret store is not available";

// Cache directory.
inline constexpr std::string_view kNoCacheDir = "cannot determine the cache directory (no HOME)";

}  // namespace kivo::platform::gtk
