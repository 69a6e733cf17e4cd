#include "platform/wayland/wayland_session.hpp"

#include <gdk/gdkwayland.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/timing.hpp"
#include "platform/wayland/host_registry.hpp"
#include "platform/wayland/messages.hpp"
#include "platform/wayland/output_crop.hpp"
#include "platform/wayland/wayland_curtains.hpp"
#include "platform/wayland/wayland_input_hold.hpp"
#include "platform/wayland/wayland_screen_capture.hpp"
#include "platform/wayland/wayland_shortcuts.hpp"
#include "platform/wayland/window_placement.hpp"

namespace kivo::platform::wayland {
namespace {

// An event's point in its toplevel window's coordinates, and that window.
std::optional<std::pair<GdkWindow*, std::pair<double, double>>> toplevel_point(GdkEvent* event) {
  double x = 0;
  double y = 0;
  switch (event->type) {
    case GDK_MOTION_NOTIFY:
      x = event->motion.x;
      y = event->motion.y;
      break;
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      x = event->button.x;
      y = event->button.y;
      break;
    case GDK_ENTER_NOTIFY:
      x = event->crossing.x;
      y = event->crossing.y;
      break;
    default:
      return std::nullopt;
  }
  GdkWindow* window = event->any.window;
  while (window && gdk_window_get_window_type(window) == GDK_WINDOW_CHILD) {
    gdk_window_coords_to_parent(window, x, y, &x, &y);
    window = gdk_window_get_parent(window);
  }
  if (!window) return std::nullopt;
  return std::pair{window, std::pair{x, y}};
}

class WaylandSession final : public gtk::DisplaySession {
 public:
  explicit WaylandSession(const std::string& product_name)
      : capture_(curtains_),
        input_hold_(curtains_, capture_),
        // The identifier is the program's name (the shell's start sets it).
        shortcuts_(default_shortcuts_options(g_get_prgname(), product_name.c_str())) {}
  ~WaylandSession() override { give_up(); }

  ScreenCapture& screen_capture() override { return capture_; }
  GlobalShortcuts& shortcuts() override { return shortcuts_; }
  InputHold& input_hold() override { return input_hold_; }

  std::vector<gtk::DesktopMonitor> monitors() override {
    const auto layout = current_layout();
    const double scale = position_scale(layout);
    GdkDisplay* display = gdk_display_get_default();
    std::vector<gtk::DesktopMonitor> out;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const Monitor m = monitor_of(layout[i], scale);
      GdkMonitor* monitor = gdk_display_get_monitor(display, static_cast<int>(i));
      const char* model = monitor ? gdk_monitor_get_model(monitor) : nullptr;
      out.push_back({m.position.x, m.position.y, m.size.width, m.size.height,
                     monitor && gdk_monitor_is_primary(monitor), model ? model : "",
                     m.scale_factor});
    }
    return out;
  }

  Result<CursorPosition> cursor_position() override {
    if (!pointer_) return fail(std::string(kNoPointerSeen));
    return *pointer_;
  }

  int scale() const override { return static_cast<int>(position_scale(current_layout())); }

  guint32 user_time() const override {
    const guint32 time = last_event_time_.load();
    return time == 0 ? GDK_CURRENT_TIME : time;
  }

  bool handle_gdk_event(GdkEvent* event) override {
    const guint32 time = gdk_event_get_time(event);
    if (time != GDK_CURRENT_TIME &&
        (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS)) {
      last_event_time_.store(time);
    }
    if (windows_.take_mark(event)) return true;
    note_pointer(event);
    if (auto at = toplevel_point(event)) {
      windows_.pointer_event(event->type, at->first, at->second.first, at->second.second);
    }
    if (handover_waits_ && event->type == GDK_BUTTON_RELEASE && !handover_idle_) {
      // After the curtain has taken the release: the drag is over on it.
      handover_idle_ = g_idle_add(&WaylandSession::on_handover_idle, this);
    }
    return false;  // the curtains and the windows take their own events
  }

  void window_mapped(gtk::WebWindow&) override {}

  void prepare_window(GtkWindow* window, const WindowSpec& spec) override {
    windows_.prepare(window, spec);
  }
  bool place_window(GtkWindow* window, PhysicalPosition position) override {
    return windows_.place(window, position);
  }
  std::optional<PhysicalPosition> window_position(GtkWindow* window) override {
    return windows_.position(window);
  }
  void window_resized(GtkWindow* window, int width, int height) override {
    windows_.resized(window, width, height);
  }
  bool begin_move(GtkWindow* window) override { return windows_.begin_move(window); }

  void hand_over_curtain() override {
    // A drag on the curtain keeps its pointer there until the release (no
    // program can move a pointer grab to another surface): the curtain stays
    // until then, under the overlay that already shows the same picture.
    if (curtains_.button_down()) {
      handover_waits_ = true;
      handover_generation_ = curtains_.generation();
      return;
    }
    handover_waits_ = false;
    capture_.lower_curtain();
    gtk::trace_point("curtain-handed-over");
  }

  cairo_surface_t* copy_curtain_picture(GdkWindow* window, int width, int height,
                                        Tint& tint) override {
    cairo_surface_t* picture = curtains_.copy_picture();
    if (!picture) return nullptr;
    tint = curtains_.tint();
    const int w = cairo_image_surface_get_width(picture);
    // A plain image at the window's scale, not one made similar to the
    // window: on Wayland that would make GDK set up the window's buffer
    // before it is mapped, and a layer surface's mapping commits the surface
    // behind GDK's back: the compositor then released a buffer GDK still
    // held for drawing, and the program aborted.
    const int scale = std::max(1, gdk_window_get_scale_factor(window));
    cairo_surface_t* copy =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, width * scale, height * scale);
    cairo_surface_set_device_scale(copy, scale, scale);
    cairo_t* cr = cairo_create(copy);
    const double factor = width > 0 ? static_cast<double>(w) / width : 1.0;
    cairo_surface_set_device_scale(picture, factor, factor);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(picture);
    cairo_surface_flush(copy);
    return copy;
  }

  void after_drawn(GdkWindow* window, std::function<void()> done) override {
    // The compositor has every paint committed before a round trip once it
    // answers it, which it does at once, whatever it then does with them.
    gdk_display_sync(gdk_window_get_display(window));
    done();
  }

  void give_up() override {
    shortcuts_.release_all();
    if (handover_idle_) g_source_remove(handover_idle_);
    handover_idle_ = 0;
    input_hold_.release();
  }

 private:
  // The pointer where a window of the program last saw it: the point in
  // its toplevel, on that toplevel's output, from the toplevel's corner
  // there (the output's own corner for the curtains and the overlay).
  void note_pointer(GdkEvent* event) {
    auto at = toplevel_point(event);
    if (!at) return;
    // A window placed on its output counts from its own corner there.
    if (auto placed = windows_.output_point(at->first, at->second.first, at->second.second)) {
      const auto layout = current_layout();
      if (placed->output >= layout.size()) return;
      const OutputGeometry& o = layout[placed->output];
      const Monitor m = monitor_of(o, position_scale(layout));
      pointer_ =
          CursorPosition{m.position.x + placed->x * o.scale, m.position.y + placed->y * o.scale};
      return;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, at->first);
    const auto layout = current_layout();
    const double scale = position_scale(layout);
    for (int i = 0; monitor && i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) != monitor ||
          static_cast<std::size_t>(i) >= layout.size()) {
        continue;
      }
      const OutputGeometry& o = layout[static_cast<std::size_t>(i)];
      const Monitor m = monitor_of(o, scale);
      pointer_ = CursorPosition{m.position.x + at->second.first * o.scale,
                                m.position.y + at->second.second * o.scale};
    }
  }

  static gboolean on_handover_idle(gpointer data) {
    auto* self = static_cast<WaylandSession*>(data);
    self->handover_idle_ = 0;
    // Only the curtains that were waiting: a cancel may have lowered them,
    // and a new capture raised others, meanwhile.
    if (self->handover_waits_ && self->curtains_.up() &&
        self->curtains_.generation() == self->handover_generation_) {
      self->hand_over_curtain();
    } else if (!self->curtains_.button_down()) {
      self->handover_waits_ = false;
    }
    return G_SOURCE_REMOVE;
  }

  WaylandCurtains curtains_;
  WaylandScreenCapture capture_;
  WaylandInputHold input_hold_;
  WaylandShortcuts shortcuts_;
  WindowPlacement windows_;
  bool handover_waits_ = false;
  std::uint64_t handover_generation_ = 0;
  guint handover_idle_ = 0;
  std::optional<CursorPosition> pointer_;
  std::atomic<guint32> last_event_time_{0};
};

}  // namespace

gtk::SessionBackend wayland_session_backend() {
  gtk::SessionBackend backend;
  backend.detect = []() -> Result<std::string> {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) return fail(std::string(kNoDisplays));
    setenv("GDK_BACKEND", "wayland", 1);
    return fill(kWaylandInitFailed, {display});
  };
  backend.open =
      [](const std::string& product_name) -> Result<std::unique_ptr<gtk::DisplaySession>> {
    if (!GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
      return fail(std::string(kNotWaylandDisplay));
    }
    // Before any other call to the portal on this connection, or it is too late.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      register_host_app_id(bus, g_get_prgname());
      g_object_unref(bus);
    }
    return std::unique_ptr<gtk::DisplaySession>(std::make_unique<WaylandSession>(product_name));
  };
  return backend;
}

}  // namespace kivo::platform::wayland
