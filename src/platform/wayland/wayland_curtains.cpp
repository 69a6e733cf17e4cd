#include "platform/wayland/wayland_curtains.hpp"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/gtk/curtain_drawing.hpp"
#include "platform/gtk/timing.hpp"
#include "platform/wayland/wayland_shortcuts.hpp"

namespace kivo::platform::wayland {
namespace {

constexpr auto kCurtainEvents = static_cast<GdkEventMask>(
    GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
    GDK_ENTER_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_SCROLL_MASK);

// A move by nothing: sway looks again for the surface under the pointer.
void refind_pointer_of(const std::string& sway_socket) {
  if (auto done = sway_run_command(sway_socket, "seat - cursor move 0 0"); !done) {
    gtk::trace_point("pointer-not-refound", done.error());
  }
}

}  // namespace

// A cairo image of RGBA pixels (cairo keeps premultiplied BGRA in words;
// the capture is opaque, so only the order changes).
CurtainPicture curtain_picture(const RgbaImage& image, double scale) {
  CurtainPicture picture(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(image.width),
                                 static_cast<int>(image.height)),
      cairo_surface_destroy);
  cairo_surface_t* surface = picture.get();
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return picture;
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.width * 4;
    auto* dst = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
    for (std::uint32_t x = 0; x < image.width; ++x, src += 4) {
      dst[x] = 0xff000000u | (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    }
  }
  cairo_surface_mark_dirty(surface);
  cairo_surface_set_device_scale(surface, scale, scale);
  return picture;
}

std::vector<OutputGeometry> current_layout() {
  std::vector<OutputGeometry> layout;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return layout;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    layout.push_back({area.x, area.y, area.width, area.height,
                      static_cast<double>(gdk_monitor_get_scale_factor(monitor))});
  }
  return layout;
}

struct WaylandCurtains::Curtain {
  WaylandCurtains* owner = nullptr;
  std::size_t output = 0;
  GtkWidget* window = nullptr;
  bool parked = false;             // on the BACKGROUND layer, see the header
  bool parked_frame = false;       // its transparent frame is the compositor's
  CurtainPicture picture;          // physical pixels, device scale set
  bool drawn = false;              // its picture has been drawn once
  bool committed = false;          // its first frame as a curtain is the compositor's
  GdkFrameClock* clock = nullptr;  // while the first frame's commit is awaited
  gulong after_paint = 0;

  ~Curtain() {
    if (after_paint) g_signal_handler_disconnect(clock, after_paint);
    if (window) gtk_widget_destroy(window);
  }
};

WaylandCurtains::WaylandCurtains() {
  GdkDisplay* display = gdk_display_get_default();
  // Moving a mapped surface to another layer came with the layer shell's
  // second version.
  // A curtain turned from a parked one takes its place under a still
  // pointer without a new map, and sway finds the pointer's surface anew
  // only when asked (see refind_pointer).
  if (const char* socket = std::getenv("SWAYSOCK")) sway_socket_ = socket;
  parkable_ = display && !sway_socket_.empty() && gtk_layer_is_supported() &&
              gtk_layer_get_protocol_version() >= 2;
  if (!parkable_) return;
  monitor_added_ = g_signal_connect(display, "monitor-added",
                                    G_CALLBACK(&WaylandCurtains::on_monitors_changed), this);
  monitor_removed_ = g_signal_connect(display, "monitor-removed",
                                      G_CALLBACK(&WaylandCurtains::on_monitors_changed), this);
  park_all();
}

WaylandCurtains::~WaylandCurtains() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && monitor_added_) g_signal_handler_disconnect(display, monitor_added_);
  if (display && monitor_removed_) g_signal_handler_disconnect(display, monitor_removed_);
  if (mapped_sync_) wl_callback_destroy(mapped_sync_);
  if (park_idle_) g_source_remove(park_idle_);
  curtains_.clear();
}

void WaylandCurtains::on_monitors_changed(GdkDisplay*, GdkMonitor*, gpointer data) {
  auto* self = static_cast<WaylandCurtains*>(data);
  // Curtains up stay until they are lowered; parked ones are laid anew now.
  if (!self->up()) self->park_all();
}

gboolean WaylandCurtains::on_park_idle(gpointer data) {
  auto* self = static_cast<WaylandCurtains*>(data);
  self->park_idle_ = 0;
  if (self->up()) return G_SOURCE_REMOVE;
  if (self->layout_ != current_layout()) {
    self->park_all();
    return G_SOURCE_REMOVE;
  }
  for (std::size_t i = 0; i < self->layout_.size(); ++i) {
    if (std::ranges::none_of(self->curtains_, [&](const auto& c) { return c->output == i; })) {
      self->curtains_.push_back(self->make_curtain(i, true));
    }
  }
  return G_SOURCE_REMOVE;
}

bool WaylandCurtains::refind_pointer() const {
  if (parkable_) refind_pointer_of(sway_socket_);
  return parkable_;
}

void WaylandCurtains::park_all() {
  curtains_.clear();
  layout_ = current_layout();
  position_scale_ = position_scale(layout_);
  for (std::size_t i = 0; i < layout_.size(); ++i) curtains_.push_back(make_curtain(i, true));
}

bool WaylandCurtains::up() const {
  return std::ranges::any_of(curtains_, [](const auto& c) { return !c->parked; });
}

void WaylandCurtains::set_parked(Curtain& curtain, bool parked) {
  auto* window = GTK_WINDOW(curtain.window);
  curtain.parked = parked;
  curtain.committed = false;
  curtain.picture.reset();
  curtain.drawn = false;
  // Parked and up alike it covers its output with the same transparent
  // frame, so turning it needs no configure and no new frame: the layer,
  // the keyboard and where it takes input change with one commit.
  gtk_layer_set_layer(window,
                      parked ? GTK_LAYER_SHELL_LAYER_BACKGROUND : GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, parked ? GTK_LAYER_SHELL_KEYBOARD_MODE_NONE
                                             : GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
  cairo_region_t* nowhere = parked ? cairo_region_create() : nullptr;
  gtk_widget_input_shape_combine_region(curtain.window, nowhere);
  if (nowhere) cairo_region_destroy(nowhere);
  GdkWindow* gdk_window = gtk_widget_get_window(curtain.window);
  if (!curtain.parked_frame || !gdk_window) {
    // Its first frame is still to come: that frame's commit carries all of it.
    gtk_widget_queue_draw(curtain.window);
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(curtain.window);
  wl_surface* surface = gdk_wayland_window_get_wl_surface(gdk_window);
  // GDK sends its input region with its next commit; this one is now.
  if (parked) {
    wl_region* empty = wl_compositor_create_region(gdk_wayland_display_get_wl_compositor(display));
    wl_surface_set_input_region(surface, empty);
    wl_region_destroy(empty);
  } else {
    wl_surface_set_input_region(surface, nullptr);
  }
  wl_surface_commit(surface);
  gdk_display_flush(display);
  if (!parked) curtain_committed(curtain);
  // Parked, the picture it showed goes too.
  if (parked) gtk_widget_queue_draw(curtain.window);
}

std::unique_ptr<WaylandCurtains::Curtain> WaylandCurtains::make_curtain(std::size_t output,
                                                                        bool parked) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_monitor(display, static_cast<int>(output));
  const bool layer_shell = gtk_layer_is_supported();
  auto curtain = std::make_unique<Curtain>();
  curtain->owner = this;
  curtain->output = output;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  curtain->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Kivo Rulo");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  // Drawn transparent until the picture is in.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
  }
  gtk_widget_add_events(window, kCurtainEvents);
  if (layer_shell) {
    gtk_window_set_default_size(GTK_WINDOW(window), layout_[output].width, layout_[output].height);
    gtk_layer_init_for_window(GTK_WINDOW(window));
    gtk_layer_set_namespace(GTK_WINDOW(window), "kivo-rulo-curtain");
    gtk_layer_set_monitor(GTK_WINDOW(window), monitor);
    for (auto edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT,
                      GTK_LAYER_SHELL_EDGE_TOP, GTK_LAYER_SHELL_EDGE_BOTTOM}) {
      gtk_layer_set_anchor(GTK_WINDOW(window), edge, TRUE);
    }
    gtk_layer_set_exclusive_zone(GTK_WINDOW(window), -1);
    set_parked(*curtain, parked);
  } else {
    // GNOME draws a full-screen window's transparent pixels black, and its
    // desktop's picture would show them so: until the picture is in, each
    // curtain is a speck that draws nothing and only takes the focus (the
    // desktop asks about a screenshot only for the program it has focused).
    // It covers its output once the picture is painted into it.
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1, 1);
  }
  g_signal_connect(window, "draw", G_CALLBACK(&WaylandCurtains::on_draw), curtain.get());
  for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event",
                             "enter-notify-event", "key-press-event", "scroll-event"}) {
    g_signal_connect(window, signal, G_CALLBACK(&WaylandCurtains::on_event), curtain.get());
  }
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&WaylandCurtains::on_focus), curtain.get());
  // A curtain closed by the desktop takes nothing else with it.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
  gtk_widget_show(window);
  if (!layer_shell) gtk_window_present(GTK_WINDOW(window));
  return curtain;
}

const std::vector<OutputGeometry>& WaylandCurtains::raise() {
  if (up()) return layout_;
  ++generation_;
  chosen_.reset();
  selection_.reset();
  buttons_ = 0;
  windows_ = !gtk_layer_is_supported();
  // The parked curtains serve while the outputs are those they were laid on.
  if (parkable_ && (curtains_.size() != current_layout().size() ||
                    !std::ranges::equal(layout_, current_layout()))) {
    park_all();
  }
  if (parkable_) {
    for (auto& curtain : curtains_) set_parked(*curtain, false);
    // Asked at once, behind the commits, rather than once the main loop has
    // read sway's answer (GDK repaints the curtains first): a press then is
    // the curtain's. The capture asks again once that answer is in.
    std::thread([socket = sway_socket_] { refind_pointer_of(socket); }).detach();
    return layout_;
  }
  curtains_.clear();
  layout_ = current_layout();
  position_scale_ = position_scale(layout_);
  for (std::size_t i = 0; i < layout_.size(); ++i) curtains_.push_back(make_curtain(i, false));
  return layout_;
}

void WaylandCurtains::show_pictures(const std::vector<CurtainPicture>& pictures, Tint tint) {
  tint_ = tint;
  for (auto& curtain : curtains_) {
    if (curtain->parked) continue;
    if (curtain->output >= pictures.size() || !pictures[curtain->output]) continue;
    curtain->picture = pictures[curtain->output];
    curtain->drawn = false;
    if (windows_) {
      gtk_window_fullscreen_on_monitor(GTK_WINDOW(curtain->window),
                                       gtk_widget_get_screen(curtain->window),
                                       static_cast<int>(curtain->output));
    }
    gtk_widget_queue_draw(curtain->window);
  }
}

void WaylandCurtains::keep_only(std::size_t output) {
  chosen_ = output;
  if (!parkable_) {
    std::erase_if(curtains_, [&](const auto& curtain) { return curtain->output != output; });
    return;
  }
  // The pointer is on the chosen one: the others can park at once.
  for (auto& curtain : curtains_) {
    if (curtain->output != output && !curtain->parked) set_parked(*curtain, true);
  }
}

bool WaylandCurtains::mapped() const { return up() && told_mapped_ == generation_; }

bool WaylandCurtains::all_committed() const {
  return up() &&
         std::ranges::all_of(curtains_, [](const auto& c) { return c->parked || c->committed; });
}

void WaylandCurtains::draw_selection(const std::optional<CurtainSelection>& selection) {
  if (selection_ == selection) return;
  selection_ = selection;
  for (auto& curtain : curtains_) {
    if (curtain->parked) continue;
    if (!chosen_ || curtain->output == *chosen_) gtk_widget_queue_draw(curtain->window);
  }
}

void WaylandCurtains::lower() {
  if (!parkable_) {
    curtains_.clear();
  } else {
    // The curtain up goes rather than parks: sway gives the window under it
    // the pointer as it goes (a press at the hand-over is the overlay's), and
    // it would not for a parked one until the pointer moved.
    std::erase_if(curtains_, [](const auto& curtain) { return !curtain->parked; });
  }
  // Its output, and any that came meanwhile, get a parked one once the main
  // loop has nothing better to do.
  if (parkable_ && curtains_.size() != current_layout().size() && !park_idle_) {
    park_idle_ = g_idle_add_full(G_PRIORITY_LOW, &WaylandCurtains::on_park_idle, this, nullptr);
  }
  chosen_.reset();
  selection_.reset();
  buttons_ = 0;
}

cairo_surface_t* WaylandCurtains::copy_picture() const {
  for (const auto& curtain : curtains_) {
    if (curtain->parked || !chosen_ || curtain->output != *chosen_ || !curtain->picture) continue;
    const int w = cairo_image_surface_get_width(curtain->picture.get());
    const int h = cairo_image_surface_get_height(curtain->picture.get());
    cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(copy);
    cairo_surface_set_device_scale(curtain->picture.get(), 1, 1);
    cairo_set_source_surface(cr, curtain->picture.get(), 0, 0);
    cairo_paint(cr);
    const double scale = layout_[curtain->output].scale;
    cairo_surface_set_device_scale(curtain->picture.get(), scale, scale);
    cairo_destroy(cr);
    return copy;
  }
  return nullptr;
}

gboolean WaylandCurtains::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* curtain = static_cast<Curtain*>(data);
  WaylandCurtains& self = *curtain->owner;
  if (!curtain->committed && !curtain->after_paint) {
    // GDK commits the frame this draw paints after the paint, in its own
    // after-paint handler: this one runs after it.
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) {
      curtain->clock = clock;
      curtain->after_paint = g_signal_connect_after(
          clock, "after-paint", G_CALLBACK(&WaylandCurtains::on_after_paint), curtain);
    }
  }
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (!curtain->picture) {
    // Not in yet: nothing to see, only the input is caught.
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return TRUE;
  }
  if (!curtain->drawn) {
    curtain->drawn = true;
    gtk::trace_point("curtain-drawn", std::to_string(curtain->output));
    if (self.drawn_) self.drawn_();
  }
  cairo_set_source_surface(cr, curtain->picture.get(), 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // The selection is in the output's physical pixels.
  const double scale = self.layout_[curtain->output].scale;
  cairo_scale(cr, 1 / scale, 1 / scale);
  const PhysicalSize size = physical_size(self.layout_[curtain->output]);
  const cairo_rectangle_int_t whole{0, 0, static_cast<int>(size.width),
                                    static_cast<int>(size.height)};
  const bool selected = self.selection_ && (!self.chosen_ || *self.chosen_ == curtain->output);
  if (selected) {
    PangoContext* context = gtk::new_label_context();
    gtk::SelectionLabel label;
    gtk::lay_out_label(label, context, *self.selection_);
    gtk::paint_selection(cr, whole, *self.selection_, label, self.tint_);
    g_object_unref(context);
  } else {
    gtk::paint_tint(cr, whole, self.tint_);
  }
  cairo_restore(cr);
  return TRUE;
}

void WaylandCurtains::on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* curtain = static_cast<Curtain*>(data);
  g_signal_handler_disconnect(clock, curtain->after_paint);
  curtain->after_paint = 0;
  curtain->clock = nullptr;
  // The commit goes out now, not with whatever the main loop sends next.
  gdk_display_flush(gtk_widget_get_display(curtain->window));
  if (curtain->parked) {
    curtain->parked_frame = true;
    return;
  }
  curtain_committed(*curtain);
}

void WaylandCurtains::curtain_committed(Curtain& curtain) {
  curtain.committed = true;
  WaylandCurtains& self = *curtain.owner;
  if (self.all_committed() &&
      (!self.mapped_sync_ || self.mapped_sync_generation_ != self.generation_)) {
    // The commits are sent, not yet taken: the compositor's answer to a sync
    // asked after them says it has them, and puts the input on them.
    if (self.mapped_sync_) wl_callback_destroy(self.mapped_sync_);
    static constexpr wl_callback_listener kTaken{.done = &WaylandCurtains::on_mapped_sync};
    self.mapped_sync_ =
        wl_display_sync(gdk_wayland_display_get_wl_display(gtk_widget_get_display(curtain.window)));
    self.mapped_sync_generation_ = self.generation_;
    wl_callback_add_listener(self.mapped_sync_, &kTaken, &self);
    gdk_display_flush(gtk_widget_get_display(curtain.window));
  }
}

void WaylandCurtains::on_mapped_sync(void* data, wl_callback* callback, std::uint32_t) {
  auto& self = *static_cast<WaylandCurtains*>(data);
  wl_callback_destroy(callback);
  self.mapped_sync_ = nullptr;
  // Curtains lowered, or raised anew, since are not these.
  if (self.mapped_sync_generation_ != self.generation_ || !self.all_committed()) return;
  self.tell_mapped();
}

void WaylandCurtains::tell_mapped() {
  if (told_mapped_ == generation_) return;
  told_mapped_ = generation_;
  gtk::trace_point("curtains-mapped", std::to_string(std::ranges::count_if(
                                          curtains_, [](const auto& c) { return !c->parked; })));
  if (mapped_) mapped_();
}

gboolean WaylandCurtains::on_focus(GtkWidget*, GdkEvent*, gpointer data) {
  auto* curtain = static_cast<Curtain*>(data);
  if (curtain->owner->focused_) curtain->owner->focused_();
  return FALSE;
}

gboolean WaylandCurtains::on_event(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* curtain = static_cast<Curtain*>(data);
  curtain->owner->handle(*curtain, event);
  return TRUE;
}

void WaylandCurtains::handle(Curtain& curtain, GdkEvent* event) {
  const std::size_t output = curtain.output;
  // A parked curtain takes no input; what reached it before it was parked is stale.
  if (curtain.parked || output >= layout_.size()) return;
  const OutputGeometry& o = layout_[output];
  const Monitor m = monitor_of(o, position_scale_);
  const auto desktop = [&](double x, double y) {
    return std::pair{m.position.x + x * o.scale, m.position.y + y * o.scale};
  };
  // The first event on a curtain is the pointer's entering (a press may
  // come without a move before it); it chooses the output.
  if (!chosen_ && event->type != GDK_KEY_PRESS) {
    gtk::trace_point("curtain-entered", std::to_string(output));
    // The compositor has this curtain, the one that stays.
    tell_mapped();
    chosen_ = output;
    if (entered_) entered_(output);
  }
  HoldEvent out;
  switch (event->type) {
    case GDK_ENTER_NOTIFY: {
      const auto [x, y] = desktop(event->crossing.x, event->crossing.y);
      out = {HoldEventKind::kMotion, 0, x, y};
      break;
    }
    case GDK_MOTION_NOTIFY: {
      const auto [x, y] = desktop(event->motion.x, event->motion.y);
      out = {HoldEventKind::kMotion, 0, x, y};
      break;
    }
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      const bool press = event->type == GDK_BUTTON_PRESS;
      const std::uint32_t bit = event->button.button < 32 ? 1u << event->button.button : 0;
      buttons_ = press ? (buttons_ | bit) : (buttons_ & ~bit);
      gtk::trace_point(press ? "curtain-press" : "curtain-release",
                       std::to_string(event->button.button));
      const auto [x, y] = desktop(event->button.x, event->button.y);
      out = {press ? HoldEventKind::kPress : HoldEventKind::kRelease, event->button.button, x, y};
      break;
    }
    case GDK_KEY_PRESS:
      if (event->key.keyval != GDK_KEY_Escape) return;
      out = {HoldEventKind::kEscape, 0, 0, 0};
      break;
    default:
      return;  // double clicks, the wheel: the curtain has no use for them
  }
  if (input_) {
    // The handler may lower the curtains (a cancel): it runs on a copy.
    auto input = input_;
    input(out);
  }
}

}  // namespace kivo::platform::wayland
