#pragma once
// A drag of a placed toolbar whose move the page asks for late, for each
// way the placement stands it: a GNOME host (under X) and a layer surface
// (under sway).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>

#include "platform/wayland/window_placement.hpp"

namespace kivo::platform::wayland {

// The page asks for the move only once the press has reached it: on a busy
// machine the pointer has moved on by then, or been let go. `origin` is
// where the window's own points start, physical pixels of the first
// output (scale 1); `settles(corner)` waits until the window is told it
// stands there.
inline void expect_a_late_move_to_follow_the_drag(
    const std::function<GtkWidget*()>& make_window, PhysicalPosition origin,
    const std::function<bool(WindowPlacement&, GtkWindow*, PhysicalPosition)>& settles) {
  struct Case {
    const char* what;
    bool released_before_the_ask;
    PhysicalPosition after_the_ask;
  };
  for (const Case& c :
       {Case{"held, moved on", false, {150, 230}}, Case{"let go already", true, {200, 260}}}) {
    SCOPED_TRACE(c.what);
    GtkWidget* widget = make_window();
    {
      auto* window = GTK_WINDOW(widget);
      WindowPlacement placement;
      WindowSpec spec;
      spec.always_on_top = true;
      placement.prepare(window, spec);
      gtk_widget_show_all(widget);
      placement.resized(window, 240, 42);
      ASSERT_TRUE(placement.place(window, {100, 200}));
      GdkWindow* gdk = gtk_widget_get_window(widget);
      const auto pointer = [&](GdkEventType type, double x, double y) {
        placement.pointer_event(type, gdk, x - origin.x, y - origin.y);
      };
      pointer(GDK_BUTTON_PRESS, 110, 210);
      pointer(GDK_MOTION_NOTIFY, 160, 240);
      if (c.released_before_the_ask) {
        pointer(GDK_MOTION_NOTIFY, 210, 270);
        pointer(GDK_BUTTON_RELEASE, 210, 270);
      }
      ASSERT_TRUE(placement.begin_move(window));
      EXPECT_EQ(placement.position(window), c.after_the_ask);
      if (!c.released_before_the_ask) {
        pointer(GDK_MOTION_NOTIFY, 210, 270);
        pointer(GDK_BUTTON_RELEASE, 210, 270);
      }
      const PhysicalPosition moved{200, 260};
      EXPECT_EQ(placement.position(window), moved);
      EXPECT_TRUE(settles(placement, window, moved));
      // That drag is over: a second ask, or a move after it, moves nothing.
      EXPECT_FALSE(placement.begin_move(window));
      pointer(GDK_MOTION_NOTIFY, 400, 400);
      EXPECT_EQ(placement.position(window), moved);
    }
    gtk_widget_destroy(widget);
  }
}

}  // namespace kivo::platform::wayland
