/*
 * Puts a tray icon and its menu on the session bus and turns D-Bus calls into the handlers of a
 * TraySpec. SniTray::build exports two objects, then waits for two independent events, owning its
 * bus name and seeing a watcher; whichever comes second sends the registration. Hosts then read
 * properties and layouts, which are built afresh from spec_, entries_ and icon_argb_ on each
 * request, and send back clicks and menu events. DesktopTray sits on top and shows or hides the
 * XEmbed icon according to the registration reports. GLib holds raw pointers to the tray, so
 * remove must run before it is destroyed.
 */
#include "platform/gtk/sni_tray.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>

#include "platform/gtk/messages.hpp"
#include "platform/shortcut.hpp"

namespace kivo::platform::gtk {
namespace {

// These two names must match the interface names in kIntrospection, since build looks the
// interfaces up in the parsed XML by them.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// The one layout the menu ever has: it is built once and never changes.
constexpr guint32 kLayoutRevision = 1;
constexpr guint32 kDbusmenuVersion = 3;

// GDBus checks incoming calls against these signatures before it runs a handler, so the handlers
// can unpack arguments with fixed format strings. Change an argument here and the matching
// g_variant_get or reply format must change too.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parses the XML on the first call and keeps the result for the life of the process; the interface
// descriptions looked up in it belong to it. Null if the XML does not parse, which build checks
// before exporting.
GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// dbusmenu's names for the modifier keys of an accelerator.
std::vector<std::string> dbusmenu_shortcut(const Shortcut& shortcut) {
  // The modifiers come in a fixed order whatever order the accelerator was written in, and the key
  // itself goes last: ctrl and shift with key "1" give "Control", "Shift", "1".
  std::vector<std::string> keys;
  if (shortcut.ctrl) keys.emplace_back("Control");
  if (shortcut.alt) keys.emplace_back("Alt");
  if (shortcut.shift) keys.emplace_back("Shift");
  if (shortcut.super) keys.emplace_back("Super");
  keys.push_back(shortcut.key);
  return keys;
}

// Whether a property is asked for: an empty list asks for all.
bool wanted(GVariant* names, const char* name) {
  // GetProperty passes null here to have the full set built and then pick one value from it.
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* each = nullptr;
  g_variant_iter_init(&iter, names);
  // "&s" borrows the string from the variant, so each needs no freeing and is valid only as long
  // as names is.
  while (g_variant_iter_next(&iter, "&s", &each)) {
    if (g_strcmp0(each, name) == 0) return true;
  }
  return false;
}

// The element type has to be given, as there is no child to infer it from. The result is floating:
// the container or the property reply that receives it takes it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// "save_as" becomes "save__as". Going byte by byte is fine for UTF-8, where the byte of an
// underscore never occurs inside a multi-byte character.
std::string dbusmenu_label(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// alive_ is a shared cell holding a pointer back to this tray. Each pending registration keeps its
// own reference to the cell, so the cell can outlive the tray and be read after it.
SniTray::SniTray(std::string item_id)
    : item_id_(std::move(item_id)), alive_(std::make_shared<SniTray*>(this)) {}

// The remove call does nothing if the tray was never built or is already removed. Where it does
// run it installs a new cell, so the current one is cleared again afterwards.
SniTray::~SniTray() {
  remove();
  *alive_ = nullptr;
}

// Everything that can be refused comes first, and connection_ is set only once both objects are
// exported. A failed build therefore leaves connection_ null, and build may be called again; a
// second call on a built tray is refused until remove.
Status SniTray::build(const TraySpec& spec, GDBusConnection* connection,
                      std::function<void(bool)> on_watcher) {
  if (connection_) return fail(fill(kTrayAlreadyBuilt, {spec_.id}));
  if (auto checked = check_spec(spec); !checked) return checked;
  std::vector<Entry> entries;
  // Ids start at 1 because 0 stands for the menu's root in dbusmenu. Separators use up an id too:
  // item, separator, item become 1, 2, 3.
  int next_id = 1;
  for (const MenuEntry& each : spec.menu) {
    Entry entry;
    entry.dbus_id = next_id++;
    if (std::holds_alternative<MenuSeparator>(each)) {
      entry.separator = true;
    } else {
      entry.item = std::get<MenuItem>(each);
      if (entry.item.accelerator) {
        // Dereferencing the parse result without a test relies on check_spec above having already
        // parsed every accelerator of this spec.
        entry.shortcut = dbusmenu_shortcut(*parse_shortcut(*entry.item.accelerator));
      }
    }
    entries.push_back(std::move(entry));
  }
  // Stays empty when the spec has no icon, and icon_pixmaps takes that as the sign to offer no
  // picture.
  std::vector<unsigned char> argb;
  if (spec.icon) {
    const RgbaView& icon = *spec.icon;
    // Widened before multiplying so that the product is computed in size_t. The copy below reads
    // width * height * 4 bytes with no gaps between rows: a 22 by 22 icon is 484 pixels, 1936
    // bytes.
    const std::size_t pixels = std::size_t{icon.width} * icon.height;
    argb.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      // Moves alpha from last to first: the RGBA bytes 10, 20, 30, 255 are stored as 255, 10, 20,
      // 30. Writing single bytes gives the same order on little-endian and big-endian machines.
      const unsigned char* rgba = icon.pixels + i * 4;
      argb[i * 4] = rgba[3];
      argb[i * 4 + 1] = rgba[0];
      argb[i * 4 + 2] = rgba[1];
      argb[i * 4 + 3] = rgba[2];
    }
    icon_width_ = icon.width;
    icon_height_ = icon.height;
  }
  if (!introspection()) return fail(fill(kTrayExportFailed, {"no interface description"}));

  // The third slot, the property setter, is null because every property in the XML is read-only.
  static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
  GError* error = nullptr;
  // The raw this is handed over as user data without a destroy notifier, so the objects have to be
  // unregistered before the tray goes away.
  const guint item_object = g_dbus_connection_register_object(
      connection, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
      &item_vtable, this, nullptr, &error);
  // Skipped when the first export failed, so error still holds the first failure and is never
  // passed on while already set.
  const guint menu_object =
      item_object == 0 ? 0
                       : g_dbus_connection_register_object(
                             connection, kMenuPath,
                             g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
                             &menu_vtable, this, nullptr, &error);
  if (menu_object == 0) {
    // Withdraws the item again if only the menu failed; an item without its menu must not stay on
    // the bus.
    if (item_object) g_dbus_connection_unregister_object(connection, item_object);
    std::string text = error ? error->message : "";
    g_clear_error(&error);
    return fail(fill(kTrayExportFailed, {text}));
  }

  // From here on nothing can fail. The state the callbacks read is stored before the name is
  // requested and the watcher is watched.
  spec_ = spec;
  entries_ = std::move(entries);
  icon_argb_ = std::move(argb);
  on_watcher_ = std::move(on_watcher);
  // Takes a reference of its own, so the caller may release the connection as soon as build
  // returns. remove gives it back.
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  item_object_ = item_object;
  menu_object_ = menu_object;
  // The name hosts know an item by; one per item, so that a process could
  // show several.
  static std::atomic<int> items{0};
  // With process id 4242 the first item is called "org.kde.StatusNotifierItem-4242-1". The counter
  // is shared by all trays of the process, so a tray built again after remove gets a new name.
  bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++items);
  name_owner_ =
      g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   on_name_acquired, on_name_lost, this, nullptr);
  // Reports the present state as well as later changes, so on_watcher hears false even when no
  // watcher has ever run.
  watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          on_watcher_appeared, on_watcher_vanished, this, nullptr);
  return ok();
}

// Uses no instance state, so DesktopTray can refuse a bad spec before it tries either route.
// Having no icon at all is accepted; an icon that is given must have pixels and a size other than
// zero.
Status SniTray::check_spec(const TraySpec& spec) {
  for (const MenuEntry& each : spec.menu) {
    // Null for a separator, which has nothing to check.
    const auto* item = std::get_if<MenuItem>(&each);
    if (item && item->accelerator && !parse_shortcut(*item->accelerator)) {
      return fail(fill(kTrayBadAccelerator, {*item->accelerator}));
    }
  }
  if (spec.icon && (!spec.icon->pixels || spec.icon->width == 0 || spec.icon->height == 0)) {
    return fail(std::string(kTrayBadIcon));
  }
  return ok();
}

// Undoes build in a fixed order: first the watch and the name, so neither reports any more, then
// the two objects. Calling it twice is harmless, because a null connection_ ends it at once. spec_
// and entries_ keep their old contents until the next build replaces them.
void SniTray::remove() {
  if (!connection_) return;
  if (watch_) g_bus_unwatch_name(watch_);
  if (name_owner_) g_bus_unown_name(name_owner_);
  g_dbus_connection_unregister_object(connection_, item_object_);
  g_dbus_connection_unregister_object(connection_, menu_object_);
  // Blocks until the queued outgoing messages are written, so they are not left behind when the
  // reference is dropped and the program exits.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  connection_ = nullptr;
  watch_ = name_owner_ = item_object_ = menu_object_ = 0;
  name_acquired_ = watcher_present_ = registered_ = false;
  bus_name_.clear();
  on_watcher_ = {};
  // Replies still on their way find nothing to tell.
  *alive_ = nullptr;
  // A fresh cell lets this same object be built again, while replies that belong to the old
  // registration keep seeing the cleared one.
  alive_ = std::make_shared<SniTray*>(this);
}

// One of the two conditions for registering. The name and the watcher can turn up in either order,
// so both callbacks record their flag and call try_register, which acts only when both are set.
void SniTray::on_name_acquired(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<SniTray*>(data);
  self->name_acquired_ = true;
  self->try_register();
}

// Also called when the name could not be had in the first place, so false may be reported without
// a true before it.
void SniTray::on_name_lost(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<SniTray*>(data);
  self->name_acquired_ = false;
  self->set_registered(false);
}

// Runs again when a watcher is restarted. The new one knows nothing of earlier items, so the item
// is registered afresh.
void SniTray::on_watcher_appeared(GDBusConnection*, const char*, const char*, void* data) {
  auto* self = static_cast<SniTray*>(data);
  self->watcher_present_ = true;
  self->try_register();
}

void SniTray::on_watcher_vanished(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<SniTray*>(data);
  self->watcher_present_ = false;
  self->set_registered(false);
}

// Sends the request and returns without waiting; the outcome arrives in on_registered.
void SniTray::try_register() {
  if (!name_acquired_ || !watcher_present_ || !connection_) return;
  // The reply comes back to a tray that may be gone by then.
  auto* alive = new std::shared_ptr<SniTray*>(alive_);
  // The call takes over the floating argument tuple. The heap-allocated alive goes to
  // on_registered, which frees it; GLib calls that once per request, on failure or timeout too.
  g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, alive);
}

// Static and working from the shared cell alone, since the tray may have been removed between
// request and reply. The unique_ptr frees the copy made by try_register on every way out.
void SniTray::on_registered(GObject* source, GAsyncResult* result, void* data) {
  std::unique_ptr<std::shared_ptr<SniTray*>> alive(static_cast<std::shared_ptr<SniTray*>*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  // The first star reaches the shared_ptr, the second the cell; null means the tray was removed in
  // the meantime.
  SniTray* self = **alive;
  // The watcher may have vanished while the reply was on its way. on_watcher_vanished has then
  // already reported false, and a late success must not turn that back into true.
  if (self && self->watcher_present_) self->set_registered(error == nullptr);
  g_clear_error(&error);
}

// Stores the new state before calling out, so a callback that asks registered() gets the same
// answer. Of several true in a row only the first is passed on.
void SniTray::set_registered(bool registered) {
  const bool changed = registered != registered_;
  registered_ = registered;
  // A watcher that is gone or refused is reported every time: the caller
  // may be waiting for the first word either way.
  if ((changed || !registered) && on_watcher_) on_watcher_(registered);
}

// D-Bus reports a click as one call, while the icon handler expects a press and a release, so two
// events with the same position and button are sent.
void SniTray::click(MouseButton button, int x, int y) {
  for (const ButtonState state : {ButtonState::kDown, ButtonState::kUp}) {
    TrayIconEvent event;
    event.kind = TrayIconEvent::Kind::kClick;
    event.icon_id = spec_.id;
    event.cursor = {static_cast<double>(x), static_cast<double>(y)};
    event.button = button;
    event.state = state;
    if (spec_.on_icon_event) spec_.on_icon_event(event);
  }
}

// Serves the host's clicks on the icon. Each call is answered exactly once, before any handler
// runs.
void SniTray::on_item_call(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<SniTray*>(data);
  const std::string name = method;
  // Has to be sorted out before the unpacking below: its arguments are an integer and a string,
  // which do not fit "(ii)".
  if (name == "Scroll") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  gint32 x = 0;
  gint32 y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  // Answered first: what the click starts (a capture) may take a while.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // This function is called from GLib's C code, which an exception must not unwind through.
  try {
    if (name == "Activate") {
      self->click(MouseButton::kLeft, x, y);
    } else if (name == "SecondaryActivate") {
      self->click(MouseButton::kMiddle, x, y);
    } else if (name == "ContextMenu") {
      // Asked only by a host that does not read the menu itself.
      self->click(MouseButton::kRight, x, y);
    }
  } catch (...) {
    // a handler's failure is dropped
  }
}

// The pixel bytes are copied into the variant, so the reply does not depend on icon_argb_
// afterwards. "@ay" passes the ready-made byte array in and takes over its floating reference, as
// the outer array does with the pixmap.
GVariant* SniTray::icon_pixmaps() const {
  if (icon_argb_.empty()) return empty_pixmaps();
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_argb_.data(), icon_argb_.size(), 1);
  GVariant* pixmap = g_variant_new("(ii@ay)", static_cast<gint32>(icon_width_),
                                   static_cast<gint32>(icon_height_), bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

// Returns a floating value that GDBus takes over. For an unknown name it returns null with error
// set, and GDBus sends that error to the caller.
GVariant* SniTray::on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError** error, void* data) {
  auto* self = static_cast<SniTray*>(data);
  const std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->item_id_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return self->icon_pixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "ToolTip") {
    // The tooltip text goes into the third field, the title; the second, the picture list, has no
    // entries.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->spec_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "Title" || name == "IconThemePath" || name == "IconName" ||
      name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Null for an unknown id and also for 0, the root, which has no Entry; callers must tell the two
// apart themselves. The pointer refers into entries_ and is good until build replaces that vector.
const SniTray::Entry* SniTray::entry(int dbus_id) const {
  for (const Entry& each : entries_) {
    if (each.dbus_id == dbus_id) return &each;
  }
  return nullptr;
}

// Here a null entry means the root, so an unknown id must be turned away before this is called.
// names limits the result as described at wanted.
GVariant* SniTray::item_properties(const Entry* entry, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      // Nobody takes over a value that was not asked for. Sinking the floating reference and
      // dropping it frees the value.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (!entry) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (entry->separator) {
    add("type", g_variant_new_string("separator"));
  } else {
    add("label", g_variant_new_string(dbusmenu_label(entry->item.text).c_str()));
    add("enabled", g_variant_new_boolean(entry->item.enabled));
    add("visible", g_variant_new_boolean(TRUE));
    // dbusmenu wants a list of key combinations, each a list of names, hence the outer array with
    // a single element: [["Control", "Shift", "1"]].
    if (!entry->shortcut.empty()) {
      GVariantBuilder keys;
      g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
      for (const std::string& key : entry->shortcut) {
        g_variant_builder_add(&keys, "s", key.c_str());
      }
      GVariant* one = g_variant_builder_end(&keys);
      add("shortcut", g_variant_new_array(G_VARIANT_TYPE("as"), &one, 1));
    }
  }
  return g_variant_builder_end(&props);
}

// Builds one node and, for the root, its children by calling itself once per entry. The children
// pass a non-null entry, so it never goes deeper than that one level.
GVariant* SniTray::layout(const Entry* entry, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // Only the root has children; a depth of -1 is unlimited.
  if (!entry && depth != 0) {
    for (const Entry& each : entries_) {
      // Depth 1 yields the root and children called with 0. From -1 the children get -2, which is
      // still not zero, so unlimited stays unlimited. "v" wraps each node, as the children list
      // holds variants.
      g_variant_builder_add(&children, "v", layout(&each, depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", entry ? entry->dbus_id : 0, item_properties(entry, names),
                       &children);
}

// Serves all dbusmenu methods. Every branch must answer the invocation exactly once, and
// unknown_item counts as an answer. Id 0 is turned into a null Entry before the helpers are
// called, after known has ruled out ids that do not exist.
void SniTray::on_menu_call(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<SniTray*>(data);
  const std::string name = method;
  const auto unknown_item = [&](gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  };
  const auto known = [&](gint32 id) { return id == 0 || self->entry(id) != nullptr; };

  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    // "@as" hands back a new reference to the names list, released at the end of the branch
    // whether or not the parent was known.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (known(parent)) {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", kLayoutRevision,
                        self->layout(parent == 0 ? nullptr : self->entry(parent), depth, names)));
    } else {
      unknown_item(parent);
    }
    g_variant_unref(names);
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const auto add = [&](gint32 id) {
      g_variant_builder_add(&out, "(i@a{sv})", id,
                            self->item_properties(id == 0 ? nullptr : self->entry(id), names));
    };
    // No ids means the whole menu, the root included.
    if (g_variant_n_children(ids) == 0) {
      add(0);
      for (const Entry& each : self->entries_) add(each.dbus_id);
    } else {
      GVariantIter iter;
      gint32 id = 0;
      g_variant_iter_init(&iter, ids);
      while (g_variant_iter_next(&iter, "i", &id)) {
        // Unknown ids are left out of the reply without an error, so the result can be shorter
        // than the request.
        if (known(id)) add(id);
      }
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    // Builds all properties of the item, then looks up one. An unknown id and a property the item
    // lacks both end in the same error below.
    GVariant* props =
        known(id) ? self->item_properties(id == 0 ? nullptr : self->entry(id), nullptr) : nullptr;
    // The floating dictionary is sunk first so that it is owned here and can be released after the
    // lookup. The value found carries its own reference and outlives it.
    GVariant* value =
        props ? g_variant_lookup_value(g_variant_ref_sink(props), property, nullptr) : nullptr;
    if (props) g_variant_unref(props);
    if (value) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, property);
    }
  } else if (name == "Event" || name == "EventGroup") {
    // Every event is checked first, answered, then the chosen items' handlers run.
    std::vector<std::string> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    bool any_known = false;
    // Sorts one event: an unknown id goes to errors, and a click on an enabled item puts that
    // item's id into chosen. The root, separators, disabled items and other kinds of event count
    // as known but start nothing.
    const auto take = [&](gint32 id, const char* event) {
      const Entry* item = self->entry(id);
      if (!known(id)) {
        g_variant_builder_add(&errors, "i", id);
        return;
      }
      any_known = true;
      if (item && !item->separator && item->item.enabled && g_strcmp0(event, "clicked") == 0) {
        chosen.push_back(item->item.id);
      }
    };
    if (name == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* event_data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(parameters, "(i&svu)", &id, &event, &event_data, &timestamp);
      take(id, event);
      g_variant_unref(event_data);
      // A single Event has no list of bad ids in its reply, so the list is finished only to be
      // freed.
      GVariant* unused = g_variant_builder_end(&errors);
      g_variant_unref(g_variant_ref_sink(unused));
      if (!any_known) {
        unknown_item(id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      gint32 id = 0;
      const char* event = nullptr;
      GVariant* event_data = nullptr;
      guint32 timestamp = 0;
      gsize count = 0;
      // event is borrowed from the message, but event_data is a new reference in every round and
      // must be released each time.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &event_data, &timestamp)) {
        ++count;
        take(id, event);
        g_variant_unref(event_data);
      }
      g_variant_iter_free(events);
      GVariant* unknown = g_variant_builder_end(&errors);
      // The call fails only if events came and none had a known id. With ids 1 to 3 in the menu,
      // events for 2 and 99 return [99], events for 99 alone return an error, and an empty group
      // returns an empty list.
      if (count > 0 && !any_known) {
        g_variant_unref(g_variant_ref_sink(unknown));
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no such menu items");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", unknown));
    }
    // chosen holds copies of the ids, in the order the events came. The try is inside the loop, so
    // a handler that throws does not keep the later ones from running.
    for (const std::string& id : chosen) {
      try {
        if (self->spec_.on_menu_event) self->spec_.on_menu_event(id);
      } catch (...) {
        // a handler's failure is dropped
      }
    }
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (known(id)) {
      // The layout never changes after build, so a host never has to fetch it again before showing
      // the menu.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {
      unknown_item(id);
    }
  } else if (name == "AboutToShowGroup") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(ids);
    // The first list, the menus that need an update, has no entries for the same reason; the
    // second names the ids that do not exist.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

// The answers are the same for every tray, so the user data is not used.
GVariant* SniTray::on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError** error, void*) {
  const std::string name = property;
  if (name == "Version") return g_variant_new_uint32(kDbusmenuVersion);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

DesktopTray::DesktopTray(std::string item_id, std::function<int()> scale, bool xembed)
    : sni_(std::move(item_id)), status_(std::move(scale)), xembed_(xembed) {}

DesktopTray::~DesktopTray() { remove(); }

void DesktopTray::remove() {
  sni_.remove();
  status_.remove();
}

// Tries both routes and fails only if the spec is bad or the XEmbed icon cannot be built. Without
// XEmbed it succeeds even when there is no bus, and then no icon is shown.
Status DesktopTray::build(TraySpec spec) {
  if (built_) return fail(fill(kTrayAlreadyBuilt, {spec_id_}));
  if (auto checked = SniTray::check_spec(spec); !checked) return checked;
  // Without a session bus, or where the item cannot be put on it, there is no
  // StatusNotifier route; the XEmbed one may remain.
  bool on_bus = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // A failed export is not reported, only remembered in on_bus. The callback holds this, which
    // works because sni_ is a member and drops the callback in its remove.
    on_bus =
        sni_.build(spec, bus, [this](bool registered) { watcher_changed(registered); }).has_value();
    g_object_unref(bus);
  }
  if (xembed_) {
    if (auto built = status_.build(spec); !built) {
      // Takes the item off the bus again, so a failed build does not leave half a tray behind.
      sni_.remove();
      return built;
    }
    // Hidden until the bus has told whether a watcher runs.
    status_.set_visible(!on_bus);
  }
  // Set only after success, so a build that failed can be tried again.
  built_ = true;
  spec_id_ = spec.id;
  return ok();
}

// Called for every report from sni_: true hides the XEmbed icon, and false, such as when the
// watcher quits, brings it back. Off X11 there is nothing to switch.
void DesktopTray::watcher_changed(bool registered) {
  if (xembed_) status_.set_visible(!registered);
}

}  // namespace kivo::platform::gtk
