// The test's hands and eyes in a headless GNOME Shell: keys and the pointer through Mutter's
// RemoteDesktop interface, pictures of the screen through the Screenshot portal.
//
// Mutter's remote desktop session lives as long as the connection that made it, so this is
// one process for the whole test, driven line by line on stdin:
//   move X Y             the pointer to the logical layout point (X, Y)
//   press CODE           a pointer button down (Linux event code), `release CODE` up
//   keysym SYM down|up   a key, by its X keysym
// Each request answers one line, "ok" or "error ...". At start it prints each output as
// "output CONNECTOR X Y WIDTH HEIGHT SCALE" and then "ready".
//
// `kivo-e2e-gnome-input --shot` instead takes one screenshot through the portal and prints
// "ok URI" (the caller reads and deletes the file) or "error ...": a process of its own, so
// that keys can answer the portal's access dialog meanwhile.
//
// An absolute pointer position in Mutter is relative to a screen cast stream: one stream per
// monitor is recorded (nobody reads its frames; PipeWire must run).
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCallTimeoutMs = 20000;
constexpr int kScreenshotTimeoutMs = 60000;

struct Monitor {
  std::string connector;
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
  std::string stream;
};

GDBusConnection* bus = nullptr;
std::string desktop_session;
std::vector<Monitor> monitors;

GVariant* call(const char* name, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply_type, int timeout_ms = kCallTimeoutMs) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string(method) + ": " + text);
  }
  return reply;
}

void remote(const char* method, GVariant* args) {
  g_variant_unref(call("org.gnome.Mutter.RemoteDesktop", desktop_session.c_str(),
                       "org.gnome.Mutter.RemoteDesktop.Session", method, args, nullptr));
}

void read_monitors() {
  GVariant* state = call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                         "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr);
  GVariant* physical = g_variant_get_child_value(state, 1);
  GVariant* logical = g_variant_get_child_value(state, 2);
  // The current mode of each connector, for the logical size.
  struct Mode {
    std::string connector;
    int width, height;
  };
  std::vector<Mode> modes;
  for (gsize i = 0; i < g_variant_n_children(physical); ++i) {
    GVariant* monitor = g_variant_get_child_value(physical, i);
    const char* connector = nullptr;
    g_variant_get_child(monitor, 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
    GVariant* mode_list = g_variant_get_child_value(monitor, 1);
    for (gsize m = 0; m < g_variant_n_children(mode_list); ++m) {
      GVariant* mode = g_variant_get_child_value(mode_list, m);
      gint32 w = 0, h = 0;
      g_variant_get_child(mode, 1, "i", &w);
      g_variant_get_child(mode, 2, "i", &h);
      GVariant* props = g_variant_get_child_value(mode, 6);
      gboolean current = FALSE;
      g_variant_lookup(props, "is-current", "b", &current);
      if (current) modes.push_back({connector, w, h});
      g_variant_unref(props);
      g_variant_unref(mode);
    }
    g_variant_unref(mode_list);
    g_variant_unref(monitor);
  }
  for (gsize i = 0; i < g_variant_n_children(logical); ++i) {
    GVariant* entry = g_variant_get_child_value(logical, i);
    Monitor m;
    gint32 x = 0, y = 0;
    g_variant_get_child(entry, 0, "i", &x);
    g_variant_get_child(entry, 1, "i", &y);
    g_variant_get_child(entry, 2, "d", &m.scale);
    GVariant* members = g_variant_get_child_value(entry, 5);
    const char* connector = nullptr;
    g_variant_get_child(members, 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
    m.connector = connector;
    m.x = x;
    m.y = y;
    for (const Mode& mode : modes) {
      if (mode.connector == m.connector) {
        m.width = static_cast<int>(mode.width / m.scale + 0.5);
        m.height = static_cast<int>(mode.height / m.scale + 0.5);
      }
    }
    monitors.push_back(m);
    g_variant_unref(members);
    g_variant_unref(entry);
  }
  g_variant_unref(logical);
  g_variant_unref(physical);
  g_variant_unref(state);
}

void start_session() {
  GVariant* made = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                        "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, "(o)");
  const char* path = nullptr;
  g_variant_get(made, "(&o)", &path);
  desktop_session = path;
  g_variant_unref(made);
  GVariant* id = call(
      "org.gnome.Mutter.RemoteDesktop", desktop_session.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
  GVariant* boxed = nullptr;
  g_variant_get(id, "(v)", &boxed);
  const std::string session_id = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(id);

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(session_id.c_str()));
  GVariant* cast =
      call("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
           "org.gnome.Mutter.ScreenCast", "CreateSession", g_variant_new("(a{sv})", &props), "(o)");
  const char* cast_path = nullptr;
  g_variant_get(cast, "(&o)", &cast_path);
  for (Monitor& m : monitors) {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    GVariant* stream =
        call("org.gnome.Mutter.ScreenCast", cast_path, "org.gnome.Mutter.ScreenCast.Session",
             "RecordMonitor", g_variant_new("(sa{sv})", m.connector.c_str(), &none), "(o)");
    const char* stream_path = nullptr;
    g_variant_get(stream, "(&o)", &stream_path);
    m.stream = stream_path;
    g_variant_unref(stream);
  }
  g_variant_unref(cast);
  remote("Start", nullptr);
}

void move(double x, double y) {
  for (const Monitor& m : monitors) {
    if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) {
      remote("NotifyPointerMotionAbsolute",
             g_variant_new("(sdd)", m.stream.c_str(), x - m.x, y - m.y));
      return;
    }
  }
  throw std::runtime_error("the point is on no monitor");
}

// The portal's Response to one request, or an error line.
std::string screenshot() {
  const char* unique = g_dbus_connection_get_unique_name(bus);
  std::string sender = unique + 1;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  static int counter = 0;
  const std::string token = "kivo_e2e_" + std::to_string(++counter);
  const std::string request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  struct Answer {
    bool done = false;
    guint32 code = 2;
    std::string uri;
  } answer;
  const guint id = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
      request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
         gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &a->code, &results);
        const char* uri = nullptr;
        if (g_variant_lookup(results, "uri", "&s", &uri)) a->uri = uri;
        g_variant_unref(results);
        a->done = true;
      },
      &answer, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  std::string line;
  try {
    g_variant_unref(call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Screenshot", "Screenshot",
                         g_variant_new("(sa{sv})", "", &options), "(o)"));
    const gint64 until = g_get_monotonic_time() + kScreenshotTimeoutMs * 1000LL;
    while (!answer.done && g_get_monotonic_time() < until) {
      g_main_context_iteration(nullptr, TRUE);
    }
    if (!answer.done) {
      line = "error no answer from the portal";
    } else if (answer.code != 0 || answer.uri.empty()) {
      line = "error the portal answered " + std::to_string(answer.code);
    } else {
      line = "ok " + answer.uri;
    }
  } catch (const std::exception& e) {
    line = std::string("error ") + e.what();
  }
  g_dbus_connection_signal_unsubscribe(bus, id);
  return line;
}

// Keeps the main context turning while stdin is read, so that signals get through.
std::string read_line() {
  std::string line;
  for (;;) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    int c = std::getchar();
    if (c == EOF) return line.empty() ? std::string("\x04") : line;
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::printf("error %s\n", error->message);
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--shot") {
    std::printf("%s\n", screenshot().c_str());
    return 0;
  }
  try {
    read_monitors();
    start_session();
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
    std::fflush(stdout);
    return 1;
  }
  for (const Monitor& m : monitors) {
    std::printf("output %s %d %d %d %d %g\n", m.connector.c_str(), m.x, m.y, m.width, m.height,
                m.scale);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const std::string line = read_line();
    if (line == "\x04") break;
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string answer = "ok";
    try {
      if (verb == "move") {
        double x = 0, y = 0;
        words >> x >> y;
        move(x, y);
      } else if (verb == "press" || verb == "release") {
        int code = 0;
        words >> code;
        remote("NotifyPointerButton", g_variant_new("(ib)", code, verb == "press"));
      } else if (verb == "keysym") {
        unsigned sym = 0;
        std::string state;
        words >> sym >> state;
        remote("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, state == "down"));
      } else {
        answer = "error unknown request";
      }
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  remote("Stop", nullptr);
  return 0;
}
