#pragma once
// The X11 desktop session: XShm capture under the curtain, XRandR monitors,
// the XGrabKey shortcut and the input hold, behind the common part's
// DisplaySession.

#include "platform/gtk/display_session.hpp"

namespace kivo::platform::x11 {

// The session for `DISPLAY`; sets GDK_BACKEND=x11 when it is chosen.
gtk::SessionBackend x11_session_backend();

}  // namespace kivo::platform::x11
