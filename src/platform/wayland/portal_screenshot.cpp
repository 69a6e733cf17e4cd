/*
 * Asks the desktop portal for one screenshot over D-Bus, waits for the answer on a private main
 * context, and turns the file it names into RGBA pixels. take_portal_screenshot drives it: it
 * opens the bus, works out the request path, subscribes, makes the call, then runs the context
 * until a Waiting record is done. The signal, timer and cancel callbacks share that record, so all
 * three are taken down before the result is judged. The outcome then decides between closing the
 * request, reporting a refusal or failure, and reading the file.
 */
#include "platform/wayland/portal_screenshot.hpp"

#include <glib/gstdio.h>

#include <atomic>
#include <optional>

#include "image/png_codec.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/wayland/messages.hpp"

namespace kivo::platform::wayland {
namespace {

using gtk::adopt;
using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

std::string error_text(const GErrorPtr& error) {
  return error && error->message ? error->message : "unknown error";
}

// The main context the wait runs, the thread's default while it lives, so
// the signal subscribed to here is dispatched here.
class PrivateContext {
 public:
  // Must exist before the subscription is made: GDBus delivers a signal to the context that was
  // the thread's default at the moment of subscribing.
  PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// What the wait is waiting for.
struct Waiting {
  GMainContext* context = nullptr;
  // Empty until a well-formed Response arrives. Zero is a real answer, so having one and its value
  // are separate questions.
  std::optional<std::uint32_t> response;
  std::string uri;
  bool timed_out = false;
  bool cancelled = false;
  bool done() const { return response || timed_out || cancelled; }
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  // The first well-formed answer counts; a later one cannot replace the code or uri already
  // stored.
  if (waiting->response || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  const gchar* uri = nullptr;
  // "&s" borrows the string from `results`, so it is copied into the record before `results` is
  // released.
  if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) waiting->uri = uri;
  if (results) g_variant_unref(results);
  waiting->response = code;
  g_main_context_wakeup(waiting->context);
}

gboolean on_timeout(gpointer data) {
  static_cast<Waiting*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

void on_cancelled(GCancellable*, gpointer data) {
  // Any thread: only wakes the wait, which looks at the cancellable itself.
  g_main_context_wakeup(static_cast<Waiting*>(data)->context);
}

// A signal subscription, ended with its owner.
class Subscription {
 public:
  Subscription(GDBusConnection* bus, const std::string& path, Waiting* waiting)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(bus, kPortalName, kRequestInterface, "Response",
                                               path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               &on_response, waiting, nullptr)) {}
  ~Subscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  GDBusConnection* bus_;
  guint id_;
};

// Without an address this takes a reference to the process's shared session connection. With one
// it opens a connection of its own, and the message-bus flag makes GDBus register with the bus and
// so obtain the unique name the request path is built from.
Result<GObjectPtr<GDBusConnection>> open_bus(const PortalOptions& options) {
  GError* raw = nullptr;
  GDBusConnection* bus = nullptr;
  if (options.bus_address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        options.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
  }
  GErrorPtr error(raw);
  if (!bus) return fail(fill(kPortalUnreachable, {error_text(error)}));
  return adopt(bus);
}

// "%g" drops trailing zeros: 20000 ms gives "20" and 1500 ms gives "1.5".
std::string seconds(gint ms) {
  char text[32];
  g_snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

// The counter keeps tokens apart within the process, the random number apart from other runs. Only
// letters, digits and '_' are used, because the token becomes an element of a D-Bus object path.
std::string new_token() {
  static std::atomic<unsigned> counter{0};
  return "kivo" + std::to_string(g_random_int()) + "_" + std::to_string(++counter);
}

// Reads the portal's file and deletes it, whether it could be read or not.
Result<RgbaImage> read_and_delete(const std::string& uri) {
  GError* raw = nullptr;
  GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, &raw));
  GErrorPtr error(raw);
  if (!path) return fail(fill(kPortalNoFile, {uri}));
  // The result is held back until after the unlink, so an unreadable file is deleted too. A uri
  // that is no local file name has already returned above.
  auto image = image::read_png_file(path.get());
  g_unlink(path.get());
  if (!image) return fail(fill(kPortalUnreadable, {image.error()}));
  // Alpha is every fourth byte starting at index 3; whatever the PNG held there, the picture is
  // made opaque.
  for (std::size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 255;
  return image;
}

}  // namespace

// For example ":1.42" with token "kivo7_1" gives
// "/org/freedesktop/portal/desktop/request/1_42/kivo7_1".
std::string portal_request_path(const std::string& unique_name, const std::string& token) {
  std::string sender = unique_name.starts_with(':') ? unique_name.substr(1) : unique_name;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

Result<RgbaImage> take_portal_screenshot(const PortalOptions& options, GCancellable* cancel) {
  PrivateContext context;
  auto bus = open_bus(options);
  if (!bus) return std::unexpected(bus.error());
  const char* unique = g_dbus_connection_get_unique_name(bus->get());
  const std::string token = new_token();
  const std::string expected = portal_request_path(unique ? unique : "", token);

  // Declared before the subscription, so an early return ends the subscription first and
  // on_response is not left with a dead pointer.
  Waiting waiting;
  waiting.context = context.get();
  std::optional<Subscription> subscription;
  // Subscribed before the call: a portal may answer before its reply to
  // the call arrives.
  subscription.emplace(bus->get(), expected, &waiting);

  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&builder, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  const auto timeout_ms = static_cast<gint>(options.timeout.count());
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), kPortalName, kPortalPath, kScreenshotInterface, "Screenshot",
      g_variant_new("(sa{sv})", "", &builder), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      timeout_ms, cancel, &raw);
  GErrorPtr error(raw);
  if (!reply) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return fail(std::string(kCaptureCancelled));
    }
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      return fail(fill(kPortalNoAnswer, {seconds(timeout_ms)}));
    }
    return fail(fill(kPortalUnreachable, {error_text(error)}));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  // The handle points into `reply`, so it is copied before the reply is released.
  const std::string request = handle ? handle : expected;
  g_variant_unref(reply);

  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(timer, &on_timeout, &waiting, nullptr);
  g_source_attach(timer, context.get());
  const gulong cancel_hook =
      cancel ? g_cancellable_connect(cancel, G_CALLBACK(on_cancelled), &waiting, nullptr) : 0;
  // done() is tested before the cancellable, so an answer already received wins over a late
  // cancellation. A wakeup that comes between the check and the blocking iteration is not lost:
  // GLib makes the next iteration return at once.
  while (!waiting.done()) {
    if (cancel && g_cancellable_is_cancelled(cancel)) {
      waiting.cancelled = true;
      break;
    }
    g_main_context_iteration(context.get(), TRUE);
  }
  // Disconnecting waits for a handler still running on another thread, so on_cancelled cannot
  // touch `waiting` or the context after this.
  if (cancel) g_cancellable_disconnect(cancel, cancel_hook);
  g_source_destroy(timer);
  g_source_unref(timer);
  subscription.reset();

  if (!waiting.response) {
    // The portal keeps the request open: it is told it may drop it.
    g_dbus_connection_call(bus->get(), kPortalName, request.c_str(), kRequestInterface, "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                           nullptr);
    // The Close call is only queued; flushing sends it before the connection reference is dropped
    // at return.
    g_dbus_connection_flush_sync(bus->get(), nullptr, nullptr);
    if (waiting.cancelled) return fail(std::string(kCaptureCancelled));
    return fail(fill(kPortalNoAnswer, {seconds(timeout_ms)}));
  }
  // Code 1 is reported as a refusal, yet a file may still have been named, so it is deleted and
  // its pixels dropped.
  if (*waiting.response == 1) {
    if (!waiting.uri.empty()) (void)read_and_delete(waiting.uri);
    return fail(std::string(kPortalRefused));
  }
  if (*waiting.response != 0) return fail(std::string(kPortalFailed));
  if (waiting.uri.empty()) return fail(fill(kPortalNoFile, {"(none)"}));
  return read_and_delete(waiting.uri);
}

}  // namespace kivo::platform::wayland
