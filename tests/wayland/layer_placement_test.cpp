#include <gtest/gtest.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <cstdlib>

#include "late_move.hpp"
#include "platform/wayland/window_placement.hpp"

// The toolbar and the panel as layer surfaces need a compositor with the
// layer shell: the test runs inside a headless sway session (CTest starts
// it through tests/e2e_wayland/wayland_session.py). Its first output is
// HEADLESS-1 at (0, 0), scale 1: physical points there are logical ones.

namespace kivo::platform::wayland {
namespace {

// Runs the main loop, the placement taking its marks as the session does,
// until the surface has the margins that put it at `corner` or a long
// while has passed. The compositor is told one change at a time.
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

TEST(LayerPlacement, AMoveAskedLateStillFollowsTheDragFromItsPress) {
  setenv("GDK_BACKEND", "wayland", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_TRUE(gtk_layer_is_supported()) << "no layer shell here";
  // A surface's points start at its corner; sway counts those of a held
  // button from where the surface was at the press.
  expect_a_late_move_to_follow_the_drag([] { return gtk_window_new(GTK_WINDOW_TOPLEVEL); },
                                        {100, 200}, reaches);
}

}  // namespace
}  // namespace kivo::platform::wayland
