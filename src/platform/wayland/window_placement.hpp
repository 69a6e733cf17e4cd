#pragma once
// Where the program's own windows stand on a Wayland desktop. xdg-shell
// gives a window no position of its own: the desktop places it. The window
// that takes over from the curtain goes full screen on the output its
// position falls on, the curtain's output; the others stand where the
// desktop puts them.
//
// The overlay is no layer-shell surface: GTK 3 with a web view in a layer
// surface lost track of its buffers on sway 1.7 (a released buffer still
// staged) and the program aborted, and a toolbar's layer surface was mapped
// but never painted.
//
// Main thread only.

#include <gtk/gtk.h>

#include <optional>
#include <unordered_map>

#include "platform/types.hpp"
#include "platform/window.hpp"

namespace kivo::platform::wayland {

class WindowPlacement {
 public:
  WindowPlacement() = default;
  ~WindowPlacement();
  WindowPlacement(const WindowPlacement&) = delete;
  WindowPlacement& operator=(const WindowPlacement&) = delete;

  void prepare(GtkWindow* window, const WindowSpec& spec);
  // True when the window is one this places (the overlay).
  bool place(GtkWindow* window, PhysicalPosition position);
  std::optional<PhysicalPosition> position(GtkWindow* window) const;

 private:
  static void on_destroy(GtkWidget* widget, gpointer data);

  // The overlays, with the corner of the output each covers.
  std::unordered_map<GtkWindow*, std::optional<PhysicalPosition>> covering_;
};

}  // namespace kivo::platform::wayland
