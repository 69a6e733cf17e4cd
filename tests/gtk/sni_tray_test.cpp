// The StatusNotifier tray on a private session bus, with a stand-in for the
// desktop's watcher: registration, the left click, the menu's layout and its
// events, and the XEmbed icon giving way to a watcher that appears later.
#include "platform/gtk/sni_tray.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell_harness.hpp"
#include "xvfb_environment.hpp"

KIVO_XVFB_TEST_ENVIRONMENT(800, 600);

namespace kivo::platform::gtk {
namespace {

using testing_support::pump_until;

// Reads the icon's visible property, which says what the program asked for and not whether a panel
// embedded the icon, so it works on an X server without a panel. GTK 3 marks GtkStatusIcon
// deprecated, hence the guards.
bool icon_shown(GtkStatusIcon* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return gtk_status_icon_get_visible(icon) != FALSE;
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// A session bus of the test's own; the process's session bus is it.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // With --nofork the daemon stays in the spawned process, so pid_ names the daemon itself. With
    // --print-address it writes its address to stdout, which arrives through the pipe out.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address", nullptr};
    int out = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid_, nullptr,
                                         &out, nullptr, &error))
        << error->message;
    // Read byte by byte up to the newline: the daemon keeps its stdout open, so waiting for end of
    // file would block for as long as it runs. An empty line means it ended without giving an
    // address.
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    ASSERT_FALSE(line.empty());
    address_ = line;
    // The last argument overwrites an address inherited from the user's desktop, so a later lookup
    // of the session bus in this process finds this daemon.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  static const std::string& address() { return address_; }

 private:
  GPid pid_ = 0;
  static inline std::string address_;
};
// Static initialisers of one source file run in order, so this registers after the Xvfb
// environment above. GoogleTest sets environments up in that order and tears them down in reverse:
// the daemon starts with the private directories already set, and is stopped before the X server.
// GoogleTest owns and deletes the object.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// Opens a new connection on every call instead of the shared one from g_bus_get, so the watcher
// and the tray have different unique names and talk through the daemon as two programs would. The
// message bus flag makes GIO do the Hello handshake that gives the connection its name. The caller
// owns the reference.
GDBusConnection* connect() {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      PrivateBus::address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(connection, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  return connection;
}

// The desktop's side: a StatusNotifierWatcher that writes down what registers.
class Watcher {
 public:
  Watcher() : connection_(connect()) {
    static const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)xml";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, GDBusMethodInvocation* invocation, void* self) {
          // "&s" borrows the string from parameters, so it is copied into services before the
          // handler returns.
          const char* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          static_cast<Watcher*>(self)->services.emplace_back(service);
          // A null value sends an empty reply, matching a method with no out argument. Without a
          // reply the registering side would wait until its call times out.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, so a client that reacts to the name
    // appearing already finds the method there.
    object_ = g_dbus_connection_register_object(connection_, kWatcherPath, info_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        connection_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, void* self) {
          static_cast<Watcher*>(self)->owned = true;
        },
        nullptr, this, nullptr);
    // The name is granted through the main loop, so the constructor pumps until the callback has
    // set owned. A test can then rely on the watcher being on the bus once it is constructed.
    EXPECT_TRUE(pump_until([&] { return owned; }));
  }
  // Giving up the name is what tells clients that the watcher has gone; the second test relies on
  // it to bring the XEmbed icon back. The flush sends what is still queued before the connection
  // is released.
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(info_);
  }

  // A call to the item's bus name, answered while the loop runs.
  GVariant* call(const std::string& name, const char* path, const char* interface,
                 const char* method, GVariant* parameters, std::string* error_text = nullptr) {
    // Lives on this stack frame and is filled in by the callback, which is why the method pumps
    // until done is set before it reads the result.
    struct Pending {
      GVariant* reply = nullptr;
      std::string error;
      bool done = false;
    } pending;
    // Asynchronous because the item under test is served by the same main loop: a blocking call
    // would stop the loop that has to answer it.
    g_dbus_connection_call(
        connection_, name.c_str(), path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, void* data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          // On failure the reply is null and the message goes into error, so a null result is how
          // callers recognise a refused call.
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) p->error = error->message;
          g_clear_error(&error);
          p->done = true;
        },
        &pending);
    EXPECT_TRUE(pump_until([&] { return pending.done; }));
    // Written on success too, where it becomes empty, so a string reused between calls does not
    // keep an old message.
    if (error_text) *error_text = pending.error;
    // Ownership of the reply passes to the caller, who must unref it when it is not null.
    return pending.reply;
  }
  // Get wraps its answer as a variant inside a tuple. Unpacking with "v" gives a reference of its
  // own, so the value outlives the reply released here; the caller unrefs it. Null means the call
  // failed.
  GVariant* property(const std::string& name, const char* interface, const char* property) {
    GVariant* reply = call(name, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // Kept in order of arrival with repeats, so comparing it with a one-element vector also proves
  // that the item registered only once.
  std::vector<std::string> services;
  bool owned = false;

 private:
  GDBusConnection* connection_;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

// The handlers made by program_menu hold a reference to this object, so it must be declared before
// the tray and outlive it.
struct Recorded {
  std::vector<TrayIconEvent> icon_events;
  std::vector<std::string> chosen;
};

TraySpec program_menu(Recorded& recorded) {
  // Static because the spec takes a pointer to these bytes and is used after the function has
  // returned. They are two RGBA pixels, one opaque and one with alpha 0x80, so a wrong channel
  // order shows up.
  static const unsigned char pixels[] = {0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0x80};
  TraySpec spec;
  spec.id = "main";
  spec.tooltip = "Kivo Rulo";
  spec.icon = RgbaView{2, 1, pixels};
  // One entry for each case the test looks at: with and without a shortcut, disabled with an
  // underscore in its label, and a separator.
  spec.menu = {MenuItem{"capture", "开始截图", true, "Ctrl+Shift+1"},
               MenuItem{"settings", "设置", true, std::nullopt},
               MenuItem{"off", "a_b", false, std::nullopt}, MenuSeparator{},
               MenuItem{"quit", "退出 Kivo Rulo", true, std::nullopt}};
  // Capturing the reference parameter by reference binds to the caller's object, not to the
  // parameter, so the handler stays valid after this function returns.
  spec.on_icon_event = [&](const TrayIconEvent& e) { recorded.icon_events.push_back(e); };
  spec.on_menu_event = [&](const std::string& id) { recorded.chosen.push_back(id); };
  return spec;
}

// Gives an empty string when the key is missing or is not a string, so an entry without a "type"
// simply compares unequal to "separator".
std::string string_of(GVariant* props, const char* key) {
  const char* text = nullptr;
  return g_variant_lookup(props, key, "&s", &text) ? text : "";
}

TEST(SniTray, RegistersAndAnswersTheHostsClicksAndMenu) {
  Watcher watcher;
  Recorded recorded;
  GDBusConnection* connection = connect();
  SniTray tray("com.kivo.rulo");
  std::vector<bool> told;
  ASSERT_TRUE(tray.build(program_menu(recorded), connection, [&](bool r) { told.push_back(r); }));
  // A tray that is already built refuses a second build.
  EXPECT_FALSE(tray.build(program_menu(recorded), connection).has_value());
  ASSERT_TRUE(pump_until([&] { return tray.registered(); }));
  // Exactly one report, and it is true: the callback must not announce a failure first or repeat
  // itself.
  EXPECT_EQ(told, std::vector<bool>{true});
  ASSERT_EQ(watcher.services, std::vector<std::string>{tray.bus_name()});
  const std::string item = tray.bus_name();

  GVariant* id = watcher.property(item, "org.kde.StatusNotifierItem", "Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "com.kivo.rulo");
  g_variant_unref(id);
  GVariant* menu = watcher.property(item, "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), kMenuPath);
  g_variant_unref(menu);
  GVariant* tooltip = watcher.property(item, "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const char* title = nullptr;
  // Child 2 of the tooltip tuple is the title, after the icon name and the pixmaps. The string is
  // borrowed, so it is checked before the tuple is released.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Kivo Rulo");
  g_variant_unref(tooltip);
  // The picture as ARGB in network byte order.
  GVariant* pixmaps = watcher.property(item, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  gsize size = 0;
  const auto* argb = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
  // Alpha moves from last to first in each pixel: the second one, 40 50 60 80 in RGBA, becomes 80
  // 40 50 60.
  EXPECT_EQ(std::vector<unsigned char>(argb, argb + size),
            (std::vector<unsigned char>{0xff, 0x10, 0x20, 0x30, 0x80, 0x40, 0x50, 0x60}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // The host's left click: a left click, down then up, where the host says.
  GVariant* done = watcher.call(item, kItemPath, "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 120, 7));
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  // Nothing is pumped after the reply, so both events must have been delivered by the time it
  // arrives.
  ASSERT_EQ(recorded.icon_events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const TrayIconEvent& e = recorded.icon_events[i];
    EXPECT_EQ(e.kind, TrayIconEvent::Kind::kClick);
    EXPECT_EQ(e.button, MouseButton::kLeft);
    EXPECT_EQ(e.state, i == 0 ? ButtonState::kDown : ButtonState::kUp);
    EXPECT_EQ(e.icon_id, "main");
    EXPECT_EQ(e.cursor.x, 120);
    EXPECT_EQ(e.cursor.y, 7);
  }

  // Parent 0 is the root, depth -1 asks for the whole tree, and an empty name list asks for all
  // properties.
  GVariant* layout = watcher.call(item, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* root_props = g_variant_get_child_value(root, 1);
  EXPECT_EQ(string_of(root_props, "children-display"), "submenu");
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 5u);
  std::vector<std::string> labels;
  std::vector<gint32> ids;
  for (std::size_t i = 0; i < 5; ++i) {
    // The children form an array of variants, so each has to be unboxed before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 child_id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &child_id);
    props = g_variant_get_child_value(child, 1);
    ids.push_back(child_id);
    labels.push_back(string_of(props, "type") == "separator" ? "-" : string_of(props, "label"));
    if (i == 0) {
      // The protocol wants a list of key combinations, each a list of key names, so "Ctrl+Shift+1"
      // becomes one inner list with Ctrl spelled Control.
      GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"));
      ASSERT_NE(shortcut, nullptr);
      gchar* text = g_variant_print(shortcut, FALSE);
      EXPECT_STREQ(text, "[['Control', 'Shift', '1']]");
      g_free(text);
      g_variant_unref(shortcut);
    }
    if (i == 2) {
      // Starts as TRUE so that the false result can only come from the item. The property must be
      // present, because a menu host takes a missing one as enabled.
      gboolean enabled = TRUE;
      EXPECT_TRUE(g_variant_lookup(props, "enabled", "b", &enabled));
      EXPECT_FALSE(enabled);
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  // A single underscore marks an access key in a menu label, so the literal one in "a_b" is sent
  // doubled.
  EXPECT_EQ(labels, (std::vector<std::string>{"开始截图", "设置", "a__b", "-", "退出 Kivo Rulo"}));
  g_variant_unref(children);
  g_variant_unref(root_props);
  g_variant_unref(root);
  g_variant_unref(layout);

  // Clicks reach the chosen item's handler; a separator, a disabled item and
  // other events choose nothing; an unknown item is an error.
  const auto event = [&](gint32 item_id, const char* kind, std::string* error = nullptr) {
    GVariant* reply =
        watcher.call(item, kMenuPath, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", item_id, kind, g_variant_new_int32(0), 0u), error);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  };
  EXPECT_TRUE(event(ids[1], "clicked"));
  EXPECT_TRUE(event(ids[0], "hovered"));
  EXPECT_TRUE(event(ids[2], "clicked"));
  EXPECT_TRUE(event(ids[3], "clicked"));
  std::string error;
  EXPECT_FALSE(event(99, "clicked", &error));
  EXPECT_NE(error.find("no menu item 99"), std::string::npos) << error;
  // A group with one known and one unknown id still succeeds: the known click is carried out and
  // the reply lists the ids that were not found. The values need the uint32 prefix because a bare
  // 0 would be parsed as an int32.
  GVariant* group = watcher.call(
      item, kMenuPath, "com.canonical.dbusmenu", "EventGroup",
      g_variant_new_parsed("([(%i, 'clicked', <0>, uint32 0), (98, 'clicked', <0>, uint32 0)],)",
                           ids[4]));
  ASSERT_NE(group, nullptr);
  gchar* unknown = g_variant_print(group, FALSE);
  EXPECT_STREQ(unknown, "([98],)");
  g_free(unknown);
  g_variant_unref(group);
  // Only the click on ids[1] and the grouped click on ids[4] count; the hover, the disabled item,
  // the separator and ids 99 and 98 add nothing.
  EXPECT_EQ(recorded.chosen, (std::vector<std::string>{"settings", "quit"}));

  // Once removed, the item is off the bus.
  tray.remove();
  // The tray's connection is still open here, so the call must fail because of remove() and not
  // because the connection closed.
  EXPECT_EQ(watcher.call(item, kItemPath, "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0)),
            nullptr);
  EXPECT_EQ(recorded.icon_events.size(), 2u);
  g_object_unref(connection);
}

TEST(DesktopTray, TheXEmbedIconGivesWayToAWatcherThatComesLater) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Recorded recorded;
  {
    // The last argument decides whether there is an XEmbed icon at all; with false, further down,
    // status_icon() stays null.
    DesktopTray tray(
        "com.kivo.rulo", [] { return 1; }, true);
    ASSERT_TRUE(tray.build(program_menu(recorded)));
    GtkStatusIcon* icon = tray.status_tray().status_icon();
    ASSERT_NE(icon, nullptr);
    // No watcher: the XEmbed icon shows.
    EXPECT_TRUE(pump_until([&] { return icon_shown(icon); }));
    {
      // The inner scope ends the watcher while the tray lives on, so the tray has to notice both
      // its arrival and its departure.
      Watcher watcher;
      EXPECT_TRUE(pump_until([&] { return tray.sni().registered(); }));
      EXPECT_TRUE(pump_until([&] { return !icon_shown(icon); }));
      EXPECT_EQ(watcher.services, std::vector<std::string>{tray.sni().bus_name()});
    }
    // The watcher went away (its panel ended): the XEmbed icon is back.
    EXPECT_TRUE(pump_until([&] { return icon_shown(icon); }));
    EXPECT_FALSE(tray.sni().registered());
  }
  // A Wayland session has no XEmbed icon, only the item.
  Watcher watcher;
  // Here the watcher is on the bus before the tray is built, the opposite order to the first half.
  DesktopTray tray(
      "com.kivo.rulo", [] { return 1; }, false);
  ASSERT_TRUE(tray.build(program_menu(recorded)));
  EXPECT_EQ(tray.status_tray().status_icon(), nullptr);
  EXPECT_TRUE(pump_until([&] { return tray.sni().registered(); }));
  // A faulty spec is refused as before.
  DesktopTray faulty(
      "com.kivo.rulo", [] { return 1; }, false);
  // Starts from a spec that builds and replaces only the menu, so the refusal comes from the
  // shortcut that cannot be parsed.
  TraySpec bad = program_menu(recorded);
  bad.menu = {MenuItem{"x", "x", true, "Ctrl+Nothing+"}};
  EXPECT_FALSE(faulty.build(bad).has_value());
}

}  // namespace
}  // namespace kivo::platform::gtk
