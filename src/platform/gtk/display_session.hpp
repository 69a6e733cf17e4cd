#pragma once
// What differs between an X11 and a Wayland desktop session, behind one
// interface. The common part (windows and web views, the page bridge, the
// main queue, the clipboard, single instance, the tray) asks the session for
// the screen, the shortcut, the input hold and the monitors. No X11 or
// Wayland type appears here: each session's room keeps its own.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/desktop_monitors.hpp"
#include "platform/input_hold.hpp"
#include "platform/screen_capture.hpp"
#include "platform/shortcut.hpp"
#include "platform/types.hpp"
#include "platform/window.hpp"

namespace kivo::platform::gtk {

class WebWindow;

class DisplaySession {
 public:
  virtual ~DisplaySession() = default;

  virtual ScreenCapture& screen_capture() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual InputHold& input_hold() = 0;

  // Main thread. The active monitors in physical pixels, each with its scale.
  virtual std::vector<DesktopMonitor> monitors() = 0;
  // Main thread. The pointer in physical pixels of the virtual desktop.
  virtual Result<CursorPosition> cursor_position() = 0;
  // The desktop's scale factor (physical pixels per GDK pixel).
  virtual int scale() const = 0;
  // Main thread. The time of the last user event, for raising and focusing
  // a window as the answer to it.
  virtual guint32 user_time() const = 0;

  // Main thread: every GDK event passes here before GTK; true when the
  // session took it.
  virtual bool handle_gdk_event(GdkEvent* event) = 0;
  // Main thread: a window of the program is mapped.
  virtual void window_mapped(WebWindow& window) = 0;
  // Main thread: the curtain's picture of the given logical size, without
  // its tint, for a window that takes the curtain's place (its page draws
  // the dim), and the tint the curtain shows it with; null when no curtain
  // is up. The caller owns the surface.
  virtual cairo_surface_t* copy_curtain_picture(GdkWindow* window, int width, int height,
                                                Tint& tint) = 0;
  // Main thread, before the window is realized: gives a window the role its
  // desktop needs for it to stand where the program puts it (the window
  // that replaces the curtain above everything on its monitor, the toolbar
  // and the action panel beside the selection).
  virtual void prepare_window(GtkWindow* window, const WindowSpec& spec) = 0;
  // Main thread: puts the window's top-left corner at a point of the virtual
  // desktop (physical pixels). False when the session leaves that to the
  // window manager's own move.
  virtual bool place_window(GtkWindow* window, PhysicalPosition position) = 0;
  // Main thread: where the session put the window (physical pixels of the
  // virtual desktop), when it places it itself.
  virtual std::optional<PhysicalPosition> window_position(GtkWindow* window) = 0;
  // Main thread: the program gave the window this inner size (GTK pixels),
  // for a session that must tell its desktop the window's whole rectangle.
  virtual void window_resized(GtkWindow* /*window*/, int /*width*/, int /*height*/) {}
  // Main thread: the page asked to move the window with the pointer, for a
  // press on it (the button may be up again by now). True when the session
  // moves it itself; otherwise the window manager's own move takes over
  // while the button is held.
  virtual bool begin_move(GtkWindow* /*window*/) { return false; }
  // Main thread: the window that replaces the curtain has painted; the
  // curtain may go (the session may wait for a drag on it to end).
  virtual void hand_over_curtain() = 0;
  // Main thread, as the window that replaces the curtain is about to show:
  // true when the session conceals it, so that the curtain (its picture, a
  // drag drawn on it, the input it holds) stays what the user has until
  // reveal_window(), while the page paints its first frame in the window.
  virtual bool conceal_window(GtkWindow* /*window*/) { return false; }
  // Main thread: whether the concealed window may take the screen now (no
  // drag is held on the curtain: its input hold wants to follow the window).
  virtual bool may_reveal(WebWindow& /*window*/) { return true; }
  virtual void reveal_window(GtkWindow* /*window*/) {}
  // Main thread: the concealed window has painted (in the main loop's next
  // idle turn after it).
  virtual void concealed_window_drawn() {}
  // Main thread: runs `done` on the main thread once everything drawn in the
  // window so far is on the screen, without holding the main loop until then.
  virtual void after_drawn(GdkWindow* window, std::function<void()> done) = 0;
  // Main thread, once the program ends: lets go of the shortcut and the input.
  virtual void give_up() = 0;
  // Whether the session has the XEmbed system tray, where the tray icon goes
  // while no StatusNotifier host runs (X11).
  virtual bool xembed_tray() const { return false; }
};

// One kind of desktop session the program can run in.
struct SessionBackend {
  // Before GTK starts: whether the environment is this kind of session (and
  // sets what GTK needs to open it); the error says why not. The value is the
  // text for a display GTK then cannot open.
  std::function<Result<std::string>()> detect;
  // Once GTK has opened the display, on the main thread, with the program's
  // name as the desktop shows it (for what the session registers there).
  std::function<Result<std::unique_ptr<DisplaySession>>(const std::string& product_name)> open;
};

}  // namespace kivo::platform::gtk
