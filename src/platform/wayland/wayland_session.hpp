#pragma once
// The Wayland desktop session: the Screenshot portal's capture, the curtains
// on every output and the input hold they carry, the outputs as monitors,
// behind the common part's DisplaySession.
//
// Wayland tells a program where the pointer is only over its own surfaces:
// the pointer's position is the last one a window of the program saw.

#include "platform/gtk/display_session.hpp"

namespace kivo::platform::wayland {

// The session for `WAYLAND_DISPLAY`; sets GDK_BACKEND=wayland when it is
// chosen.
gtk::SessionBackend wayland_session_backend();

}  // namespace kivo::platform::wayland
