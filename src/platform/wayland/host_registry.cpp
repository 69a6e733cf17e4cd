/*
 * Makes one blocking D-Bus call that hands the portal the app id, and turns every failure into a
 * plain false.
 */
#include "platform/wayland/host_registry.hpp"

namespace kivo::platform::wayland {

bool register_host_app_id(GDBusConnection* bus, const std::string& app_id, int timeout_ms) {
  if (!bus) return false;
  GVariantBuilder options;
  // The options stay empty. g_variant_new uses up the builder and the call takes the floating
  // tuple, so only the reply is freed.
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.host.portal.Registry", "Register",
      g_variant_new("(sa{sv})", app_id.c_str(), &options), nullptr, G_DBUS_CALL_FLAGS_NONE,
      timeout_ms, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace kivo::platform::wayland
