/*
 * Connects global shortcuts to whichever mechanism the desktop offers and turns its presses into
 * handler calls. The first registration picks a route: the GlobalShortcuts portal, GNOME's custom
 * keybindings, sway's IPC, or none, where presses arrive just through the forwarding start. A
 * shortcut is recorded after its route has accepted it, and handlers are looked up in that record,
 * by portal id for the portal and by first place for the other ways in. Portal signals and sway
 * events come in on the GLib main loop, while binding blocks the caller with time limits.
 * Releasing undoes what the route bound but keeps the route for a later registration.
 */
#include "platform/wayland/wayland_shortcuts.hpp"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/gtk/timing.hpp"
#include "platform/wayland/messages.hpp"
#include "platform/wayland/shortcut_text.hpp"
#include "support/fill_message.hpp"

namespace kivo::platform::wayland {
namespace {

using support::fill_message;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr int kSwayTimeoutMs = 5000;

// Takes over the error and frees it, so the caller's pointer must not be used afterwards. A null
// error gives an empty text.
std::string error_text(GError* error) {
  std::string text = error ? error->message : "";
  g_clear_error(&error);
  return text;
}

// A name that may stand in an object path: letters, digits and '_'.
std::string path_element(std::string_view text) {
  std::string out;
  // For example, "my.app-1" becomes "my_app_1". Names that differ just in such characters give the
  // same element.
  for (const char c : text) out += g_ascii_isalnum(c) ? c : '_';
  return out;
}

}  // namespace

// One way of binding keys. unbind_all may be called repeatedly, and a bind after it starts afresh,
// because release_all keeps the route. The routes that bind something also call unbind_all in
// their own destructors: from the base destructor a virtual call would no longer reach them.
class WaylandShortcuts::Route {
 public:
  virtual ~Route() = default;
  virtual Status bind(const Shortcut& shortcut) = 0;
  virtual void unbind_all() = 0;
};

namespace {

// Elsewhere: nothing is bound; the forwarding start is the only way in.
class ForwardOnlyRoute final : public WaylandShortcuts::Route {
 public:
  // Success although no key is bound: the registration is then recorded, and press_forwarded finds
  // its handler there.
  Status bind(const Shortcut&) override { return ok(); }
  void unbind_all() override {}
};

// ---- GNOME's custom keybindings ----------------------------------------------------------------

GSettingsSchema* lookup_schema(const char* id) {
  // TRUE searches the parent sources too. The caller owns the reference it gets and must release
  // it; null means the schema is not installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  return source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

// Must hold before a GnomeKeybindingRoute is built: g_settings_new ends the program when a schema
// is not installed, and so does reading a key the schema lacks.
bool has_media_keys() {
  GSettingsSchema* media = lookup_schema(kMediaKeysSchema);
  GSettingsSchema* custom = lookup_schema(kCustomKeybindingSchema);
  const bool both = media && custom && g_settings_schema_has_key(media, "custom-keybindings");
  if (media) g_settings_schema_unref(media);
  if (custom) g_settings_schema_unref(custom);
  return both;
}

// The list holds the settings paths of the entries, not the keys themselves; each entry's name,
// command and binding lie under its path.
std::vector<std::string> read_list(GSettings* settings) {
  gchar** paths = g_settings_get_strv(settings, "custom-keybindings");
  std::vector<std::string> list;
  for (gchar** p = paths; p && *p; ++p) list.emplace_back(*p);
  g_strfreev(paths);
  return list;
}

void write_list(GSettings* settings, const std::vector<std::string>& list) {
  // Borrows the strings of the list, which has to outlive the call. The closing null ends the
  // array, so an empty list is written as a lone null.
  std::vector<const char*> paths;
  for (const std::string& path : list) paths.push_back(path.c_str());
  paths.push_back(nullptr);
  g_settings_set_strv(settings, "custom-keybindings", paths.data());
}

// Holds one shortcut in one entry of GNOME's list. The entry's path comes from the app id alone,
// so each run finds the same entry again, including one left behind by an earlier run.
class GnomeKeybindingRoute final : public WaylandShortcuts::Route {
 public:
  GnomeKeybindingRoute(const WaylandShortcutsOptions& options)
      : options_(options),
        path_(std::string(kCustomKeybindingsBase) + path_element(options.app_id) + "/"),
        media_(g_settings_new(kMediaKeysSchema)),
        entry_(g_settings_new_with_path(kCustomKeybindingSchema, path_.c_str())) {}
  // Unbinding writes through both settings objects, so it comes before they are released.
  ~GnomeKeybindingRoute() override {
    unbind_all();
    g_object_unref(entry_);
    g_object_unref(media_);
  }

  Status bind(const Shortcut& shortcut) override {
    // The route has a single entry, so a second shortcut is refused here even when its keys are
    // different.
    if (bound_) return fail(fill_message(kShortcutAlreadyRegistered, {shortcut.text}));
    const std::string accelerator = gnome_accelerator(shortcut);
    const auto list = read_list(media_);
    for (const std::string& path : list) {
      // The program's own entry, left by a run that could not take it out, is taken over.
      if (path == path_) continue;
      // Every entry shares one schema and differs by path, so each listed path needs a settings
      // object of its own, released before the result is judged.
      GSettings* other = g_settings_new_with_path(kCustomKeybindingSchema, path.c_str());
      gchar* binding = g_settings_get_string(other, "binding");
      gchar* name = g_settings_get_string(other, "name");
      gchar* command = g_settings_get_string(other, "command");
      const bool same_keys = same_gnome_accelerator(binding, accelerator);
      const bool forwards = runs_forwarding_start(command, options_.program);
      const std::string shown = name && *name ? name : path;
      g_free(binding);
      g_free(name);
      g_free(command);
      g_object_unref(other);
      // The first listed entry with the same keys decides. In this case bound_ stays false, so
      // unbind_all later leaves the user's entry alone, and the program's own path is dropped from
      // the list so that a leftover entry does not claim the same keys beside it.
      if (same_keys && forwards) {
        // The user bound the keys to the program's forwarding start: that
        // binding serves, and stays the user's.
        write_list(media_, without_keybinding(list, path_));
        g_settings_sync();
        return ok();
      }
      // Another command has the keys. Nothing has been written up to here, so the settings stay as
      // they were.
      if (same_keys) return fail(fill_message(kGnomeKeybindingTaken, {shown}));
    }
    // The entry is filled before its path joins the list, so whoever reacts to the list change
    // finds a complete entry.
    g_settings_set_string(entry_, "name", options_.name.c_str());
    g_settings_set_string(entry_, "command", forwarding_command(options_.program).c_str());
    g_settings_set_string(entry_, "binding", accelerator.c_str());
    write_list(media_, with_keybinding(list, path_));
    // GSettings writes in the background; this waits until the changes have gone out.
    g_settings_sync();
    bound_ = true;
    return ok();
  }

  void unbind_all() override {
    if (!bound_) return;
    // Cleared first, which makes a second call, such as the destructor's after release_all, do
    // nothing.
    bound_ = false;
    // The list as it is now: the user may have changed it meanwhile.
    write_list(media_, without_keybinding(read_list(media_), path_));
    // The path has left the list by now, so no listed entry is seen half emptied. The wait at the
    // end matters most here, since the process may be about to exit.
    for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry_, key);
    g_settings_sync();
  }

 private:
  WaylandShortcutsOptions options_;
  std::string path_;
  GSettings* media_;
  GSettings* entry_;
  // True only while the entry written by this object is in the list; a binding of the user's that
  // serves instead does not set it.
  bool bound_ = false;
};

// ---- sway's IPC --------------------------------------------------------------------------------

constexpr std::uint32_t kSwayRunCommand = 0;
constexpr std::uint32_t kSwaySubscribe = 2;
constexpr std::uint32_t kSwayGetConfig = 9;
// Events carry the highest bit, which keeps them apart from replies, whose type repeats that of
// the request.
constexpr std::uint32_t kSwayBindingEvent = 0x80000005;

// Waits at most kSwayTimeoutMs for one readiness, so a long exchange in several pieces may take
// longer in all; a signal restarts the wait in full. True also covers a hang-up or an error on the
// socket, which the send or read that follows then reports.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = poll(&p, 1, kSwayTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// A connection to sway's IPC socket; the descriptor, owned by the caller.
Result<int> sway_connect(const std::string& socket_path) {
  const auto failed = [&](std::string_view what) {
    return fail(fill_message(kSwayIpcFailed, {socket_path, what}));
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing null: with Linux's 108 bytes for sun_path, 107 characters
  // are the longest that fit. This is checked before the socket exists, so there is nothing to
  // close.
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    return failed("the path is too long");
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(std::strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Kept before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    close(fd);
    return failed(why);
  }
  return fd;
}

// The frame is the 6-byte magic, the payload's length and the type, both 32 bits in the machine's
// byte order, then the payload. Subscribing with the 11 bytes of ["binding"] makes 6 + 4 + 4 + 11
// = 25 bytes.
std::string sway_message(std::uint32_t type, const std::string& payload) {
  std::string message = "i3-ipc";
  const std::uint32_t header[2] = {static_cast<std::uint32_t>(payload.size()), type};
  message.append(reinterpret_cast<const char*>(header), sizeof header);
  return message + payload;
}

// The first whole message at the front of `data`: its type and payload, taken
// off `data`; nothing while it is still incomplete.
std::optional<std::pair<std::uint32_t, std::string>> take_sway_message(std::string& data) {
  constexpr std::size_t kHeader = 14;
  if (data.size() < kHeader) return std::nullopt;
  std::uint32_t length = 0;
  std::uint32_t type = 0;
  // Copied out because offsets 6 and 10 need not be aligned for a 32-bit read.
  std::memcpy(&length, data.data() + 6, sizeof length);
  std::memcpy(&type, data.data() + 10, sizeof type);
  // An incomplete message leaves the data untouched, so the caller can append more and try again.
  // With a length of 20, nothing is taken until 34 bytes are there.
  if (data.size() < kHeader + length) return std::nullopt;
  auto out = std::make_pair(type, data.substr(kHeader, length));
  // Removes this message alone; the start of the next one moves to the front, where the next call
  // expects it.
  data.erase(0, kHeader + length);
  return out;
}

// One request on the connection `fd`; the reply's payload.
Result<std::string> sway_exchange(int fd, const std::string& socket_path, std::uint32_t type,
                                  const std::string& payload) {
  // Leaves closing the descriptor to the caller, on failure as well as on success.
  const auto failed = [&](std::string_view what) {
    return fail(fill_message(kSwayIpcFailed, {socket_path, what}));
  };
  const std::string message = sway_message(type, payload);
  for (std::string_view rest = message; !rest.empty();) {
    if (!wait_for(fd, POLLOUT)) return failed("no answer");
    // send may take just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
    // peer into an error here instead of a SIGPIPE that would end the program.
    const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed(std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  for (;;) {
    // Checked before the length field is used: bytes from something other than sway would give a
    // meaningless length to wait for.
    if (reply.size() >= 6 && !reply.starts_with("i3-ipc")) return failed("not an IPC answer");
    // The first whole message counts as the reply, whatever its type, so the connection must not
    // yet be delivering events when a request is sent on it.
    if (auto whole = take_sway_message(reply)) return std::move(whole->second);
    if (!wait_for(fd, POLLIN)) return failed("no answer");
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("the connection closed");
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request on a connection of its own.
Result<std::string> sway_request(const std::string& socket_path, std::uint32_t type,
                                 const std::string& payload) {
  auto fd = sway_connect(socket_path);
  if (!fd) return std::unexpected(fd.error());
  auto reply = sway_exchange(*fd, socket_path, type, payload);
  // Reached on failure too, since the exchange reports errors through its result.
  close(*fd);
  return reply;
}

// A RUN_COMMAND's answer: one result per command, each with success and error.
Status command_outcome(const std::string& reply) {
  // With exceptions turned off, text that is no JSON gives a discarded value, which is not an
  // array and so ends in the refusal below, with the raw reply as the reason.
  const auto results = nlohmann::json::parse(reply, nullptr, false);
  if (!results.is_array() || results.empty()) return fail(fill_message(kSwayRefused, {reply}));
  // The first failure decides: of two results, one successful and one with the error "x", the
  // outcome is a failure that says "x". Without an error text the whole reply is shown.
  for (const auto& result : results) {
    if (!result.is_object() || !result.value("success", false)) {
      const std::string why = result.is_object() ? result.value("error", reply) : reply;
      return fail(fill_message(kSwayRefused, {why}));
    }
  }
  return ok();
}

// The binding for the session runs no program: its command is a "nop" that
// names the program, and sway's binding event, to which the route is
// subscribed, reports the press to the running instance at once. A start of
// the forwarding command would first load the whole program (a few hundred
// milliseconds), long enough to lose a drag begun right after the key.
// A binding of the user's own configuration that runs the forwarding start
// still serves through that start.
class SwayIpcRoute final : public WaylandShortcuts::Route {
 public:
  SwayIpcRoute(const WaylandShortcutsOptions& options, std::function<void()> pressed)
      : options_(options), pressed_(std::move(pressed)) {}
  ~SwayIpcRoute() override { unbind_all(); }

  Status bind(const Shortcut& shortcut) override {
    // The user's own binding of the keys holds them: a bindsym for the
    // session would silently replace it, and the unbinding at the end take it away.
    auto config = sway_request(options_.sway_socket, kSwayGetConfig, "");
    if (!config) return std::unexpected(config.error());
    const auto parsed = nlohmann::json::parse(*config, nullptr, false);
    if (parsed.is_object() && parsed.contains("config") && parsed["config"].is_string()) {
      // Both ways out of this block leave bound_ empty and open no event connection, so unbind_all
      // has nothing of the user's to remove. A reply without a text under "config" counts as no
      // such binding and goes on to bind.
      if (auto bound = sway_config_binding(parsed["config"].get<std::string>(), shortcut)) {
        // Bound to the program's forwarding start in the configuration: that
        // binding serves as it is.
        if (runs_forwarding_start(*bound, options_.program)) return ok();
        return fail(std::string(kSwayConfigTaken));
      }
    }
    // Listening before binding: no press falls between the two.
    if (auto listening = listen_for_bindings(); !listening) return listening;
    auto reply = sway_request(options_.sway_socket, kSwayRunCommand,
                              sway_bind_command(shortcut, sway_binding_marker(options_.app_id)));
    // A reply only shows that sway was reached; whether it accepted the command stands inside,
    // which command_outcome reads.
    if (!reply) return std::unexpected(reply.error());
    if (auto done = command_outcome(*reply); !done) return done;
    // Recorded only after sway's success, because unbind_all sends an unbind command for every
    // shortcut in this list.
    bound_.push_back(shortcut);
    return ok();
  }

  void unbind_all() override {
    // A failed unbinding is ignored so that the others still get their turn; sway may already be
    // gone. Each goes over a connection of its own, apart from the one that carries events.
    for (const Shortcut& shortcut : bound_) {
      (void)sway_request(options_.sway_socket, kSwayRunCommand, sway_unbind_command(shortcut));
    }
    bound_.clear();
    stop_listening();
  }

 private:
  Status listen_for_bindings() {
    // One subscription serves all shortcuts of the route, so later binds reuse it.
    if (events_fd_ >= 0) return ok();
    auto fd = sway_connect(options_.sway_socket);
    if (!fd) return std::unexpected(fd.error());
    auto reply = sway_exchange(*fd, options_.sway_socket, kSwaySubscribe, R"(["binding"])");
    // Without a reply this is a null value, which the check below treats like any answer that is
    // not an object.
    const auto answer = reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
    if (!reply || !answer.is_object() || !answer.value("success", false)) {
      close(*fd);
      if (!reply) return std::unexpected(reply.error());
      return fail(fill_message(kSwayIpcFailed, {options_.sway_socket, *reply}));
    }
    // From here on the route owns the descriptor; until the subscription is confirmed, each
    // failure closes it locally. The watch belongs to GLib's default main context, so on_events
    // runs in the main loop.
    events_fd_ = *fd;
    events_watch_ =
        g_unix_fd_add(events_fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      &SwayIpcRoute::on_events, this);
    return ok();
  }

  void stop_listening() {
    // The watch goes before the descriptor is closed, or the loop would poll a closed number, or
    // one reused for another file. The buffer is emptied too, because half a message would put the
    // next connection's data out of step.
    if (events_watch_) g_source_remove(events_watch_);
    events_watch_ = 0;
    if (events_fd_ >= 0) close(events_fd_);
    events_fd_ = -1;
    events_.clear();
  }

  static gboolean on_events(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<SwayIpcRoute*>(data);
    char buffer[4096];
    // One read per call is enough: while more data waits, the main loop calls again. Reading until
    // empty would block, as the socket is a blocking one.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
    if (n > 0) self->events_.append(buffer, static_cast<std::size_t>(n));
    if (n <= 0 || (self->events_.size() >= 6 && !self->events_.starts_with("i3-ipc"))) {
      // sway has gone: nothing more will come.
      self->events_watch_ = 0;
      close(self->events_fd_);
      // With -1 here, a later bind opens a new connection. The watch is not removed by hand, since
      // the return value below does that.
      self->events_fd_ = -1;
      self->events_.clear();
      return G_SOURCE_REMOVE;
    }
    int presses = 0;
    // One read can bring several messages or end inside one; whole ones are used up here and the
    // tail waits in events_ for the next read.
    while (auto message = take_sway_message(self->events_)) {
      if (message->first != kSwayBindingEvent) continue;
      const auto event = nlohmann::json::parse(message->second, nullptr, false);
      if (!event.is_object() || !event.contains("binding") || !event["binding"].is_object()) {
        continue;
      }
      const auto& binding = event["binding"];
      const auto command = binding.find("command");
      // sway reports every binding that runs, the user's own included; the marker in the command
      // picks out the program's.
      if (command != binding.end() && command->is_string() &&
          is_sway_binding_marker(command->get<std::string>(), self->options_.app_id)) {
        ++presses;
      }
    }
    // A press may end the route (the program quitting), so nothing of it is
    // touched from the first press on.
    const std::function<void()> pressed = self->pressed_;
    // Presses are counted before any handler runs, so two presses in one read still give two calls
    // although the route may be gone after the first.
    for (int i = 0; i < presses; ++i) {
      gtk::trace_point("shortcut-pressed", "sway");
      pressed();
    }
    return G_SOURCE_CONTINUE;
  }

  WaylandShortcutsOptions options_;
  std::function<void()> pressed_;
  std::vector<Shortcut> bound_;
  int events_fd_ = -1;
  guint events_watch_ = 0;
  // Bytes received that do not yet make a whole message; when not empty, it starts at a message's
  // first byte.
  std::string events_;
};

// ---- the GlobalShortcuts portal ----------------------------------------------------------------

// A portal call that answers through a Request object: the Response's
// results, once it has come within the time allowed.
class PortalRequest {
 public:
  // Works out the path at which the portal is expected to answer. A unique name ":1.42" loses its
  // colon and becomes "1_42", giving a path that ends in "/request/1_42/" and the token. The
  // counter keeps tokens apart within the process, the process id between processes.
  PortalRequest(GDBusConnection* bus, int timeout_ms) : bus_(bus), timeout_ms_(timeout_ms) {
    static int counter = 0;
    token_ = "kivo_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    const char* unique = g_dbus_connection_get_unique_name(bus_);
    std::string sender = unique ? unique + 1 : "";
    for (char& c : sender) c = c == '.' ? '_' : c;
    path_ = std::string(kPortalPath) + "/request/" + sender + "/" + token_;
  }
  const std::string& token() const { return token_; }

  // method's parameters are built by the caller with token() as handle_token.
  Result<GVariant*> call(const char* method, GVariant* parameters) {
    // Signals are delivered to the context that was the thread's default at subscription. With a
    // private one, the wait below runs this request's callback and none of the program's other
    // events, so no handler is entered in the middle of a bind.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Subscribed before the call, or a quick Response would be lost. No object path is given,
    // because the portal may return a handle other than the expected one; on_response compares
    // paths instead.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, this, nullptr);
    GError* error = nullptr;
    GVariant* handle = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, kShortcutsInterface, method, parameters,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &error);
    Result<GVariant*> out = fail(std::string(kShortcutPortalNoAnswer));
    if (!handle) {
      out = fail(error_text(error));
    } else {
      const char* returned = nullptr;
      g_variant_get(handle, "(&o)", &returned);
      // In time for on_response, which runs only while the private context is iterated below.
      other_path_ = returned;
      g_variant_unref(handle);
      // The clock starts after the call has returned, and the call had the same limit of its own:
      // with 1000 ms, the whole may take about two seconds.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
      while (!answered_ && std::chrono::steady_clock::now() < deadline) {
        // Woken at least every 50 ms to look at the deadline.
        GSource* tick = g_timeout_source_new(50);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        g_main_context_iteration(context, TRUE);
        // Something else may have ended the iteration before the tick fired, so it is removed on
        // each turn rather than left to pile up.
        g_source_destroy(tick);
        g_source_unref(tick);
      }
      if (answered_) {
        if (response_ == 0) {
          // The reference passes to the caller, who must release it; clearing the field keeps the
          // cleanup below from releasing it as well.
          out = results_;
          results_ = nullptr;
        } else {
          out = fail(fill_message(kShortcutPortalResponse, {std::to_string(response_)}));
        }
      }
    }
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    // The context is not iterated again after this, so no late callback can reach this object once
    // it is gone.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (results_) g_variant_unref(results_);
    return out;
  }

 private:
  static void on_response(GDBusConnection*, const char*, const char* path, const char*, const char*,
                          GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalRequest*>(data);
    // Responses to other requests arrive here too and are passed over, as is a second one for this
    // request.
    if (self->answered_ || (self->path_ != path && self->other_path_ != path)) return;
    g_variant_get(parameters, "(u@a{sv})", &self->response_, &self->results_);
    self->answered_ = true;
  }

  GDBusConnection* bus_;
  int timeout_ms_;
  std::string token_;
  std::string path_;
  std::string other_path_;
  // Never set back, so an object serves for one call only.
  bool answered_ = false;
  guint32 response_ = 2;
  GVariant* results_ = nullptr;
};

// Reads the version just to see whether the interface exists; its value is not used. An error or
// no answer in time also gives false, and choose_route then goes on to the next mechanism.
bool portal_has_shortcuts(GDBusConnection* bus, int timeout_ms) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Keeps one portal session for all its shortcuts, made by the first bind and closed by unbind_all.
// Needs a session bus, which choose_route has checked.
class PortalRoute final : public WaylandShortcuts::Route {
 public:
  using Activated = std::function<void(const std::string& id, ShortcutState state)>;
  PortalRoute(const WaylandShortcutsOptions& options, Activated activated)
      : options_(options), activated_(std::move(activated)) {}
  ~PortalRoute() override { unbind_all(); }

  Status bind(const Shortcut& shortcut) override {
    const bool kde = options_.desktop.find("KDE") != std::string::npos;
    // Filled only on KDE and only for a shortcut with Shift; in other cases portal_trigger gets an
    // empty text.
    const std::string shifted =
        kde && shortcut.shift && options_.shifted_key ? options_.shifted_key(shortcut.key) : "";
    const std::string id = portal_shortcut_id(shortcut);
    // Builds a new value at each call, because the D-Bus call it is passed to consumes it and both
    // CreateSession and BindShortcuts may need one.
    const auto shortcuts = [&] {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "description",
                            g_variant_new_string(options_.name.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(portal_trigger(shortcut, shifted).c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
      return g_variant_builder_end(&list);
    };

    // Only the first shortcut travels with CreateSession. A later one finds the session open and
    // depends on BindShortcuts below.
    if (session_.empty()) {
      // KWin binds what CreateSession brings and names its component after
      // the session's token, which therefore stays the same from run to run.
      PortalRequest request(options_.bus, options_.portal_timeout_ms);
      GVariantBuilder create;
      g_variant_builder_init(&create, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&create, "{sv}", "handle_token",
                            g_variant_new_string(request.token().c_str()));
      g_variant_builder_add(&create, "{sv}", "session_handle_token",
                            g_variant_new_string(path_element(options_.app_id).c_str()));
      g_variant_builder_add(&create, "{sv}", "shortcuts", shortcuts());
      auto results = request.call("CreateSession", g_variant_new("(a{sv})", &create));
      if (!results) return fail(fill_message(kPortalShortcutsFailed, {results.error()}));
      const char* handle = nullptr;
      // The handle is accepted as a plain string or as an object path; the lookup fails on the
      // wrong type, so both are tried.
      if (!g_variant_lookup(*results, "session_handle", "&s", &handle) &&
          !g_variant_lookup(*results, "session_handle", "&o", &handle)) {
        handle = nullptr;
      }
      // The handle points into the results, so it is copied before they are released.
      if (handle) session_ = handle;
      g_variant_unref(*results);
      if (session_.empty()) {
        return fail(fill_message(kPortalShortcutsFailed, {"no session handle"}));
      }
      // Subscribed once per session, after the request has put the thread's earlier default
      // context back, so the signals arrive in the caller's loop.
      for (const char* signal : {"Activated", "Deactivated"}) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            options_.bus, kPortalName, kShortcutsInterface, signal, kPortalPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
      }
    }
    // Known to the desktop already (bound by CreateSession, or in an earlier
    // run)? Then it is the user's to change in the desktop's settings, even
    // to no trigger at all. Otherwise the desktop is asked to bind it; it may
    // show the user a dialog, which is not waited for. (KWin 5.27 opens its
    // settings for BindShortcuts, and lists what CreateSession brought.)
    if (!listed(id)) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      // No callback and no wait: the answer is dropped, so the success returned below means that
      // the desktop was asked, not that the user agreed.
      g_dbus_connection_call(
          options_.bus, kPortalName, kPortalPath, kShortcutsInterface, "BindShortcuts",
          g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(), shortcuts(), "", &options),
          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    return ok();
  }

  void unbind_all() override {
    // Signals stop first: the callbacks hold a plain pointer to this object, which may be in its
    // destructor.
    for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(options_.bus, id);
    subscriptions_.clear();
    if (session_.empty()) return;
    g_dbus_connection_call(options_.bus, kPortalName, session_.c_str(),
                           "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // The Close call is merely queued until now; without the flush a process that exits right away
    // might never send it.
    g_dbus_connection_flush_sync(options_.bus, nullptr, nullptr);
    session_.clear();
  }

 private:
  bool listed(const std::string& id) {
    PortalRequest request(options_.bus, options_.portal_timeout_ms);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(request.token().c_str()));
    auto results =
        request.call("ListShortcuts", g_variant_new("(oa{sv})", session_.c_str(), &options));
    // A desktop that does not answer counts as not knowing the shortcut, so bind then asks for it.
    if (!results) return false;
    bool found = false;
    if (GVariant* list =
            g_variant_lookup_value(*results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter iter;
      const char* each = nullptr;
      GVariant* props = nullptr;
      g_variant_iter_init(&iter, list);
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &each, &props)) {
        // The walk goes on after a match; each turn hands out a new reference to the properties,
        // released before the next one overwrites it.
        found = found || id == each;
        g_variant_unref(props);
      }
      g_variant_unref(list);
    }
    g_variant_unref(*results);
    return found;
  }

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalRoute*>(data);
    const char* session = nullptr;
    const char* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ost@a{sv})")) &&
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
      return;
    }
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    // The subscription covers the portal's whole object, so signals for other sessions have to be
    // dropped here.
    if (self->session_ != session) return;
    // Just two signals are subscribed to, so whatever is not "Activated" is the release.
    self->activated_(id, g_strcmp0(signal, "Activated") == 0 ? ShortcutState::kPressed
                                                             : ShortcutState::kReleased);
  }

  WaylandShortcutsOptions options_;
  Activated activated_;
  std::string session_;
  std::vector<guint> subscriptions_;
};

// The keysym name Shift gives the key on the first layout that has it.
std::string gdk_shifted_key(const std::string& key) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  // A single letter is lowered because "A" is to be found as the key that gives "a" without Shift.
  const std::string name = key.size() == 1 ? std::string(1, g_ascii_tolower(key[0])) : key;
  const guint keyval = gdk_keyval_from_name(name.c_str());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // An unknown key name, or one that no key of the keymap produces, gives an empty text.
  if (keyval == GDK_KEY_VoidSymbol ||
      !gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count)) {
    return {};
  }
  std::string out;
  for (gint i = 0; i < count && out.empty(); ++i) {
    // Level 0 is the key pressed alone. On a US layout "1" sits there and Shift turns it into
    // "exclam"; a key that gives "1" only at another level is skipped.
    if (keys[i].level != 0) continue;
    guint shifted = 0;
    // The key is translated within the layout group it was found in. One that Shift leaves
    // unchanged is passed over, and the next entry is tried.
    if (gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GDK_SHIFT_MASK, keys[i].group,
                                            &shifted, nullptr, nullptr, nullptr) &&
        shifted != keyval) {
      if (const char* shifted_name = gdk_keyval_name(shifted)) out = shifted_name;
    }
  }
  g_free(keys);
  return out;
}

// An unset variable and an empty one look the same to callers, which matters for sway's socket:
// empty means no sway.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

WaylandShortcutsOptions default_shortcuts_options(std::string app_id, std::string name) {
  WaylandShortcutsOptions options;
  options.app_id = std::move(app_id);
  options.name = std::move(name);
  std::error_code ec;
  // The error code form does not throw; if the link cannot be read, the program's path is empty.
  options.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  options.desktop = env("XDG_CURRENT_DESKTOP");
  options.sway_socket = env("SWAYSOCK");
  // Null when there is no session bus; choose_route then skips the portal.
  options.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The connection is the process's shared one; it lives as long as the process.
  if (options.bus) g_object_unref(options.bus);
  options.shifted_key = gdk_shifted_key;
  return options;
}

WaylandShortcuts::WaylandShortcuts(WaylandShortcutsOptions options)
    : options_(std::move(options)) {}

WaylandShortcuts::~WaylandShortcuts() { release_all(); }

// Runs once, at the first registration, and the order is the preference: a GNOME desktop whose
// portal answers uses the portal, not the keybindings. The callbacks keep a pointer to this
// object, which owns the route and so outlives it.
void WaylandShortcuts::choose_route() {
  // Searched for inside the text because the variable may list several names, as in
  // "ubuntu:GNOME".
  const bool gnome = options_.desktop.find("GNOME") != std::string::npos;
  if (options_.bus && portal_has_shortcuts(options_.bus, options_.portal_timeout_ms)) {
    route_ = ShortcutRoute::kPortal;
    binder_ = std::make_unique<PortalRoute>(
        options_, [this](const std::string& id, ShortcutState state) { activated(id, state); });
  } else if (gnome && has_media_keys()) {
    route_ = ShortcutRoute::kGnomeKeybinding;
    binder_ = std::make_unique<GnomeKeybindingRoute>(options_);
  } else if (!options_.sway_socket.empty()) {
    route_ = ShortcutRoute::kSwayIpc;
    binder_ = std::make_unique<SwayIpcRoute>(options_, [this] { press_forwarded(); });
  } else {
    route_ = ShortcutRoute::kForwardOnly;
    binder_ = std::make_unique<ForwardOnlyRoute>();
  }
}

Status WaylandShortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  // Refused before the route is touched, so a duplicate does not disturb the binding that is in
  // place.
  for (const Registration& each : registrations_) {
    if (each.shortcut == shortcut) {
      return fail(fill_message(kShortcutAlreadyRegistered, {shortcut.text}));
    }
  }
  if (!binder_) choose_route();
  // A failed bind leaves no registration, so the same shortcut can be tried again.
  if (auto bound = binder_->bind(shortcut); !bound) return bound;
  registrations_.push_back(Registration{shortcut, std::move(handler)});
  return ok();
}

// Also serves as the sway route's press callback. Returns false only when nothing is registered; a
// registration with an empty handler still gives true.
bool WaylandShortcuts::press_forwarded() {
  // The binding's command names no key: it is the program's one shortcut.
  if (registrations_.empty()) return false;
  const Registration& first = registrations_.front();
  if (first.handler) {
    first.handler(first.shortcut, ShortcutState::kPressed);
    // These ways in report no key release, so the release follows at once and the handler is not
    // left in the pressed state.
    first.handler(first.shortcut, ShortcutState::kReleased);
  }
  return true;
}

// The id is worked out anew from each shortcut by the same function bind used, so the two match.
// An id that fits none is ignored.
void WaylandShortcuts::activated(const std::string& portal_id, ShortcutState state) {
  for (const Registration& each : registrations_) {
    if (portal_shortcut_id(each.shortcut) != portal_id) continue;
    try {
      // The call comes from a GLib signal callback, and an exception must not travel through its C
      // frames.
      if (each.handler) each.handler(each.shortcut, state);
    } catch (...) {
      // a handler's failure is dropped
    }
    return;
  }
}

void WaylandShortcuts::release_all() {
  // The route is undone before the registrations and their handlers go. It stays chosen, so a
  // later registration binds through it without probing the desktop again.
  if (binder_) binder_->unbind_all();
  registrations_.clear();
}

// Succeeds only if sway was reached and every command in the text succeeded; it needs no route and
// no registration.
Status sway_run_command(const std::string& socket_path, const std::string& command) {
  auto reply = sway_request(socket_path, kSwayRunCommand, command);
  if (!reply) return std::unexpected(reply.error());
  return command_outcome(*reply);
}

}  // namespace kivo::platform::wayland
