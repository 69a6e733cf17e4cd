#pragma once
// Opening and closing a capture flow: the screenshot of the monitor under
// the cursor, its file and session, and the overlay over that monitor.

#include <filesystem>
#include <string>

#include "platform/shell.hpp"

namespace kivo::shell {

// Closes any open flow, captures the monitor under the cursor into
// "captures/capture-<uuid>.png" of the cache directory, stores the new
// session and creates the hidden overlay over that monitor. Runs on the
// calling thread (the screen grab and the PNG write block it).
platform::Status start_capture_flow(platform::Shell& shell);

// The shortcut's and the tray's start of a flow: the same as
// start_capture_flow, but once the input is held the screen is read and the
// overlay opened on a worker (AppState::flow_tasks), so that the main loop
// follows a drag on the curtain meanwhile. A failure is dropped, but for one
// of a picture the desktop takes for us (see take_capture_failure).
void begin_capture_flow(platform::Shell& shell);

// The settings page's take_capture_failure: the text of a failed capture the
// shortcut or the tray began where the desktop takes the picture (it may have
// refused it: no window of ours had the focus), once; none otherwise. The
// settings window was shown for it and kCaptureFailedEvent sent.
std::optional<std::string> take_capture_failure(platform::Shell& shell);

// Destroys the overlay and action windows, hides the toolbar, resets the AI
// work, takes the session, waits for its selection writer and deletes its
// files. Never fails.
void close_capture_flow(platform::Shell& shell);

// "capture-<uuid>.png" and "selection-<uuid>.png".
std::string capture_file_name(const std::string& uuid);
std::string selection_file_name(const std::string& uuid);

// The captures folder of a cache directory.
std::filesystem::path captures_folder(const std::filesystem::path& cache_dir);

// Deletes the captures folder of the cache directory with everything in it;
// every error is ignored (a missing folder, a cache directory that cannot be
// determined).
void remove_old_captures(platform::Shell& shell);

}  // namespace kivo::shell
