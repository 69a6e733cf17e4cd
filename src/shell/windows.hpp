#pragma once
// The four web-view windows ("overlay", "toolbar", "action", "settings"):
// their creation, placement, showing, hiding and destruction. Every operation
// takes the application handle and passes the shell's failure texts on;
// nothing here takes a lock of the application state.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace kivo::shell {

// Hide or destroy the window of this label when it exists; every failure is ignored.
void hide_window_by_label(platform::Shell& shell, std::string_view label);
void destroy_window_by_label(platform::Shell& shell, std::string_view label);

// Destroys the overlay window and takes away the frozen picture (the screen
// curtain) that stood in for it.
void destroy_overlay_window(platform::Shell& shell);

// The monitor for a point (cut toward zero), else the primary monitor, else
// "window not found". Failures of the queries are passed on.
platform::Result<platform::Monitor> choose_monitor(platform::Shell& shell, double x, double y);

// Replaces the capture windows by a hidden overlay covering exactly this
// monitor rectangle; its page shows it once the picture has loaded.
platform::Status show_overlay_window(platform::Shell& shell, std::int32_t x, std::int32_t y,
                                     std::uint32_t width, std::uint32_t height, double scale);

// Creates the hidden toolbar unless it exists.
platform::Status ensure_toolbar_window(platform::Shell& shell);

// Places the toolbar beside the cursor, shows and focuses it, announces it
// with "kivo-rulo://toolbar-shown" and destroys the overlay and action windows.
platform::Status show_toolbar_window(platform::Shell& shell);

// Shows and focuses the settings window, creating it (centred) when missing.
platform::Status show_settings_window(platform::Shell& shell);

// Replaces any action panel by a new, hidden one for the mode, placed where
// the toolbar (or else the settings window) stands; its page load shows it.
platform::Status show_action_panel(platform::Shell& shell, std::string_view mode);

// The pages' height requests (logical pixels); no window, no effect.
platform::Status resize_action_panel(platform::Shell& shell, double height);
platform::Status resize_settings_window(platform::Shell& shell, double height);

// On the calling window: decorations off, show, focus.
platform::Status show_current_window(const platform::WindowPtr& window);

}  // namespace kivo::shell
