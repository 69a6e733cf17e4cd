#include <gtest/gtest.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <cstdlib>

#include "platform/wayland/window_placement.hpp"

// The toolbar and the panel as layer surfaces need a compositor with the
// layer shell: the test runs inside a headless sway session (CTest starts
// it through tests/e2e_wayland/wayland_session.py). Its first output is
// HEADLESS-1 at (0, 0), scale 1: physical points there are logical ones.

namespace kivo::platform::wayland {
namespace {

// Runs the main loop, the placement taking its marks as the session does,
// until the surface has those margins or a long while has passed.
bool reaches(WindowPlacement& placement, GtkWindow* window, PhysicalPosition corner) {
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer data) {
        if (!static_cast<WindowPlacement*>(data)->take_mark(event)) gtk_main_do_event(event);
      },
      &placement, nullptr);
  const auto there = [&] {
    return gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_LEFT) == corner.x &&
           gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_TOP) == corner.y;
  };
  // Wakes the loop now and then to look at the clock.
  const guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!there() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr,
                        nullptr);
  return there();
}

struct LayerWindow {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ~LayerWindow() { gtk_widget_destroy(window); }
  GtkWindow* gtk() const { return GTK_WINDOW(window); }
  GdkWindow* gdk() const { return gtk_widget_get_window(window); }
};

// The page asks for the move only once the press has reached it: on a busy
// machine the pointer has moved on by then, or been let go.
TEST(LayerPlacement, AMoveAskedLateStillFollowsTheDragFromItsPress) {
  setenv("GDK_BACKEND", "wayland", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_TRUE(gtk_layer_is_supported()) << "no layer shell here";
  struct Case {
    const char* what;
    bool released_before_the_ask;
    PhysicalPosition after_the_ask;
  };
  for (const Case& c :
       {Case{"held, moved on", false, {150, 230}}, Case{"let go already", true, {200, 260}}}) {
    SCOPED_TRACE(c.what);
    LayerWindow toolbar;
    WindowPlacement placement;
    WindowSpec spec;
    spec.always_on_top = true;
    placement.prepare(toolbar.gtk(), spec);
    gtk_widget_show(toolbar.window);
    placement.resized(toolbar.gtk(), 240, 42);
    ASSERT_TRUE(placement.place(toolbar.gtk(), {100, 200}));
    // Points in the surface.
    placement.pointer_event(GDK_BUTTON_PRESS, toolbar.gdk(), 10, 10);
    placement.pointer_event(GDK_MOTION_NOTIFY, toolbar.gdk(), 60, 40);
    if (c.released_before_the_ask) {
      placement.pointer_event(GDK_MOTION_NOTIFY, toolbar.gdk(), 110, 70);
      placement.pointer_event(GDK_BUTTON_RELEASE, toolbar.gdk(), 110, 70);
    }
    ASSERT_TRUE(placement.begin_move(toolbar.gtk()));
    EXPECT_EQ(placement.position(toolbar.gtk()), c.after_the_ask);
    if (!c.released_before_the_ask) {
      placement.pointer_event(GDK_MOTION_NOTIFY, toolbar.gdk(), 110, 70);
      placement.pointer_event(GDK_BUTTON_RELEASE, toolbar.gdk(), 110, 70);
    }
    const PhysicalPosition moved{200, 260};
    EXPECT_EQ(placement.position(toolbar.gtk()), moved);
    // The compositor is told, one change at a time: the surface's margins
    // come to put it there.
    EXPECT_TRUE(reaches(placement, toolbar.gtk(), moved));
    // That drag is over: a second ask, or a move after it, moves nothing.
    EXPECT_FALSE(placement.begin_move(toolbar.gtk()));
    placement.pointer_event(GDK_MOTION_NOTIFY, toolbar.gdk(), 300, 300);
    EXPECT_EQ(placement.position(toolbar.gtk()), moved);
  }
}

}  // namespace
}  // namespace kivo::platform::wayland
