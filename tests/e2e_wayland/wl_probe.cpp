// A GTK 3 client that shows what a Wayland session gives a program, for the test of the
// session harness itself:  kivo-e2e-wl-probe X,Y [PATTERN.png]
// It fills the monitor holding the logical point (X, Y) with one colour, full-screen (or
// tiles it with the pattern, one pattern pixel a physical pixel, from its corner), and
// reports on stdout, a line each:
//   ready SCALE WIDTH HEIGHT   mapped at the monitor's logical size and drawn once
//   enter X Y | motion X Y     the pointer, in surface coordinates
//   press B X Y | release B X Y
//   key [ctrl+][shift+][alt+]NAME   a key press: the modifiers held, its keysym's name
//   copied                     after "copy": a PNG is on the clipboard
//   screenshot URI | screenshot-failed WHY   after "screenshot SECONDS": the Screenshot
//                              portal's answer (interactive=false), or why none came in time
// It reads those requests, and "quit", from stdin.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace {

// The colour the probe fills its monitor with.
constexpr double kFill[3] = {0x20 / 255.0, 0xA0 / 255.0, 0x60 / 255.0};

struct Probe {
  GtkWidget* window = nullptr;
  GdkRectangle monitor{};
  int scale = 1;  // the monitor's
  bool ready = false;
  int screenshots = 0;
  guint response_subscription = 0;
  guint screenshot_timeout = 0;
  GDBusConnection* bus = nullptr;
  cairo_surface_t* pattern = nullptr;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

void announce_if_ready(Probe& probe) {
  if (probe.ready) return;
  GtkAllocation allocation{};
  gtk_widget_get_allocation(probe.window, &allocation);
  if (allocation.width != probe.monitor.width || allocation.height != probe.monitor.height ||
      gtk_widget_get_scale_factor(probe.window) != probe.scale) {
    return;
  }
  probe.ready = true;
  say("ready " + std::to_string(gtk_widget_get_scale_factor(probe.window)) + " " +
      std::to_string(allocation.width) + " " + std::to_string(allocation.height));
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (p->pattern) {
    // The surface's device scale is the window's: a pattern pixel is a device pixel.
    cairo_surface_set_device_scale(p->pattern, p->scale, p->scale);
    cairo_pattern_t* tiles = cairo_pattern_create_for_surface(p->pattern);
    cairo_pattern_set_extend(tiles, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_filter(tiles, CAIRO_FILTER_NEAREST);
    cairo_set_source(cr, tiles);
    cairo_paint(cr);
    cairo_pattern_destroy(tiles);
  } else {
    cairo_set_source_rgb(cr, kFill[0], kFill[1], kFill[2]);
    cairo_paint(cr);
  }
  // Said once the frame is out, not while it is being drawn.
  g_idle_add(
      [](gpointer probe) -> gboolean {
        announce_if_ready(*static_cast<Probe*>(probe));
        return G_SOURCE_REMOVE;
      },
      data);
  return TRUE;
}

// Whether GTK hands the window an event it has just handed it: GTK 3's
// window looks at a press (and a release) for the window manager's moves
// first, and at times emits the window's "event" signal for it there as
// well as where the event goes on to the window, so one press of the
// compositor's would be said twice.
bool said_already(const GdkEvent* event) {
  static const GdkEvent* last = nullptr;
  static GdkEventType last_type = GDK_NOTHING;
  static guint32 last_time = 0;
  const guint32 time = gdk_event_get_time(event);
  const bool again = event == last && event->type == last_type && time == last_time;
  last = event;
  last_type = event->type;
  last_time = time;
  return again;
}

// One handler for every input event the window gets.
gboolean on_event(GtkWidget*, GdkEvent* event, gpointer) {
  if (said_already(event)) return FALSE;
  switch (event->type) {
    case GDK_ENTER_NOTIFY:
      say("enter " + number(event->crossing.x) + " " + number(event->crossing.y));
      break;
    case GDK_MOTION_NOTIFY:
      say("motion " + number(event->motion.x) + " " + number(event->motion.y));
      break;
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      say(std::string(event->type == GDK_BUTTON_PRESS ? "press " : "release ") +
          std::to_string(event->button.button) + " " + number(event->button.x) + " " +
          number(event->button.y));
      break;
    case GDK_KEY_PRESS: {
      const char* name = gdk_keyval_name(event->key.keyval);
      std::string held;
      if (event->key.state & GDK_CONTROL_MASK) held += "ctrl+";
      if (event->key.state & GDK_SHIFT_MASK) held += "shift+";
      if (event->key.state & GDK_MOD1_MASK) held += "alt+";
      say("key " + held + (name ? name : "?"));
      break;
    }
    default:
      break;
  }
  return FALSE;
}

void copy_png(Probe& probe) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 7, 5);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  GtkClipboard* clipboard =
      gtk_widget_get_clipboard(probe.window, gdk_atom_intern_static_string("CLIPBOARD"));
  gtk_clipboard_set_image(clipboard, pixbuf);
  g_object_unref(pixbuf);
  say("copied");
}

void end_screenshot(Probe& probe, const std::string& line) {
  if (probe.response_subscription) {
    g_dbus_connection_signal_unsubscribe(probe.bus, probe.response_subscription);
    probe.response_subscription = 0;
  }
  if (probe.screenshot_timeout) {
    g_source_remove(probe.screenshot_timeout);
    probe.screenshot_timeout = 0;
  }
  say(line);
}

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                 GVariant* parameters, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  const char* uri = nullptr;
  if (response == 0 && g_variant_lookup(results, "uri", "&s", &uri) && uri) {
    end_screenshot(probe, std::string("screenshot ") + uri);
  } else {
    end_screenshot(probe, "screenshot-failed response " + std::to_string(response));
  }
  g_variant_unref(results);
}

void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    end_screenshot(probe, std::string("screenshot-failed ") + error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
}

void take_screenshot(Probe& probe, unsigned seconds) {
  if (probe.response_subscription) {
    say("screenshot-failed one is under way");
    return;
  }
  // The Request's path is known before the call, so its Response cannot come before we
  // listen for it.
  std::string sender = g_dbus_connection_get_unique_name(probe.bus) + 1;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string token = "kivo_probe_" + std::to_string(++probe.screenshots);
  const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  probe.response_subscription = g_dbus_connection_signal_subscribe(
      probe.bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
      path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &probe, nullptr);
  // xdg-desktop-portal 1.16 may never answer: the probe gives up after `seconds`.
  probe.screenshot_timeout = g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        auto& p = *static_cast<Probe*>(data);
        p.screenshot_timeout = 0;
        end_screenshot(p, "screenshot-failed no answer in time");
        return G_SOURCE_REMOVE;
      },
      &probe);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_dbus_connection_call(probe.bus, "org.freedesktop.portal.Desktop",
                         "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
                         "Screenshot", g_variant_new("(sa{sv})", "", &options), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_call_done, &probe);
}

gboolean on_request(GIOChannel* channel, GIOCondition, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  gchar* raw = nullptr;
  if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();  // stdin closed: the test is over
    return G_SOURCE_REMOVE;
  }
  const std::string line = g_strstrip(raw);
  g_free(raw);
  unsigned seconds = 0;
  if (line == "copy") {
    copy_png(probe);
  } else if (line.starts_with("screenshot ") &&
             std::from_chars(line.data() + 11, line.data() + line.size(), seconds).ec ==
                 std::errc{} &&
             seconds > 0) {
    take_screenshot(probe, seconds);
  } else if (line == "quit") {
    gtk_main_quit();
  } else {
    say("error unknown request: " + line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  int x = 0, y = 0;
  char rest = 0;
  if ((argc != 2 && argc != 3) || std::sscanf(argv[1], "%d,%d%c", &x, &y, &rest) != 2) {
    std::fprintf(stderr, "usage: kivo-e2e-wl-probe X,Y [PATTERN.png]\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);
  GdkDisplay* display = gdk_display_get_default();
  Probe probe;
  if (argc == 3) {
    probe.pattern = cairo_image_surface_create_from_png(argv[2]);
    if (cairo_surface_status(probe.pattern) != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "cannot read the pattern %s\n", argv[2]);
      return 1;
    }
  }
  int monitor_index = -1;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    if (x >= geometry.x && x < geometry.x + geometry.width && y >= geometry.y &&
        y < geometry.y + geometry.height) {
      monitor_index = i;
      probe.monitor = geometry;
      probe.scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, i));
    }
  }
  if (monitor_index < 0) {
    std::fprintf(stderr, "no monitor holds (%d, %d)\n", x, y);
    return 1;
  }
  GError* error = nullptr;
  probe.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!probe.bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }

  probe.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(probe.window), "kivo-e2e-wl-probe");
  gtk_widget_set_app_paintable(probe.window, TRUE);
  gtk_widget_add_events(probe.window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                          GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK |
                                          GDK_ENTER_NOTIFY_MASK);
  g_signal_connect(probe.window, "draw", G_CALLBACK(on_draw), &probe);
  g_signal_connect(probe.window, "event", G_CALLBACK(on_event), &probe);
  g_signal_connect(probe.window, "notify::scale-factor",
                   G_CALLBACK(+[](GtkWidget* window, GParamSpec*, gpointer data) {
                     say("scale " + std::to_string(gtk_widget_get_scale_factor(window)));
                     announce_if_ready(*static_cast<Probe*>(data));
                   }),
                   &probe);
  g_signal_connect(probe.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(probe.window),
                                   gdk_display_get_default_screen(display), monitor_index);
  gtk_widget_show(probe.window);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_request, &probe);
  gtk_main();
  g_io_channel_unref(input);
  g_object_unref(probe.bus);
  if (probe.pattern) cairo_surface_destroy(probe.pattern);
  return 0;
}
