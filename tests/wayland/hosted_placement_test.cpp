#include "platform/wayland/hosted_placement.hpp"

#include <gtest/gtest.h>

#include "late_move.hpp"
#include "xvfb_environment.hpp"

// The host's own logic needs only GTK windows: an X server serves, and with
// no window manager there the host keeps the output's size it asks for, as
// a maximized one would. Without the layer shell, the placement hosts the
// toolbar.
KIVO_XVFB_TEST_ENVIRONMENT(1920, 1080);

namespace kivo::platform::wayland {
namespace {

TEST(HostedPlacement, AMoveAskedLateStillFollowsTheDragFromItsPress) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The host covers the output from its corner: its points are the output's.
  expect_a_late_move_to_follow_the_drag(
      [] {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window), gtk_label_new(""));
        gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
        return window;
      },
      {0, 0}, [](WindowPlacement&, GtkWindow*, PhysicalPosition) { return true; });
}

}  // namespace
}  // namespace kivo::platform::wayland
