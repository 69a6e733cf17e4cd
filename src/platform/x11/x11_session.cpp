#include "platform/x11/x11_session.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/x11/messages.hpp"
#include "platform/x11/x11.hpp"
#include "platform/x11/x11_input_hold.hpp"
#include "platform/x11/x11_monitors.hpp"
#include "platform/x11/x11_screen_capture.hpp"
#include "platform/x11/x11_shortcuts.hpp"

namespace kivo::platform::x11 {
namespace {

// X server times wrap around after 49 days; the later of two is the one less
// than half the range ahead.
bool later_than(guint32 a, guint32 b) { return static_cast<std::int32_t>(a - b) > 0; }

class X11Session final : public gtk::DisplaySession {
 public:
  X11Session()
      : xdisplay_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())),
        main_thread_(std::this_thread::get_id()),
        input_hold_([this] { return scale(); }) {
    gdk_window_add_filter(nullptr, x_event_filter, this);
    shortcuts_.attach(xdisplay_);
    // The capture reads the screen on a connection of its own. Windows the
    // flow has just hidden (on GDK's connection) must be gone from the server
    // before it reads; from a worker thread the flow waits on its own.
    capture_.set_before_grab([this] {
      if (std::this_thread::get_id() == main_thread_) gdk_display_sync(gdk_display_get_default());
    });
  }

  ~X11Session() override {
    give_up();
    gdk_window_remove_filter(nullptr, x_event_filter, this);
  }

  ScreenCapture& screen_capture() override { return capture_; }
  GlobalShortcuts& shortcuts() override { return shortcuts_; }
  InputHold& input_hold() override { return input_hold_; }

  std::vector<gtk::DesktopMonitor> monitors() override {
    auto list = list_monitors(xdisplay_);
    // X11 has one scale for the whole screen.
    const double factor = scale();
    for (auto& m : list) m.scale = factor;
    return list;
  }

  Result<CursorPosition> cursor_position() override {
    ::Window root = 0;
    ::Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    XQueryPointer(xdisplay_, DefaultRootWindow(xdisplay_), &root, &child, &root_x, &root_y, &win_x,
                  &win_y, &mask);
    return CursorPosition{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

  int scale() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
    const int factor = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return factor > 0 ? factor : 1;
  }

  guint32 user_time() const override {
    guint32 time = last_event_time_.load();
    const guint32 gdk_time = gdk_x11_display_get_user_time(gdk_display_get_default());
    if (time == 0 || (gdk_time != 0 && later_than(gdk_time, time))) time = gdk_time;
    return time == 0 ? GDK_CURRENT_TIME : time;
  }

  bool handle_gdk_event(GdkEvent* event) override {
    if (event && event->type == GDK_KEY_RELEASE) {
      shortcuts_.released_in_window(event->key.hardware_keycode);
    }
    return input_hold_.handle_event(event);
  }

  void window_mapped(gtk::WebWindow& window) override { input_hold_.window_mapped(window); }

  // X11 windows stand where they are put, and the window manager moves them.
  void prepare_window(GtkWindow*, const WindowSpec&) override {}
  bool place_window(GtkWindow*, PhysicalPosition) override { return false; }
  std::optional<PhysicalPosition> window_position(GtkWindow*) override { return std::nullopt; }
  void hand_over_curtain() override { capture_.lower_curtain(); }

  // Concealed, the window keeps one pixel (its top-left one, where it shows
  // the curtain's own picture): a window the server reports fully obscured
  // is one the engine paints nothing for.
  bool conceal_window(GtkWindow* window) override {
    const cairo_rectangle_int_t pixel{0, 0, 1, 1};
    cairo_region_t* region = cairo_region_create_rectangle(&pixel);
    gtk_widget_shape_combine_region(GTK_WIDGET(window), region);
    cairo_region_destroy(region);
    return true;
  }
  bool may_reveal(gtk::WebWindow& window) override { return input_hold_.may_follow(window); }
  // Under a concealed window's paint the curtain loses its tint: the server
  // paints it again from its background, the untinted picture (seen under
  // Xvfb). It is painted whole once more after each such paint.
  void concealed_window_drawn() override { capture_.repaint_curtain(); }
  void reveal_window(GtkWindow* window) override {
    gtk_widget_shape_combine_region(GTK_WIDGET(window), nullptr);
  }

  cairo_surface_t* copy_curtain_picture(GdkWindow* gdk_window, int width, int height,
                                        Tint& tint) override {
    cairo_surface_t* result = nullptr;
    const int factor = scale();
    GdkDisplay* display = gdk_window_get_display(gdk_window);
    capture_.copy_curtain_picture([&](unsigned long pixmap, Tint curtain_tint) {
      tint = curtain_tint;
      gdk_x11_display_error_trap_push(display);
      cairo_surface_t* source = cairo_xlib_surface_create(
          xdisplay_, pixmap, DefaultVisual(xdisplay_, DefaultScreen(xdisplay_)), width * factor,
          height * factor);
      cairo_surface_set_device_scale(source, factor, factor);
      cairo_surface_t* copy =
          gdk_window_create_similar_surface(gdk_window, CAIRO_CONTENT_COLOR, width, height);
      cairo_t* cr = cairo_create(copy);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, source, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
      cairo_surface_flush(copy);
      cairo_surface_destroy(source);
      // The copy is not waited for: at 3840x2160 the server takes a good
      // part of a second for it under load, and the main loop must follow
      // the pointer meanwhile. Should the curtain (and its picture) go before
      // the server has made the copy, the copy fails harmlessly; the
      // hand-over lowers the curtain only once the window's paint is on the
      // screen, after the copy (the server carries out GDK's requests in order).
      gdk_display_flush(display);
      gdk_x11_display_error_trap_pop_ignored(display);
      result = copy;
    });
    return result;
  }

  void after_drawn(GdkWindow* window, std::function<void()> done) override {
    // The server carries out a connection's requests in order: the change of
    // a property of the window comes back as an event once everything drawn
    // before it is done. A round trip would hold the main loop as long as the
    // server paints a whole screen.
    gdk_window_set_events(window, static_cast<GdkEventMask>(gdk_window_get_events(window) |
                                                            GDK_PROPERTY_CHANGE_MASK));
    const ::Window xid = gdk_x11_window_get_xid(window);
    const long stamp = 1;
    XChangeProperty(xdisplay_, xid, drawn_atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&stamp), 1);
    XFlush(xdisplay_);
    drawn_waits_.push_back({xid, std::move(done)});
  }

  void give_up() override {
    shortcuts_.release_all();
    input_hold_.release();
  }

  bool xembed_tray() const override { return true; }

 private:
  static GdkFilterReturn x_event_filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Session*>(data);
    auto* event = static_cast<XEvent*>(raw);
    Time time = CurrentTime;
    switch (event->type) {
      case KeyPress:
      case KeyRelease:
        time = event->xkey.time;
        break;
      case ButtonPress:
      case ButtonRelease:
        time = event->xbutton.time;
        break;
      case PropertyNotify:
        time = event->xproperty.time;
        if (event->xproperty.atom == self->drawn_atom_) self->drawn(event->xproperty.window);
        break;
      default:
        break;
    }
    // Windows are raised and focused with the time of the last user event, so
    // focus-stealing prevention sees them as the answer to that event.
    if (time != CurrentTime) self->last_event_time_.store(static_cast<guint32>(time));
    try {
      if (self->input_hold_.handle_key(
              *event, [self](XEvent& key) { return self->shortcuts_.handle_event(key); })) {
        return GDK_FILTER_REMOVE;
      }
      if (self->shortcuts_.handle_event(*event)) return GDK_FILTER_REMOVE;
    } catch (...) {
      return GDK_FILTER_REMOVE;  // a handler's failure is dropped
    }
    return GDK_FILTER_CONTINUE;
  }

  // The first wait for the window's paint is answered (each change of the
  // property gives one event, in the order asked).
  void drawn(::Window xid) {
    const auto wait = std::ranges::find(drawn_waits_, xid, &DrawnWait::window);
    if (wait == drawn_waits_.end()) return;
    auto done = std::move(wait->done);
    drawn_waits_.erase(wait);
    try {
      done();
    } catch (...) {
      // a handler's failure is dropped
    }
  }

  struct DrawnWait {
    ::Window window;
    std::function<void()> done;
  };

  Display* xdisplay_;
  Atom drawn_atom_ = XInternAtom(xdisplay_, "_KIVO_RULO_DRAWN", False);
  std::vector<DrawnWait> drawn_waits_;
  std::thread::id main_thread_;
  X11ScreenCapture capture_;
  X11Shortcuts shortcuts_;
  X11InputHold input_hold_;
  std::atomic<guint32> last_event_time_{0};
};

}  // namespace

gtk::SessionBackend x11_session_backend() {
  gtk::SessionBackend backend;
  backend.detect = []() -> Result<std::string> {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      const char* session = std::getenv("XDG_SESSION_TYPE");
      const bool on_wayland =
          (wayland && *wayland) || (session && std::strcmp(session, "wayland") == 0);
      return fail(std::string(on_wayland ? kWaylandWithoutX11 : gtk::kNoDisplay));
    }
    setenv("GDK_BACKEND", "x11", 1);
    return fill(kGtkInitFailed, {display});
  };
  backend.open = [](const std::string&) -> Result<std::unique_ptr<gtk::DisplaySession>> {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
      return fail(std::string(kNotX11Display));
    }
    return std::unique_ptr<gtk::DisplaySession>(std::make_unique<X11Session>());
  };
  return backend;
}

}  // namespace kivo::platform::x11
