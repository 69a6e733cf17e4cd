// The shortcut routes against stand-ins for the desktops: GNOME's settings
// (GSettings' memory backend with the real media-keys schema), sway's IPC
// socket, and the GlobalShortcuts portal and host Registry on a private
// session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "platform/wayland/host_registry.hpp"
#include "platform/wayland/wayland_shortcuts.hpp"

namespace kivo::platform::wayland {
namespace {

// GNOME's settings for this process only, never the user's dconf.
const bool kMemorySettings = setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

Shortcut capture_keys() { return parse_shortcut("Ctrl+Shift+1").value(); }

WaylandShortcutsOptions options_for(std::string desktop) {
  WaylandShortcutsOptions options;
  options.app_id = "com.kivo.rulo";
  options.name = "Kivo Rulo";
  options.program = "/usr/bin/kivo-rulo";
  options.desktop = std::move(desktop);
  options.portal_timeout_ms = 5000;
  return options;
}

struct Presses {
  std::vector<ShortcutState> states;
  ShortcutHandler handler() {
    return [this](const Shortcut&, ShortcutState state) { states.push_back(state); };
  }
};

// Runs the default context until done, for at most a while.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ForwardOnlyRoute, ABindingsStartIsAPressAndARelease) {
  WaylandShortcuts shortcuts(options_for("Hyprland"));
  EXPECT_FALSE(shortcuts.press_forwarded());
  Presses presses;
  ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), presses.handler()));
  EXPECT_EQ(shortcuts.route(), ShortcutRoute::kForwardOnly);
  EXPECT_FALSE(shortcuts.register_shortcut(capture_keys(), presses.handler()).has_value());
  EXPECT_TRUE(shortcuts.press_forwarded());
  EXPECT_EQ(presses.states,
            (std::vector<ShortcutState>{ShortcutState::kPressed, ShortcutState::kReleased}));
  shortcuts.release_all();
  EXPECT_FALSE(shortcuts.press_forwarded());
}

// ---- GNOME --------------------------------------------------------------------------------

class GnomeKeybindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, kMediaKeysSchema, TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "GNOME's media-keys schema is not installed";
    g_settings_schema_unref(schema);
    media_ = g_settings_new(kMediaKeysSchema);
    g_settings_reset(media_, "custom-keybindings");
  }
  void TearDown() override {
    if (media_) g_object_unref(media_);
  }
  // A keybinding the user made in GNOME's settings.
  std::string add_users(const char* slot, const char* name, const char* binding) {
    const std::string path = std::string(kCustomKeybindingsBase) + slot + "/";
    GSettings* entry = g_settings_new_with_path(kCustomKeybindingSchema, path.c_str());
    g_settings_set_string(entry, "name", name);
    g_settings_set_string(entry, "command", "gnome-terminal");
    g_settings_set_string(entry, "binding", binding);
    g_object_unref(entry);
    auto list = paths();
    list.push_back(path);
    std::vector<const char*> raw;
    for (const auto& p : list) raw.push_back(p.c_str());
    raw.push_back(nullptr);
    g_settings_set_strv(media_, "custom-keybindings", raw.data());
    return path;
  }
  std::vector<std::string> paths() {
    gchar** raw = g_settings_get_strv(media_, "custom-keybindings");
    std::vector<std::string> out;
    for (gchar** p = raw; *p; ++p) out.emplace_back(*p);
    g_strfreev(raw);
    return out;
  }
  static std::string read(const std::string& path, const char* key) {
    GSettings* entry = g_settings_new_with_path(kCustomKeybindingSchema, path.c_str());
    gchar* value = g_settings_get_string(entry, key);
    std::string out = value;
    g_free(value);
    g_object_unref(entry);
    return out;
  }

  GSettings* media_ = nullptr;
};

TEST_F(GnomeKeybindingTest, AddsItsOwnEntryAndTakesOnlyThatOut) {
  const std::string users = add_users("custom0", "Terminal", "<Super>t");
  const std::string ours = std::string(kCustomKeybindingsBase) + "com_kivo_rulo/";
  {
    WaylandShortcuts shortcuts(options_for("ubuntu:GNOME"));
    Presses presses;
    ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), presses.handler()));
    EXPECT_EQ(shortcuts.route(), ShortcutRoute::kGnomeKeybinding);
    EXPECT_EQ(paths(), (std::vector<std::string>{users, ours}));
    EXPECT_EQ(read(ours, "binding"), "<Control><Shift>1");
    EXPECT_EQ(read(ours, "command"), "'/usr/bin/kivo-rulo' --capture");
    EXPECT_EQ(read(ours, "name"), "Kivo Rulo");
    EXPECT_TRUE(shortcuts.press_forwarded());
    EXPECT_EQ(presses.states.size(), 2u);
    // One the user adds meanwhile stays when the program ends.
    const std::string later = add_users("custom1", "Files", "<Super>e");
    shortcuts.release_all();
    EXPECT_EQ(paths(), (std::vector<std::string>{users, later}));
    EXPECT_EQ(read(ours, "binding"), "");
  }
  EXPECT_EQ(read(users, "binding"), "<Super>t");
  EXPECT_EQ(read(users, "name"), "Terminal");
}

TEST_F(GnomeKeybindingTest, AUsersKeybindingOnTheSameKeysHoldsThem) {
  const std::string users = add_users("custom3", "Screenshot tool", "<Shift><Primary>1");
  WaylandShortcuts shortcuts(options_for("GNOME"));
  auto refused = shortcuts.register_shortcut(capture_keys(), Presses{}.handler());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "the key combination is already taken by the custom shortcut \"Screenshot tool\"");
  EXPECT_EQ(paths(), std::vector<std::string>{users});
}

TEST_F(GnomeKeybindingTest, AUsersBindingToTheForwardingStartServesAsItIs) {
  const std::string users = add_users("custom0", "Capture", "<Control><Shift>1");
  GSettings* entry = g_settings_new_with_path(kCustomKeybindingSchema, users.c_str());
  g_settings_set_string(entry, "command", "kivo-rulo --capture");
  g_object_unref(entry);
  WaylandShortcuts shortcuts(options_for("GNOME"));
  ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), Presses{}.handler()));
  EXPECT_EQ(paths(), std::vector<std::string>{users});
  shortcuts.release_all();
  EXPECT_EQ(paths(), std::vector<std::string>{users});
  EXPECT_EQ(read(users, "command"), "kivo-rulo --capture");
}

// A run that ended without taking its entry out: the next one takes it over, once.
TEST_F(GnomeKeybindingTest, TakesOverTheEntryOfARunThatDied) {
  const std::string ours = std::string(kCustomKeybindingsBase) + "com_kivo_rulo/";
  add_users("com_kivo_rulo", "Kivo Rulo", "<Control><Shift>1");
  WaylandShortcuts shortcuts(options_for("GNOME"));
  ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), Presses{}.handler()));
  EXPECT_EQ(paths(), std::vector<std::string>{ours});
  shortcuts.release_all();
  EXPECT_TRUE(paths().empty());
}

// ---- sway -----------------------------------------------------------------------------------

// sway's IPC socket: answers GET_CONFIG with the given configuration and
// RUN_COMMAND with success (or the given error), writing down the commands;
// keeps the connections that SUBSCRIBE open and sends them binding events.
class SwayStandIn {
 public:
  explicit SwayStandIn(std::string config) : config_(std::move(config)) {
    char dir[] = "/tmp/kivo-sway-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ / "sway-ipc.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~SwayStandIn() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (const int subscriber : subscribers_) close(subscriber);
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string socket() const { return path_; }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  void refuse_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::size_t subscribers() {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }
  // A binding run with that command, as sway reports it to its subscribers,
  // in one write (so several may arrive together).
  void run_bindings(const std::vector<std::string>& commands) {
    std::string data;
    for (const std::string& command : commands) {
      data += message(0x80000005, nlohmann::json{{"change", "run"},
                                                 {"binding",
                                                  {{"command", command},
                                                   {"event_state_mask", {"ctrl", "shift"}},
                                                   {"input_code", 0},
                                                   {"symbol", "1"},
                                                   {"input_type", "keyboard"}}}}
                                      .dump());
    }
    std::lock_guard lock(mutex_);
    for (const int subscriber : subscribers_) send(subscriber, data.data(), data.size(), MSG_NOSIGNAL);
  }

 private:
  void serve() {
    while (!stop_) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char header[14];
      if (recv(client, header, sizeof header, MSG_WAITALL) == sizeof header) {
        std::uint32_t length = 0;
        std::uint32_t type = 0;
        std::memcpy(&length, header + 6, 4);
        std::memcpy(&type, header + 10, 4);
        std::string payload(length, '\0');
        if (length) recv(client, payload.data(), length, MSG_WAITALL);
        std::string reply;
        bool keep = false;
        {
          std::lock_guard lock(mutex_);
          if (type == 2) {
            reply = R"({"success":true})";
            keep = true;
          } else if (type == 9) {
            reply = nlohmann::json{{"config", config_}}.dump();
          } else {
            commands_.push_back(payload);
            reply = error_.empty()
                        ? R"([{"success":true}])"
                        : nlohmann::json::array({{{"success", false}, {"error", error_}}}).dump();
          }
        }
        const std::string out = message(type, reply);
        send(client, out.data(), out.size(), MSG_NOSIGNAL);
        if (keep) {
          std::lock_guard lock(mutex_);
          subscribers_.push_back(client);
          continue;
        }
      }
      close(client);
    }
  }

  static std::string message(std::uint32_t type, const std::string& payload) {
    std::string out = "i3-ipc";
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(payload.size()), type};
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    return out + payload;
  }

  std::string config_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<int> subscribers_;
  std::string error_;
};

TEST(SwayIpcRoute, BindsForTheSessionTakesItsBindingEventsAndUnbindsAtTheEnd) {
  SwayStandIn sway("set $mod Mod4\nbindsym $mod+Return exec foot\n");
  auto options = options_for("sway");
  options.sway_socket = sway.socket();
  WaylandShortcuts shortcuts(options);
  Presses presses;
  ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), presses.handler()));
  EXPECT_EQ(shortcuts.route(), ShortcutRoute::kSwayIpc);
  EXPECT_EQ(sway.commands(),
            std::vector<std::string>{"bindsym ctrl+shift+1 nop com.kivo.rulo shortcut"});
  EXPECT_EQ(sway.subscribers(), 1u);

  // Only the program's own binding is a press; two arriving together are two.
  sway.run_bindings({"exec foot", "nop com.kivo.rulo shortcut", "nop com.kivo.rulo shortcut"});
  ASSERT_TRUE(pump_until([&] { return presses.states.size() >= 4; }));
  EXPECT_EQ(presses.states, (std::vector<ShortcutState>{
                                ShortcutState::kPressed, ShortcutState::kReleased,
                                ShortcutState::kPressed, ShortcutState::kReleased}));

  shortcuts.release_all();
  EXPECT_EQ(sway.commands().back(), "unbindsym ctrl+shift+1");
  shortcuts.release_all();
  EXPECT_EQ(sway.commands().size(), 2u);
  // Given up, the shortcut is no longer pressed by the binding's events.
  sway.run_bindings({"nop com.kivo.rulo shortcut"});
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(presses.states.size(), 4u);
}

TEST(SwayIpcRoute, TheUsersBindingOrSwaysRefusalHoldsTheKeys) {
  {
    SwayStandIn sway("bindsym Ctrl+Shift+1 exec grim\n");
    auto options = options_for("sway");
    options.sway_socket = sway.socket();
    WaylandShortcuts shortcuts(options);
    auto refused = shortcuts.register_shortcut(capture_keys(), Presses{}.handler());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the key combination is already bound in the sway configuration");
    EXPECT_TRUE(sway.commands().empty());
  }
  {
    // Bound to the forwarding start in the configuration: that serves, nothing is added.
    SwayStandIn sway("bindsym ctrl+shift+1 exec kivo-rulo --capture\n");
    auto options = options_for("sway");
    options.sway_socket = sway.socket();
    WaylandShortcuts shortcuts(options);
    ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), Presses{}.handler()));
    shortcuts.release_all();
    EXPECT_TRUE(sway.commands().empty());
  }
  SwayStandIn sway("");
  sway.refuse_with("Unknown/invalid command");
  auto options = options_for("sway");
  options.sway_socket = sway.socket();
  WaylandShortcuts shortcuts(options);
  auto refused = shortcuts.register_shortcut(capture_keys(), Presses{}.handler());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "sway refused the binding: Unknown/invalid command");
  // Nothing was bound, so nothing is unbound.
  shortcuts.release_all();
  EXPECT_EQ(sway.commands().size(), 1u);

  options.sway_socket = "/nonexistent/sway-ipc.sock";
  WaylandShortcuts gone(options);
  auto unreachable = gone.register_shortcut(capture_keys(), Presses{}.handler());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().find("sway's IPC socket /nonexistent/sway-ipc.sock"),
            std::string::npos)
      << unreachable.error();
}

// ---- the portal --------------------------------------------------------------------------

// The portal's side, on a thread and connection of its own (the route waits
// for its answers on the test's thread): the host Registry and the
// GlobalShortcuts interface. It binds what CreateSession brings when
// bind_in_create (as KWin does), else only what BindShortcuts asks for.
class PortalStandIn {
 public:
  // present: the portal owns its name on the bus; else the bus has no portal.
  explicit PortalStandIn(bool bind_in_create, bool present = true)
      : bind_in_create_(bind_in_create), present_(present) {
    // A bus that activates nothing: the machine's own portal must not start on it.
    char config[] = "/tmp/kivo-bus-XXXXXX";
    const int config_fd = mkstemp(config);
    const std::string text =
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
        "<auth>EXTERNAL</auth><policy context=\"default\">"
        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
        "<allow own=\"*\"/></policy></busconfig>";
    EXPECT_EQ(write(config_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(config_fd);
    config_ = config;
    const std::string config_option = "--config-file=" + config_;
    const char* argv[] = {"dbus-daemon", config_option.c_str(), "--nofork", "--print-address",
                          nullptr};
    int out = -1;
    EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                         G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon_, nullptr,
                                         &out, nullptr, nullptr));
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') address_ += c;
    close(out);
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, &ready] { run(ready); });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PortalStandIn() {
    g_main_loop_quit(loop_);
    thread_.join();
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
    std::filesystem::remove(config_);
  }
  GDBusConnection* client() {
    if (!client_) {
      client_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    return client_;
  }
  void close_client() {
    if (client_) g_object_unref(client_);
    client_ = nullptr;
  }
  // Sends Activated or Deactivated for a session, from the portal's thread.
  void emit(const char* signal, const std::string& session, const std::string& id) {
    using Args = std::tuple<PortalStandIn*, std::string, std::string, std::string>;
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Args> args(static_cast<Args*>(data));
          auto& [self, signal_name, session_path, shortcut_id] = *args;
          g_dbus_connection_emit_signal(
              self->server_, nullptr, "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.GlobalShortcuts", signal_name.c_str(),
              g_variant_new("(ost@a{sv})", session_path.c_str(), shortcut_id.c_str(), guint64{0},
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
              nullptr);
          return G_SOURCE_REMOVE;
        },
        new Args(this, signal, session, id));
  }

  struct Seen {
    std::vector<std::string> methods;
    std::string registered_app_id;
    std::string session_token;
    std::string preferred_trigger;
    std::string session;
    bool closed = false;
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run(std::atomic<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    server_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* xml = R"xml(<node>
      <interface name="org.freedesktop.host.portal.Registry">
        <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
      </interface>
      <interface name="org.freedesktop.portal.GlobalShortcuts">
        <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
        <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
        <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
        <property name="version" type="u" access="read"/>
        <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
      </interface>
      <interface name="org.freedesktop.portal.Session">
        <method name="Close"/>
      </interface>
    </node>)xml";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable{
        on_call,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
           void*) -> GVariant* { return g_variant_new_uint32(1); },
        nullptr,
        {}};
    for (int i = 0; i < 2; ++i) {
      g_dbus_connection_register_object(server_, "/org/freedesktop/portal/desktop",
                                        info_->interfaces[i], &vtable, this, nullptr, nullptr);
    }
    GVariant* owned = !present_ ? nullptr
                                : g_dbus_connection_call_sync(
                                      server_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName",
                                      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    ready = true;
    g_main_loop_run(loop_);
    g_object_unref(server_);
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Answers with a request handle, then sends its Response.
  void respond(GDBusMethodInvocation* invocation, const char* token, GVariant* results) {
    std::string sender = g_dbus_method_invocation_get_sender(invocation) + 1;
    for (char& c : sender) c = c == '.' ? '_' : c;
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    g_dbus_connection_emit_signal(server_, g_dbus_method_invocation_get_sender(invocation),
                                  path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
  }

  GVariant* listing() {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    if (bound_) {
      g_variant_builder_add_parsed(&list, "('ctrl+shift+1', {'trigger_description': <%s>})",
                                   seen_.preferred_trigger.c_str());
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
    return g_variant_builder_end(&results);
  }

  static void on_call(GDBusConnection*, const char*, const char* path, const char*,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      void* data) {
    auto* self = static_cast<PortalStandIn*>(data);
    std::lock_guard lock(self->mutex_);
    self->seen_.methods.emplace_back(method);
    const std::string name = method;
    if (name == "Register") {
      const char* app_id = nullptr;
      g_variant_get_child(parameters, 0, "&s", &app_id);
      self->seen_.registered_app_id = app_id;
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "CreateSession") {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      const char* token = nullptr;
      const char* session_token = nullptr;
      g_variant_lookup(options, "handle_token", "&s", &token);
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      self->seen_.session_token = session_token ? session_token : "";
      if (GVariant* shortcuts =
              g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
        GVariant* first = g_variant_get_child_value(shortcuts, 0);
        GVariant* props = g_variant_get_child_value(first, 1);
        const char* trigger = nullptr;
        if (g_variant_lookup(props, "preferred_trigger", "&s", &trigger)) {
          self->seen_.preferred_trigger = trigger;
        }
        self->bound_ = self->bind_in_create_;
        g_variant_unref(props);
        g_variant_unref(first);
        g_variant_unref(shortcuts);
      }
      self->seen_.session =
          "/org/freedesktop/portal/desktop/session/x/" + self->seen_.session_token;
      g_dbus_connection_register_object(self->server_, self->seen_.session.c_str(),
                                        self->info_->interfaces[2], &session_vtable(), self,
                                        nullptr, nullptr);
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(self->seen_.session.c_str()));
      self->respond(invocation, token, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (name == "ListShortcuts") {
      GVariant* options = g_variant_get_child_value(parameters, 1);
      const char* token = nullptr;
      g_variant_lookup(options, "handle_token", "&s", &token);
      self->respond(invocation, token, self->listing());
      g_variant_unref(options);
    } else if (name == "BindShortcuts") {
      self->bound_ = true;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  static const GDBusInterfaceVTable& session_vtable() {
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, void* data) {
          auto* self = static_cast<PortalStandIn*>(data);
          std::lock_guard lock(self->mutex_);
          self->seen_.closed = true;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    return vtable;
  }

  bool bind_in_create_;
  bool present_;
  bool bound_ = false;
  GPid daemon_ = 0;
  std::string config_;
  std::string address_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* server_ = nullptr;
  GDBusConnection* client_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::mutex mutex_;
  Seen seen_;
};

// KDE: the shortcut comes in CreateSession with KWin's trigger, under a
// session token that stays the same; it is listed bound, so nothing more is
// asked. Activated is the press, Deactivated the release.
TEST(PortalRoute, KdeBindsInCreateSessionWithTheShiftedKeysym) {
  PortalStandIn portal(true);
  auto options = options_for("KDE");
  options.bus = portal.client();
  options.shifted_key = [](const std::string& key) { return key == "1" ? "exclam" : ""; };
  ASSERT_TRUE(register_host_app_id(options.bus, "com.kivo.rulo"));
  Presses presses;
  {
    WaylandShortcuts shortcuts(options);
    ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), presses.handler()));
    EXPECT_EQ(shortcuts.route(), ShortcutRoute::kPortal);
    const auto seen = portal.seen();
    EXPECT_EQ(seen.registered_app_id, "com.kivo.rulo");
    EXPECT_EQ(seen.session_token, "com_kivo_rulo");
    EXPECT_EQ(seen.preferred_trigger, "CTRL+exclam");
    EXPECT_EQ(seen.methods,
              (std::vector<std::string>{"Register", "CreateSession", "ListShortcuts"}));
    portal.emit("Activated", "/org/freedesktop/portal/desktop/session/x/other", "ctrl+shift+1");
    portal.emit("Activated", seen.session, "something-else");
    portal.emit("Activated", seen.session, "ctrl+shift+1");
    portal.emit("Deactivated", seen.session, "ctrl+shift+1");
    EXPECT_TRUE(pump_until([&] { return presses.states.size() >= 2; }));
    EXPECT_EQ(presses.states,
              (std::vector<ShortcutState>{ShortcutState::kPressed, ShortcutState::kReleased}));
  }
  // The session is closed at the end.
  EXPECT_TRUE(pump_until([&] { return portal.seen().closed; }));
  portal.close_client();
}

// GNOME 48 and later KDE bind only through BindShortcuts, which the route asks
// for without waiting for the user's answer; the trigger keeps SHIFT there.
TEST(PortalRoute, ElsewhereTheDesktopIsAskedToBind) {
  PortalStandIn portal(false);
  auto options = options_for("GNOME");
  options.bus = portal.client();
  options.shifted_key = [](const std::string&) { return "exclam"; };
  WaylandShortcuts shortcuts(options);
  ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), Presses{}.handler()));
  EXPECT_TRUE(pump_until([&] { return portal.seen().methods.size() == 3; }));
  EXPECT_EQ(portal.seen().methods,
            (std::vector<std::string>{"CreateSession", "ListShortcuts", "BindShortcuts"}));
  EXPECT_EQ(portal.seen().preferred_trigger, "CTRL+SHIFT+1");
  shortcuts.release_all();
  portal.close_client();
}

TEST(HostRegistry, ItsAbsenceIsNoFault) {
  EXPECT_FALSE(register_host_app_id(nullptr, "com.kivo.rulo"));
  // A bus without the portal: the shortcut route falls past it too.
  PortalStandIn none(false, false);
  EXPECT_FALSE(register_host_app_id(none.client(), "com.kivo.rulo"));
  auto options = options_for("KDE");
  options.bus = none.client();
  WaylandShortcuts shortcuts(options);
  ASSERT_TRUE(shortcuts.register_shortcut(capture_keys(), Presses{}.handler()));
  EXPECT_EQ(shortcuts.route(), ShortcutRoute::kForwardOnly);
  none.close_client();
}

}  // namespace
}  // namespace kivo::platform::wayland
