#pragma once
// The toolbar and the action panel on a Wayland desktop without the layer
// shell (GNOME). xdg-shell gives a toplevel no position, and the overlay,
// the one window covering the output, is gone once the toolbar shows, so it
// cannot be their parent. Each of them is instead a clear maximized window
// on the output its corner falls on, a host: its web view stands inside it
// at the rectangle the placement rule gives, in the output's logical pixels,
// and the host takes input only on that rectangle, so a click anywhere else
// reaches what lies below. The host's keyboard focus is the view's, so the
// panel's question field takes the keys as any window's would. Moving and
// resizing move and resize the view inside the host; the compositor never
// hears of it.
//
// Not full screen: the shell backs a full-screen window that is not opaque
// over its whole output with black, and hides its top bar for it. A
// maximized window fills the output but for what the shell's panels reserve
// at its top and left edges (GNOME's top bar, a dock on the left), so its
// corner on the output is the output's size less its own. The view keeps
// inside the host: a rectangle the rule puts over the top bar stands just
// below it. The desktop maximizes a new window on the output under the
// pointer, which is where the program shows these windows.
//
// Main thread only.

#include <gtk/gtk.h>

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/types.hpp"
#include "platform/wayland/pointer_drag.hpp"
#include "platform/window.hpp"

namespace kivo::platform::wayland {

class HostedPlacement {
 public:
  HostedPlacement() = default;
  ~HostedPlacement();
  HostedPlacement(const HostedPlacement&) = delete;
  HostedPlacement& operator=(const HostedPlacement&) = delete;

  // Whether a window of this spec is hosted where the layer shell is missing.
  static bool hosts(const WindowSpec& spec);
  // Puts the window's only child (its web view) into the host's layout.
  void prepare(GtkWindow* window);
  bool holds(GtkWindow* window) const { return hosted_.contains(window); }

  // The rectangle's top-left corner at a physical point of the desktop, on
  // the output with that index.
  void place(GtkWindow* window, std::size_t output, PhysicalPosition corner);
  std::optional<PhysicalPosition> position(GtkWindow* window) const;
  void resized(GtkWindow* window, int width, int height);
  // Starts moving the view with the pointer held on it since its last
  // press, from where the pointer is now. A press already released that no
  // move has claimed moves the view once, by its drag (the page asks only
  // once the press has reached it). False when there is no such press.
  bool begin_move(GtkWindow* window);
  // A pointer event of a host: the point in it. False for other windows.
  bool pointer_event(GdkEventType type, GdkWindow* toplevel, double x, double y);

  // A host's point, in its output's logical pixels from the output's corner
  // (the host covers the output from there).
  struct OutputPoint {
    std::size_t output = 0;
    double x = 0;
    double y = 0;
  };
  std::optional<OutputPoint> output_point(GdkWindow* toplevel, double x, double y) const;

 private:
  struct Hosted {
    GtkWidget* layout = nullptr;  // the GtkFixed holding the view
    GtkWidget* view = nullptr;
    std::optional<std::size_t> output;
    std::optional<PhysicalPosition> corner;
    int left = 0;  // the view's rectangle on the output, logical pixels
    int top = 0;
    int width = 0;
    int height = 0;
    PointerDrag drag;    // points in the host
    int press_left = 0;  // the view's rectangle at the press
    int press_top = 0;
  };
  static void on_destroy(GtkWidget* widget, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data);
  // The host's corner on its output, from the host's size.
  static std::pair<int, int> host_corner(GtkWindow* window, const Hosted& hosted);
  // Puts the view at its rectangle, kept inside the host, and lets input in
  // on that rectangle only.
  void apply(GtkWindow* window, Hosted& hosted);
  // Moves the view with the pointer, kept whole on its output.
  void follow(GtkWindow* window, Hosted& hosted, double x, double y);

  std::unordered_map<GtkWindow*, Hosted> hosted_;
};

}  // namespace kivo::platform::wayland
