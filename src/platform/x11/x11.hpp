#pragma once
// The X11 headers, included in one place. Xlib defines a macro "Status",
// which would replace the platform layer's own Status type in every file
// that sees both, so it is removed once the declarations that use it are in.
// X11's own "Window" type is written ::Window in this backend, apart from
// the platform layer's Window.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#undef Status
