#include "platform/wayland/hosted_placement.hpp"

#include <gtest/gtest.h>

#include "xvfb_environment.hpp"

// The host's own logic needs only GTK windows: an X server serves, and with
// no window manager there the host keeps the output's size it asks for, as
// a maximized one would.
KIVO_XVFB_TEST_ENVIRONMENT(1920, 1080);

namespace kivo::platform::wayland {
namespace {

struct Host {
  GtkWidget* window = nullptr;
  Host() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new(""));
    gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
  }
  ~Host() { gtk_widget_destroy(window); }
  GtkWindow* gtk() const { return GTK_WINDOW(window); }
  GdkWindow* gdk() const { return gtk_widget_get_window(window); }
};

// The page asks for the move only once the press has reached it: on a busy
// machine the pointer has moved on by then, or been let go.
TEST(HostedPlacement, AMoveAskedLateStillFollowsTheDragFromItsPress) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    const char* what;
    bool released_before_the_ask;
    PhysicalPosition after_the_ask;
  };
  for (const Case& c :
       {Case{"held, moved on", false, {150, 230}}, Case{"let go already", true, {200, 260}}}) {
    SCOPED_TRACE(c.what);
    Host host;
    HostedPlacement hosted;
    hosted.prepare(host.gtk());
    gtk_widget_show_all(host.window);
    hosted.resized(host.gtk(), 240, 42);
    hosted.place(host.gtk(), 0, {100, 200});
    hosted.pointer_event(GDK_BUTTON_PRESS, host.gdk(), 110, 210);
    hosted.pointer_event(GDK_MOTION_NOTIFY, host.gdk(), 160, 240);
    if (c.released_before_the_ask) {
      hosted.pointer_event(GDK_MOTION_NOTIFY, host.gdk(), 210, 270);
      hosted.pointer_event(GDK_BUTTON_RELEASE, host.gdk(), 210, 270);
    }
    ASSERT_TRUE(hosted.begin_move(host.gtk()));
    EXPECT_EQ(hosted.position(host.gtk()), c.after_the_ask);
    if (!c.released_before_the_ask) {
      hosted.pointer_event(GDK_MOTION_NOTIFY, host.gdk(), 210, 270);
      hosted.pointer_event(GDK_BUTTON_RELEASE, host.gdk(), 210, 270);
      EXPECT_EQ(hosted.position(host.gtk()), (PhysicalPosition{200, 260}));
    }
    // That drag is over: a second ask, or a move after it, moves nothing.
    EXPECT_FALSE(hosted.begin_move(host.gtk()));
    hosted.pointer_event(GDK_MOTION_NOTIFY, host.gdk(), 400, 400);
    EXPECT_EQ(hosted.position(host.gtk()), (PhysicalPosition{200, 260}));
  }
}

}  // namespace
}  // namespace kivo::platform::wayland
