/*
 * Answers the shell calls of a page, which arrive as an operation name and JSON arguments.
 * run_shell_operation() looks the name up in kOperations, packs the call into a Call and runs the
 * matching function; names left over are checked against kUnsupported and otherwise reported as
 * not found. The functions read their arguments through the *_arg helpers, so a wrong type becomes
 * an error text in the Result before anything is changed. Images and listeners live in the
 * PageState of the calling page and draw their ids from one counter there. An image must first be
 * made by one of the from_ operations, whose id the later image and release operations take.
 */
#include "platform/gtk/shell_operations.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/messages.hpp"
#include "platform/gtk/shell_paths.hpp"
#include "support/saturating.hpp"

namespace kivo::platform::gtk {
namespace {

using nlohmann::ordered_json;
using Answer = Result<ordered_json>;

// Holds references and a view, owning nothing. It lives on the stack of run_shell_operation() for
// one operation, so no function may keep it or a reference into it after returning.
struct Call {
  GtkShell& shell;
  WebWindow& caller;
  std::string_view operation;
  const ordered_json& args;
};

// The bare std::unexpected converts to a Result of whatever value type, so argument helpers and
// operations can share this one refusal.
std::unexpected<std::string> invalid(const Call& call, std::string_view why) {
  return fail(fill(kInvalidShellArgument, {call.operation, why}));
}

// --- Arguments -------------------------------------------------------------

Result<std::string> text_arg(const Call& call, const char* key) {
  // On JSON that is not an object, find() yields end(). Arguments sent as null or as a list are
  // therefore refused like a missing key, without an exception.
  const auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) {
    return invalid(call, "\"" + std::string(key) + "\" must be a text");
  }
  return it->get<std::string>();
}

// An empty name is refused with the same text as a missing one, so no listener can be stored under
// an empty event name.
Result<std::string> event_arg(const Call& call) {
  auto event = text_arg(call, "event");
  if (!event || event->empty()) return invalid(call, "\"event\" must be a text");
  return event;
}

Result<std::uint64_t> id_arg(const Call& call, const char* key, std::string_view what) {
  const auto it = call.args.find(key);
  // The JSON parser stores 7 as unsigned, but -7 as signed and 7.0 as floating point. Testing for
  // unsigned refuses the last two instead of converting them to some other id.
  if (it == call.args.end() || !it->is_number_unsigned()) {
    return invalid(call, "\"" + std::string(key) + "\" must be " + std::string(what));
  }
  return it->get<std::uint64_t>();
}

// Takes whole and fractional numbers alike. Whole numbers beyond 2^53 may be rounded, as they pass
// through a double.
Result<double> number_arg(const Call& call, const char* key) {
  const auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_number()) {
    return invalid(call, "\"" + std::string(key) + "\" must be a number");
  }
  return it->get<double>();
}

// One item of another type refuses the whole list. An empty list is accepted and gives an empty
// vector.
Result<std::vector<std::string>> texts_arg(const Call& call, const char* key) {
  const auto it = call.args.find(key);
  const std::string why = "\"" + std::string(key) + "\" must be a list of texts";
  if (it == call.args.end() || !it->is_array()) return invalid(call, why);
  std::vector<std::string> texts;
  for (const auto& item : *it) {
    if (!item.is_string()) return invalid(call, why);
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Result<std::vector<std::uint8_t>> bytes_arg(const Call& call, const char* key) {
  const auto it = call.args.find(key);
  const std::string why = "\"" + std::string(key) + "\" must be a list of bytes";
  if (it == call.args.end() || !it->is_array()) return invalid(call, why);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(it->size());
  for (const auto& item : *it) {
    // The type is tested before the value is read, and the range before it is narrowed. 255 passes
    // and 256 is refused; a cast without the range test would turn 256 into 0.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return invalid(call, why);
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  }
  return bytes;
}

// The window an operation is about: the one named by "label", else the caller.
Result<std::shared_ptr<WebWindow>> target_window(const Call& call) {
  // A missing label and an explicit null both mean the calling window. shared_from_this() requires
  // that the caller is already owned by a shared_ptr; the result shares that ownership, so the
  // window object outlives the operation.
  const auto it = call.args.find("label");
  if (it == call.args.end() || it->is_null()) {
    return std::static_pointer_cast<WebWindow>(call.caller.shared_from_this());
  }
  if (!it->is_string()) return invalid(call, "\"label\" must be a text");
  // A null from the lookup stays null through the cast, and a window of another class becomes
  // null. Both are reported as a label without a window.
  auto window = std::dynamic_pointer_cast<WebWindow>(
      call.shell.get_window(it->get_ref<const std::string&>()));
  if (!window) return fail(fill(kNoWindowWithLabel, {it->get_ref<const std::string&>()}));
  return window;
}

// --- Values ----------------------------------------------------------------

ordered_json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
ordered_json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

// The name is taken from the desktop's record, while position, size and scale come from the
// shell's conversion of it, so pages see the same figures as other users of to_monitor().
ordered_json monitor_json(const GtkShell& shell, const DesktopMonitor& m) {
  const Monitor monitor = shell.to_monitor(m);
  return {{"name", m.name},
          {"position", position_json(monitor.position)},
          {"size", size_json(monitor.size)},
          {"scaleFactor", monitor.scale_factor}};
}

// The index must have been computed on this same list, as it is used without a range check. No
// index gives JSON null, which tells the page that there is no such monitor.
ordered_json optional_monitor(const GtkShell& shell, std::optional<std::size_t> index,
                              const std::vector<DesktopMonitor>& monitors) {
  if (!index) return nullptr;
  return monitor_json(shell, monitors[*index]);
}

// Turns a Result of a plain value into an Answer: the error text is passed on unchanged, a value
// is moved into JSON.
template <typename T>
Answer lift(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return ordered_json(std::move(*result));
}

ordered_json rgba_json(const RgbaImage& image) {
  ordered_json bytes = ordered_json::array();
  // Each byte becomes a JSON value of its own, so a 100x100 image makes 40000 items. Reserving on
  // the underlying array avoids growing it step by step.
  bytes.get_ref<ordered_json::array_t&>().reserve(image.pixels.size());
  for (const std::uint8_t byte : image.pixels) bytes.push_back(byte);
  return bytes;
}

// Encoded bytes (PNG, JPEG, ... whatever GdkPixbuf reads) to straight RGBA.
std::optional<RgbaImage> decode_image(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Closing tells the loader that the data is complete. Truncated data may be noticed only here,
  // so the picture counts as read only when both calls succeed.
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader, nullptr);
  // The pixbuf belongs to the loader and gets no reference here, so it has to be used before the
  // loader is released below.
  GdkPixbuf* loaded = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<RgbaImage> image;
  // The row copy counts one byte per sample, so other depths are turned down and end as an empty
  // result.
  if (loaded && gdk_pixbuf_get_bits_per_sample(loaded) == 8) {
    // Makes a new four-channel pixbuf, also when the source already has alpha. FALSE means that no
    // colour is made transparent, so the three zeros have no effect. The new object is ours to
    // release.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    if (rgba) {
      const int width = gdk_pixbuf_get_width(rgba);
      const int height = gdk_pixbuf_get_height(rgba);
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
      RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
      // Starting with size_t keeps the product out of 32-bit arithmetic: 40000 x 40000 x 4 is 6.4
      // billion, more than a uint32_t can hold.
      out.pixels.reserve(std::size_t{out.width} * out.height * 4);
      for (int y = 0; y < height; ++y) {
        // Rows may be padded, so they are copied one at a time. With width 3 and a stride of 16,
        // row 2 starts at byte 32 and only its first 12 bytes are taken; the output has no gaps.
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        out.pixels.insert(out.pixels.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
      }
      image = std::move(out);
      g_object_unref(rgba);
    }
  }
  // GdkPixbuf complains when a loader is finalized without having been closed, so the failure path
  // closes it too. The outcome no longer matters there.
  if (!written) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return image;
}

// Stores the image with the calling page and answers its id. Listeners take numbers from the same
// counter, so within a page an image and a listener do not get the same id from it.
Answer keep_image(Call& call, RgbaImage image) {
  PageState& page = call.caller.page();
  const std::uint64_t rid = page.next_id++;
  page.images[rid] = std::move(image);
  return ordered_json(rid);
}

// Only images of the calling page are searched, so an id handed to another page is of no use here.
// The pointer leads into the page's map: use it within the operation, since releasing the image
// ends it.
Result<const RgbaImage*> image_arg(const Call& call) {
  auto rid = id_arg(call, "rid", "a resource id");
  if (!rid) return std::unexpected(rid.error());
  const auto& images = call.caller.page().images;
  const auto found = images.find(*rid);
  if (found == images.end()) return fail(fill(kUnknownResource, {std::to_string(*rid)}));
  return &found->second;
}

// A file path as the asset protocol's address path: "/" + the path, percent-encoded whole.
std::string asset_address_path(std::string_view path) {
  // Slashes are encoded as well, leaving the added first one as the only separator. "/tmp/a b"
  // becomes "/%2Ftmp%2Fa%20b": the slash is 0x2F, whose halves 2 and 15 pick '2' and 'F'.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char c : path) {
    // Plain char may be signed. A UTF-8 byte such as 0xC3 would then be negative and index outside
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// Gathers what resolve_base_directory() needs to know about this desktop. The two lambdas capture
// nothing, so they do not depend on the shell staying alive.
DesktopDirs desktop_dirs(const GtkShell& shell) {
  DesktopDirs dirs;
  dirs.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // Only an unset variable gives no value; one that is set but empty comes back as an empty
    // string.
    if (!value) return std::nullopt;
    return std::string(value);
  };
  dirs.user_dir = [](std::string_view which) -> std::optional<std::string> {
    struct Entry {
      std::string_view which;
      GUserDirectory directory;
    };
    static constexpr std::array<Entry, 8> kDirs{{{"DESKTOP", G_USER_DIRECTORY_DESKTOP},
                                                 {"DOCUMENTS", G_USER_DIRECTORY_DOCUMENTS},
                                                 {"DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD},
                                                 {"MUSIC", G_USER_DIRECTORY_MUSIC},
                                                 {"PICTURES", G_USER_DIRECTORY_PICTURES},
                                                 {"PUBLICSHARE", G_USER_DIRECTORY_PUBLIC_SHARE},
                                                 {"TEMPLATES", G_USER_DIRECTORY_TEMPLATES},
                                                 {"VIDEOS", G_USER_DIRECTORY_VIDEOS}}};
    for (const Entry& entry : kDirs) {
      if (entry.which != which) continue;
      // GLib returns null for a directory that is not configured, and the function then ends
      // without a value, as for an unknown name. The string belongs to GLib, so a copy is
      // returned.
      const gchar* dir = g_get_user_special_dir(entry.directory);
      if (dir) return std::string(dir);
    }
    return std::nullopt;
  };
  dirs.temp_dir = g_get_tmp_dir();
  char exe[PATH_MAX] = {};
  // readlink() adds no terminating zero, so the path is taken by its returned length. On failure
  // that is -1 and executable_dir keeps its initial value.
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length > 0)
    dirs.executable_dir = path_dirname(std::string_view(exe, static_cast<std::size_t>(length)));
  dirs.identifier = shell.config().identifier;
  return dirs;
}

// The error_code overload does not throw. If the working directory cannot be determined, for
// instance because it was deleted, relative paths are resolved from the root.
std::string current_dir() {
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  return error ? std::string("/") : cwd.string();
}

// --- Application -----------------------------------------------------------

Answer app_version(Call& call) { return ordered_json(call.shell.config().version); }
Answer app_name(Call& call) { return ordered_json(call.shell.config().product_name); }
Answer app_identifier(Call& call) { return ordered_json(call.shell.config().identifier); }
// These functions report the library loaded at run time, which can be newer than the headers the
// program was built with.
Answer app_shell_version(Call&) {
  // The page runs in WebKitGTK; its version is the shell's that matters to a page.
  return ordered_json(std::to_string(webkit_get_major_version()) + "." +
                      std::to_string(webkit_get_minor_version()) + "." +
                      std::to_string(webkit_get_micro_version()));
}
// Built and run from a plain install, not from a package bundle.
Answer app_bundle_type(Call&) { return ordered_json(nullptr); }
Answer app_supports_multiple_windows(Call&) { return ordered_json(true); }

// Listeners of page events, and of application events: the desktop sends no
// application events (reopen, open-URL, ...) on Linux, so those are kept until
// their page ends or they are removed, and never called.
using Listeners = std::map<std::uint64_t, std::string> PageState::*;

// The template argument selects which listener map of the page is used, so page events and
// application events share this code. The answered id is what unlisten() needs later.
template <Listeners Of>
Answer listen(Call& call) {
  auto event = event_arg(call);
  if (!event) return std::unexpected(event.error());
  PageState& page = call.caller.page();
  const std::uint64_t id = page.next_id++;
  (page.*Of)[id] = *event;
  return ordered_json(id);
}

template <Listeners Of>
Answer unlisten(Call& call) {
  auto event = event_arg(call);
  if (!event) return std::unexpected(event.error());
  auto listener = id_arg(call, "listener", "a listener id");
  if (!listener) return std::unexpected(listener.error());
  auto& listeners = call.caller.page().*Of;
  const auto found = listeners.find(*listener);
  // Removes an entry only if both id and event name match. Any other well-formed pair is answered
  // with null as well, so removing a listener twice is no error.
  if (found != listeners.end() && found->second == *event) listeners.erase(found);
  return ordered_json(nullptr);
}

// --- Events ----------------------------------------------------------------

ordered_json payload_arg(const Call& call) {
  // An event may be sent without a payload; its listeners then get null. A given payload is
  // copied, whatever its JSON type.
  const auto it = call.args.find("payload");
  return it == call.args.end() ? ordered_json(nullptr) : *it;
}

Answer event_emit(Call& call) {
  auto event = event_arg(call);
  if (!event) return std::unexpected(event.error());
  // A failure to send is passed on to the page instead of being answered with null.
  if (auto sent = call.shell.emit(*event, payload_arg(call)); !sent) {
    return std::unexpected(sent.error());
  }
  return ordered_json(nullptr);
}

// To the pages of one window; a target that does not exist hears nothing.
Answer event_emit_to(Call& call) {
  auto target = text_arg(call, "target");
  if (!target) return std::unexpected(target.error());
  auto event = event_arg(call);
  if (!event) return std::unexpected(event.error());
  // The page gets null whether or not a window has this label, so it cannot tell from the answer
  // if somebody was listening.
  call.shell.emit_to(*target, *event, payload_arg(call));
  return ordered_json(nullptr);
}

// --- Paths -----------------------------------------------------------------

Answer path_resolve_directory(Call& call) {
  auto name = text_arg(call, "directory");
  if (!name) return std::unexpected(name.error());
  // The directories are collected anew on each call, so the answer follows the present
  // environment.
  return lift(resolve_base_directory(*name, desktop_dirs(call.shell)));
}

Answer path_resolve(Call& call) {
  auto parts = texts_arg(call, "paths");
  if (!parts) return std::unexpected(parts.error());
  // Resolving takes the working directory as its starting point, whereas path_join() works on the
  // given parts alone.
  return ordered_json(resolve_paths(*parts, current_dir()));
}

Answer path_join(Call& call) {
  auto parts = texts_arg(call, "paths");
  if (!parts) return std::unexpected(parts.error());
  return ordered_json(join_paths(*parts));
}

// Wraps a path function that takes one text and returns one. The function is a template argument,
// so each use yields a plain function that fits the table.
template <std::string (*Fn)(std::string_view)>
Answer path_text(Call& call) {
  auto path = text_arg(call, "path");
  if (!path) return std::unexpected(path.error());
  return ordered_json(Fn(*path));
}

Answer path_basename_op(Call& call) {
  auto path = text_arg(call, "path");
  if (!path) return std::unexpected(path.error());
  std::string ext;
  // The extension is optional: missing and null both leave ext empty, while another type is
  // refused rather than ignored.
  if (const auto it = call.args.find("ext"); it != call.args.end() && !it->is_null()) {
    if (!it->is_string()) return invalid(call, "\"ext\" must be a text");
    ext = it->get<std::string>();
  }
  return ordered_json(path_basename(*path, ext));
}

Answer path_is_absolute_op(Call& call) {
  auto path = text_arg(call, "path");
  if (!path) return std::unexpected(path.error());
  return ordered_json(path_is_absolute(*path));
}

// --- Resources and images --------------------------------------------------

Answer resources_release(Call& call) {
  auto rid = id_arg(call, "rid", "a resource id");
  if (!rid) return std::unexpected(rid.error());
  // erase() returns the number of entries removed. A second release of the same id finds none and
  // fails, unlike a repeated unlisten().
  if (call.caller.page().images.erase(*rid) == 0) {
    return fail(fill(kUnknownResource, {std::to_string(*rid)}));
  }
  return ordered_json(nullptr);
}

Answer image_from_rgba(Call& call) {
  auto rgba = bytes_arg(call, "rgba");
  if (!rgba) return std::unexpected(rgba.error());
  auto width = id_arg(call, "width", "a whole number");
  if (!width) return std::unexpected(width.error());
  auto height = id_arg(call, "height", "a whole number");
  if (!height) return std::unexpected(height.error());
  // The order of the tests prevents overflow. With both sides below 2^32 the product fits 64 bits,
  // and once it is at most size / 4, multiplying by 4 cannot wrap. For 2x2, 16 bytes pass; 15 fail
  // because 4 > 15 / 4 = 3; 17 get past that and fail the exact comparison. 0x0 with an empty list
  // is accepted.
  if (*width > UINT32_MAX || *height > UINT32_MAX || *width * *height > rgba->size() / 4 ||
      *width * *height * 4 != rgba->size()) {
    return fail(fill(kImageSizeMismatch, {std::to_string(rgba->size()), std::to_string(*width),
                                          std::to_string(*height)}));
  }
  return keep_image(call, RgbaImage{static_cast<std::uint32_t>(*width),
                                    static_cast<std::uint32_t>(*height), std::move(*rgba)});
}

Answer image_from_bytes(Call& call) {
  auto bytes = bytes_arg(call, "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  // Width and height come from the encoded data itself, so the page does not send them.
  auto image = decode_image(*bytes);
  if (!image) return fail(std::string(kImageUndecodable));
  return keep_image(call, std::move(*image));
}

// Only what the asset protocol would serve to the page: the same scope, the
// same resolver.
Answer image_from_path(Call& call) {
  auto path = text_arg(call, "path");
  if (!path) return std::unexpected(path.error());
  const auto& serve = call.shell.config().serve_asset;
  auto cache_dir = call.shell.app_cache_dir();
  // Without a resolver or a cache directory the scope cannot be checked, so the file is refused;
  // it is not read by some other way.
  if (!serve || !cache_dir) return fail(fill(kImageOutsideScope, {*path}));
  const PageResponse response = serve(asset_address_path(*path), *cache_dir);
  // Status 403 is the scope's refusal and has its own text. Other statuses than 200 are reported
  // as unreadable, the same as a served file that does not decode.
  if (response.status == 403) return fail(fill(kImageOutsideScope, {*path}));
  if (response.status != 200) return fail(fill(kImageUnreadable, {*path}));
  auto image = decode_image(response.body);
  if (!image) return fail(fill(kImageUnreadable, {*path}));
  return keep_image(call, std::move(*image));
}

Answer image_rgba(Call& call) {
  auto image = image_arg(call);
  if (!image) return std::unexpected(image.error());
  // The first star opens the Result, the second follows the pointer to the stored image. The
  // pixels are copied into the answer and the image stays with the page.
  return rgba_json(**image);
}

Answer image_size(Call& call) {
  auto image = image_arg(call);
  if (!image) return std::unexpected(image.error());
  return ordered_json{{"width", (*image)->width}, {"height", (*image)->height}};
}

// --- Web views -------------------------------------------------------------

Answer webview_list(Call& call) {
  ordered_json views = ordered_json::array();
  for (const std::string& label : call.shell.window_labels()) {
    // A braced list made up of pairs that start with a text becomes a JSON object, so one object
    // with two keys is added per window.
    views.push_back({{"label", label}, {"windowLabel", label}});
  }
  return views;
}

// Each window holds one view that fills it.
Answer webview_position(Call&) { return position_json({0, 0}); }

Answer webview_size(Call& call) {
  auto window = target_window(call);
  if (!window) return std::unexpected(window.error());
  // The view fills its window, so the window's inner size is also the size of the view.
  auto size = (*window)->inner_size();
  if (!size) return std::unexpected(size.error());
  return size_json(*size);
}

// The program's pages carry no developer tools: the toggle changes nothing.
Answer webview_toggle_devtools(Call&) { return ordered_json(nullptr); }

// --- Windows ---------------------------------------------------------------

Answer window_list(Call& call) {
  ordered_json labels = ordered_json::array();
  for (const std::string& label : call.shell.window_labels()) labels.push_back(label);
  return labels;
}

// The shell has one scale for all its windows, so a "label" argument is not looked at.
Answer window_scale_factor(Call& call) { return ordered_json(call.shell.scale()); }

using WindowQuery = Answer (*)(GtkShell&, WebWindow&);

// Common entry of the window queries: finds the target, refuses a destroyed one, then runs Query.
// The query functions below rely on this and use the GTK window without testing it again. The
// local shared_ptr keeps the window object alive meanwhile.
template <WindowQuery Query>
Answer on_target(Call& call) {
  auto window = target_window(call);
  if (!window) return std::unexpected(window.error());
  if ((*window)->destroyed()) return fail(fill(kWindowDestroyed, {(*window)->label()}));
  return Query(call.shell, **window);
}

Answer inner_position(GtkShell&, WebWindow& w) { return position_json(w.inner_position()); }
// The outer position may be unavailable; the error text then goes to the page in place of a
// position.
Answer outer_position(GtkShell&, WebWindow& w) {
  auto position = w.outer_position();
  if (!position) return std::unexpected(position.error());
  return position_json(*position);
}
Answer inner_size(GtkShell&, WebWindow& w) {
  auto size = w.inner_size();
  if (!size) return std::unexpected(size.error());
  return size_json(*size);
}
Answer outer_size(GtkShell&, WebWindow& w) { return size_json(w.outer_size()); }

template <GdkWindowState Flag>
Answer has_state(GtkShell&, WebWindow& w) {
  // A widget has no GdkWindow until it is realized; the answer is false then. The state is a set
  // of bits, so a maximized window that is also minimized answers true to both questions.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
  return ordered_json(gdk_window && (gdk_window_get_state(gdk_window) & Flag) != 0);
}

Answer is_focused(GtkShell&, WebWindow& w) {
  // gboolean is an int. Comparing with FALSE makes a real bool, without which the page would
  // receive the number 1 or 0 instead of true or false.
  return ordered_json(gtk_window_is_active(w.gtk_window()) != FALSE);
}
Answer is_decorated(GtkShell&, WebWindow& w) {
  return ordered_json(gtk_window_get_decorated(w.gtk_window()) != FALSE);
}
// Fixed-size windows are pinned by their size hints (see apply_inner_size), so
// the creation attribute is the truth.
Answer is_resizable(GtkShell&, WebWindow& w) { return ordered_json(w.spec().resizable); }
Answer is_minimizable(GtkShell&, WebWindow&) { return ordered_json(true); }
Answer is_closable(GtkShell&, WebWindow& w) {
  return ordered_json(gtk_window_get_deletable(w.gtk_window()) != FALSE);
}
// Visibility comes as a Result, so lift() passes on either the bool or the error.
Answer is_visible(GtkShell&, WebWindow& w) { return lift(w.is_visible()); }
Answer is_enabled(GtkShell&, WebWindow& w) {
  return ordered_json(gtk_widget_get_sensitive(GTK_WIDGET(w.gtk_window())) != FALSE);
}
// Nothing changes it after creation: no page operation and no command does.
Answer is_always_on_top(GtkShell&, WebWindow& w) { return ordered_json(w.spec().always_on_top); }
Answer title(GtkShell&, WebWindow& w) {
  // The text belongs to GTK and is copied into the answer. A window without a title gives null
  // here, which the page sees as an empty text.
  const gchar* text = gtk_window_get_title(w.gtk_window());
  return ordered_json(text ? text : "");
}

Answer current_monitor(GtkShell& shell, WebWindow& w) {
  auto monitor = w.current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  // Two layers: the Result has been checked above, and the optional inside it is empty when the
  // window lies on no monitor.
  if (!*monitor) return ordered_json(nullptr);
  // The same rectangle rule as current_monitor(), answered with the monitor's name.
  const auto monitors = shell.monitors();
  // The monitor found above carries no name in this comparison, so the entry with the same
  // position and size supplies it. Of two mirrored monitors with equal rectangles the first is
  // answered. If the layout changed between the two queries and nothing matches, the answer is
  // null.
  for (const DesktopMonitor& m : monitors) {
    if (m.x == (*monitor)->position.x && m.y == (*monitor)->position.y &&
        m.width == (*monitor)->size.width && m.height == (*monitor)->size.height) {
      return monitor_json(shell, m);
    }
  }
  return ordered_json(nullptr);
}

Answer primary_monitor(Call& call) {
  const auto monitors = call.shell.monitors();
  // The list is fetched once and used for both the choice and the lookup, so the index cannot
  // refer to a different layout.
  return optional_monitor(call.shell, primary_or_first(monitors), monitors);
}

Answer monitor_from_point(Call& call) {
  auto x = number_arg(call, "x");
  if (!x) return std::unexpected(x.error());
  auto y = number_arg(call, "y");
  if (!y) return std::unexpected(y.error());
  const auto monitors = call.shell.monitors();
  // Rounding down must come before the conversion: floor(-0.5) is -1, left of a monitor that
  // starts at 0, whereas truncation alone would give 0 and place the point on it. Points on no
  // monitor are answered with null.
  return optional_monitor(call.shell,
                          monitor_index_at(monitors, support::trunc_to_i64(std::floor(*x)),
                                           support::trunc_to_i64(std::floor(*y))),
                          monitors);
}

Answer available_monitors(Call& call) {
  ordered_json list = ordered_json::array();
  for (const DesktopMonitor& m : call.shell.monitors()) list.push_back(monitor_json(call.shell, m));
  return list;
}

Answer cursor_position(Call& call) {
  auto cursor = call.shell.cursor_position();
  if (!cursor) return std::unexpected(cursor.error());
  return ordered_json{{"x", cursor->x}, {"y", cursor->y}};
}

// GTK's own dark preference, else a theme whose name says it is dark.
Answer theme(Call&) {
  // Without default settings both values keep their start values and the answer is "light".
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  if (settings) {
    // The list of properties must end with nullptr. The theme name is returned as a new copy,
    // which is why it is freed below; g_free() accepts null.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
  }
  // The name is tested for null first, since a string_view must not be built from a null pointer.
  // "Adwaita-dark" matches; the search is case-sensitive, so both spellings are tried.
  const bool dark = prefer_dark ||
                    (name && std::string_view(name).find("dark") != std::string_view::npos) ||
                    (name && std::string_view(name).find("Dark") != std::string_view::npos);
  g_free(name);
  return ordered_json(dark ? "dark" : "light");
}

Answer toggle_maximize(Call& call) {
  // Acts on the window of the calling page; a "label" argument is not read, nor is it in
  // start_drag().
  call.caller.toggle_maximize();
  return ordered_json(nullptr);
}

Answer start_drag(Call& call) {
  call.caller.begin_drag();
  return ordered_json(nullptr);
}

// Closing a window from its page is closing it from the window manager.
Answer close_window(Call& call) {
  // The target may be the caller itself. The shared_ptr held here keeps the window object alive
  // until destroy() has returned and its result has been read.
  auto window = target_window(call);
  if (!window) return std::unexpected(window.error());
  if (auto closed = (*window)->destroy(); !closed) return std::unexpected(closed.error());
  return ordered_json(nullptr);
}

// --- The table ---------------------------------------------------------------

struct Operation {
  // The full name, compared exactly.
  std::string_view name;
  // Functions with another signature, such as the window queries, need a wrapper like on_target to
  // fit here.
  Answer (*run)(Call&);
};

// Searched from the top, so a name listed twice would run its first entry only. The array takes
// its length from the entries. Some functions serve several names: is_maximizable is answered by
// is_resizable, as a window of fixed size cannot be maximized either.
constexpr std::array kOperations{
    Operation{"shell:app.version", app_version},
    Operation{"shell:app.name", app_name},
    Operation{"shell:app.shell_version", app_shell_version},
    Operation{"shell:app.identifier", app_identifier},
    Operation{"shell:app.bundle_type", app_bundle_type},
    Operation{"shell:app.listen", listen<&PageState::app_listeners>},
    Operation{"shell:app.unlisten", unlisten<&PageState::app_listeners>},
    Operation{"shell:app.supports_multiple_windows", app_supports_multiple_windows},

    Operation{"shell:event.listen", listen<&PageState::listeners>},
    Operation{"shell:event.unlisten", unlisten<&PageState::listeners>},
    Operation{"shell:event.emit", event_emit},
    Operation{"shell:event.emit_to", event_emit_to},

    Operation{"shell:image.from_rgba", image_from_rgba},
    Operation{"shell:image.from_bytes", image_from_bytes},
    Operation{"shell:image.from_path", image_from_path},
    Operation{"shell:image.rgba", image_rgba},
    Operation{"shell:image.size", image_size},

    Operation{"shell:path.resolve_directory", path_resolve_directory},
    Operation{"shell:path.resolve", path_resolve},
    Operation{"shell:path.normalize", path_text<normalize_path>},
    Operation{"shell:path.join", path_join},
    Operation{"shell:path.dirname", path_text<path_dirname>},
    Operation{"shell:path.extname", path_text<path_extname>},
    Operation{"shell:path.basename", path_basename_op},
    Operation{"shell:path.is_absolute", path_is_absolute_op},

    Operation{"shell:resources.release", resources_release},

    Operation{"shell:webview.list", webview_list},
    Operation{"shell:webview.position", webview_position},
    Operation{"shell:webview.size", webview_size},
    Operation{"shell:webview.toggle_devtools", webview_toggle_devtools},

    Operation{"shell:window.list", window_list},
    Operation{"shell:window.scale_factor", window_scale_factor},
    Operation{"shell:window.inner_position", on_target<inner_position>},
    Operation{"shell:window.outer_position", on_target<outer_position>},
    Operation{"shell:window.inner_size", on_target<inner_size>},
    Operation{"shell:window.outer_size", on_target<outer_size>},
    Operation{"shell:window.is_fullscreen", on_target<has_state<GDK_WINDOW_STATE_FULLSCREEN>>},
    Operation{"shell:window.is_minimized", on_target<has_state<GDK_WINDOW_STATE_ICONIFIED>>},
    Operation{"shell:window.is_maximized", on_target<has_state<GDK_WINDOW_STATE_MAXIMIZED>>},
    Operation{"shell:window.is_focused", on_target<is_focused>},
    Operation{"shell:window.is_decorated", on_target<is_decorated>},
    Operation{"shell:window.is_resizable", on_target<is_resizable>},
    Operation{"shell:window.is_maximizable", on_target<is_resizable>},
    Operation{"shell:window.is_minimizable", on_target<is_minimizable>},
    Operation{"shell:window.is_closable", on_target<is_closable>},
    Operation{"shell:window.is_visible", on_target<is_visible>},
    Operation{"shell:window.is_enabled", on_target<is_enabled>},
    Operation{"shell:window.is_always_on_top", on_target<is_always_on_top>},
    Operation{"shell:window.title", on_target<title>},
    Operation{"shell:window.current_monitor", on_target<current_monitor>},
    Operation{"shell:window.primary_monitor", primary_monitor},
    Operation{"shell:window.monitor_from_point", monitor_from_point},
    Operation{"shell:window.available_monitors", available_monitors},
    Operation{"shell:window.cursor_position", cursor_position},
    Operation{"shell:window.theme", theme},
    Operation{"shell:window.toggle_maximize", toggle_maximize},
    Operation{"shell:window.close", close_window},
    Operation{"shell:window.start_drag", start_drag},
};

// Operations the shell knows but does not carry out on this desktop, by name
// or by area prefix, with the reason the page is told.
struct Unsupported {
  // Matched as a prefix, so the final dot matters: "shell:menu." covers its whole area but not a
  // name like "shell:menubar.x". An entry without the dot also covers longer names that begin with
  // it.
  std::string_view name_or_prefix;
  std::string_view reason;
};

// Consulted only after kOperations, so an operation of these areas that gets an entry there is
// carried out without a change here.
constexpr std::array kUnsupported{
    Unsupported{"shell:menu.", kMenusNotSupported},
    Unsupported{"shell:tray.", kTrayNotSupported},
    Unsupported{"shell:window.activity_name", kMobileOnly},
    Unsupported{"shell:window.scene_identifier", kMobileOnly},
};

}  // namespace

// The only function here visible outside. Errors of the operation are returned unchanged, as texts
// for the page.
Result<ordered_json> run_shell_operation(GtkShell& shell, WebWindow& caller,
                                         std::string_view operation, const ordered_json& args) {
  for (const Operation& entry : kOperations) {
    if (entry.name != operation) continue;
    Call call{shell, caller, operation, args};
    return entry.run(call);
  }
  for (const Unsupported& entry : kUnsupported) {
    // "shell:tray.new" starts with "shell:tray.", so the page is told: shell operation
    // shell:tray.new is not supported on this desktop, followed by the reason from the entry.
    if (operation.starts_with(entry.name_or_prefix)) {
      return fail(fill(kShellOperationNotSupported, {operation, entry.reason}));
    }
  }
  // Reached by names that match no entry at all, for instance a misspelt operation of a supported
  // area.
  return fail(fill(kCommandNotFound, {operation}));
}

}  // namespace kivo::platform::gtk
