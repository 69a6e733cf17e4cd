#pragma once
// Where the program's own windows stand on a Wayland desktop. xdg-shell
// gives a window no position of its own: the desktop places it.
//
// - The window that takes over from the curtain (the overlay) covers the
//   output its position falls on, the curtain's output: where the
//   compositor offers the layer shell, as an OVERLAY layer surface anchored
//   to all four edges, over panels and full-screen windows alike, with the
//   keyboard exclusively (Esc must reach it); elsewhere full screen.
// - A window kept above the others that the program places itself (the
//   toolbar and the action panel) becomes, where the compositor offers the
//   layer shell, an OVERLAY layer surface on the output its corner falls on,
//   anchored to all four edges, its rectangle given by the four margins in
//   the output's logical pixels. Anchored to two edges only, a surface of
//   the size GTK already has gets no configure that GTK sees as a change,
//   and GTK 3 never paints it; with four edges the compositor's configure
//   sets the size and GTK draws. The program moves it (also under the
//   pointer, for its drag regions) by its margins and sizes it likewise;
//   it takes the keyboard when shown and when clicked (on demand; KWin 5.27,
//   whose layer shell knows no such mode, does the same for a surface that
//   asks for no keyboard).
// - Where the layer shell is missing (GNOME), the toolbar and the action
//   panel stand in full-screen hosts of their own (hosted_placement.hpp);
//   everything else stands where the desktop puts it.
//
// Main thread only.

#include <gtk/gtk.h>

#include <optional>
#include <unordered_map>

#include "platform/types.hpp"
#include "platform/wayland/hosted_placement.hpp"
#include "platform/wayland/output_crop.hpp"
#include "platform/wayland/pointer_drag.hpp"
#include "platform/window.hpp"

namespace kivo::platform::wayland {

// A placed surface's margins on its output (logical pixels of the output).
struct Margins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  friend bool operator==(const Margins&, const Margins&) = default;
};

// The margins that put a rectangle of the given logical size with its
// top-left corner at a physical point of the desktop on `output` (laid out
// at `position_scale`, see monitor_of).
Margins margins_for(const OutputGeometry& output, double position_scale, PhysicalPosition corner,
                    int width, int height);
// The desktop's physical point of a surface's corner with those margins.
PhysicalPosition corner_of(const OutputGeometry& output, double position_scale,
                           const Margins& margins);
// The left and top margins moved by (dx, dy), kept so the rectangle stays
// whole on its output; right and bottom follow.
Margins moved_within(const OutputGeometry& output, const Margins& margins, int dx, int dy);

class WindowPlacement {
 public:
  WindowPlacement();
  ~WindowPlacement();
  WindowPlacement(const WindowPlacement&) = delete;
  WindowPlacement& operator=(const WindowPlacement&) = delete;

  void prepare(GtkWindow* window, const WindowSpec& spec);
  // True when the window is one this places.
  bool place(GtkWindow* window, PhysicalPosition position);
  std::optional<PhysicalPosition> position(GtkWindow* window) const;
  void resized(GtkWindow* window, int width, int height);
  // Starts moving a layer window with the pointer held on it since its
  // last press; false for any other window.
  bool begin_move(GtkWindow* window);
  // Every pointer event of the program's windows: the point in its toplevel.
  void pointer_event(GdkEventType type, GdkWindow* toplevel, double x, double y);

  // A point of a layer window that stands on an output, in the output's
  // logical pixels from its corner.
  struct OutputPoint {
    std::size_t output = 0;
    double x = 0;
    double y = 0;
  };
  std::optional<OutputPoint> output_point(GdkWindow* toplevel, double x, double y) const;
  // True for the mark this puts after the events a move's round trip
  // brought in (it is the session's own; GTK must not see it).
  bool take_mark(GdkEvent* event);

 private:
  enum class Kind {
    kFullScreen,  // the overlay without the layer shell
    kCovering,    // the overlay as a layer surface over its whole output
    kMovable,     // a layer surface placed and moved by its margins
  };
  struct Placed {
    Kind kind = Kind::kFullScreen;
    int output = -1;  // the layer surface's output, by index
    int width = 0;    // its logical size
    int height = 0;
    Margins margins;
    std::optional<PhysicalPosition> corner;  // as placed, physical
    PointerDrag drag;                        // points in the surface
    Margins press_margins;                   // where the surface was at the press
    // While it follows the pointer: the margins last handed to the
    // compositor, and those the pointer's points are counted from (the
    // compositor's, when it sent them); a change is on its way from the one
    // to the other until the compositor has answered a round trip after
    // the commit that carried it (in_flight), the round trip made once GDK
    // has committed (synced).
    Margins applied;
    Margins seen;
    bool in_flight = false;
    bool synced = false;
    GdkFrameClock* clock = nullptr;
    gulong after_paint = 0;
  };
  // The margins a pointer event's point counts from: those the compositor
  // had when it sent it, or, where it counts a held button's points from
  // where the surface was at the press, those.
  const Margins& event_origin(const Placed& placed) const;
  static void on_destroy(GtkWidget* widget, gpointer data);
  void apply(GtkWindow* window, Placed& placed);
  // Moves the window so the point pressed on it is under the pointer again.
  void follow(GtkWindow* window, Placed& placed);
  void stop_following(Placed& placed);
  static void on_after_paint(GdkFrameClock* clock, gpointer data);

  std::unordered_map<GtkWindow*, Placed> placed_;
  HostedPlacement hosted_;
  // sway gives the points of a pointer held down on a surface from where
  // that surface was at the press, however it has moved since (its implicit
  // grab keeps the press's origin); other compositors count each from where
  // the surface is when they send it, as the protocol says.
  bool held_points_from_press_ = false;
};

}  // namespace kivo::platform::wayland
