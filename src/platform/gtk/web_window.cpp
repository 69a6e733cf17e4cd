#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/gtk/bridge_protocol.hpp"
#include "platform/gtk/engine_setup.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/messages.hpp"
#include "platform/gtk/timing.hpp"
#include "support/saturating.hpp"

namespace kivo::platform::gtk {
namespace {

using nlohmann::ordered_json;

// A per-call channel of one page load. Messages are numbered here, under the
// lock that also queues them, so their indices follow the order of sending.
class PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<WebWindow> window, std::uint64_t generation, std::uint64_t id)
      : window_(std::move(window)), generation_(generation), id_(id) {}

  Status send(const ordered_json& message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(kChannelClosed));
    auto window = live_window();
    if (!window) return fail(gone_text());
    window->deliver(channel_message(id_, next_index_++, message), generation_);
    return ok();
  }

  std::uint64_t id() const { return id_; }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (auto window = live_window()) {
      window->deliver(channel_end_message(id_, next_index_), generation_);
    }
  }

 private:
  std::shared_ptr<WebWindow> live_window() const {
    auto window = window_.lock();
    if (!window || window->destroyed() || window->page_generation() != generation_) return nullptr;
    return window;
  }
  std::string gone_text() const {
    auto window = window_.lock();
    return fill(kPageGone, {window ? window->label() : std::string("?")});
  }

  std::weak_ptr<WebWindow> window_;
  std::uint64_t generation_;
  std::uint64_t id_;
  std::mutex mutex_;
  std::uint64_t next_index_ = 0;
  bool closed_ = false;
};

// Answers one page call exactly once, from any thread. The call's channels
// live as long as the call: once it is answered (after its last message) each
// of them gets its end, so the page releases them, also when the command
// failed before it ever looked at its channel argument.
class PageResponder final : public Responder {
 public:
  PageResponder(std::weak_ptr<WebWindow> window, std::uint64_t generation, std::uint64_t id)
      : window_(std::move(window)), generation_(generation), id_(id) {}

  void resolve(const ordered_json& value) override { answer(true, value); }
  void reject(const ordered_json& error) override { answer(false, error); }

  // The call's channel with this page id; one object per id, so messages
  // keep one numbering.
  ChannelPtr channel(std::uint64_t channel_id) {
    std::lock_guard lock(mutex_);
    for (const auto& channel : channels_) {
      if (channel->id() == channel_id) return channel;
    }
    auto channel = std::make_shared<PageChannel>(window_, generation_, channel_id);
    if (answered_) {
      channel->close();
    } else {
      channels_.push_back(channel);
    }
    return channel;
  }

 private:
  void answer(bool ok, const ordered_json& value) {
    std::vector<std::shared_ptr<PageChannel>> channels;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;  // a call has one answer; later ones are dropped
      answered_ = true;
      channels.swap(channels_);
    }
    if (auto window = window_.lock()) window->deliver(reply_message(id_, ok, value), generation_);
    for (const auto& channel : channels) channel->close();
  }

  std::weak_ptr<WebWindow> window_;
  std::uint64_t generation_;
  std::uint64_t id_;
  std::mutex mutex_;
  bool answered_ = false;
  std::vector<std::shared_ptr<PageChannel>> channels_;
};

constexpr std::string_view kShellOperationPrefix = "shell:";

void on_delivered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // A page that went away meanwhile is no failure worth reporting.
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

std::int32_t to_gdk(double logical) { return support::round_to_i32(logical); }

// Whether a pointer button is down now, wherever the pointer is.
bool pointer_button_held(GtkWidget* widget) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
  if (!pointer || !root) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
}

}  // namespace

WebWindow::WebWindow(GtkShell& shell, WindowSpec spec)
    : shell_(shell), spec_(std::move(spec)), label_(spec_.label) {}

WebWindow::~WebWindow() = default;

template <typename Op>
Status WebWindow::run_op(Op op) {
  if (destroyed_) return fail(fill(kWindowDestroyed, {label_}));
  MainQueue& queue = shell_.main_queue();
  if (queue.is_main_thread()) return op();
  auto self = shared_from_this();
  return queue.post([self, op]() mutable {
    if (!self->destroyed_) (void)op();
  });
}

template <typename T, typename Query>
Result<T> WebWindow::run_query(Query query) {
  if (destroyed_) return fail(fill(kWindowDestroyed, {label_}));
  auto self = shared_from_this();
  return shell_.main_queue().call<T>([self, query]() -> Result<T> {
    if (self->destroyed_) return fail(fill(kWindowDestroyed, {self->label_}));
    return query();
  });
}

Status WebWindow::build(WebKitWebView* related_view) {
  content_manager_ = adopt(webkit_user_content_manager_new());
  const std::string script = injected_script(label_, kAssetBase);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = "script-message-received::" + std::string(kMessageHandlerName);
  g_signal_connect(content_manager_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(
      content_manager_.get(), std::string(kMessageHandlerName).c_str());

  // Every view is related to a live one, so all pages share one web process:
  // less memory, and a new overlay starts without spawning a process. The
  // bound on the engine's real-time threads, which the kernel loosens after
  // each signal, is set again first (engine_setup.hpp).
  bound_engine_real_time();
  GtkWidget* view = nullptr;
  if (related_view) {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related_view,
                                   "user-content-manager", content_manager_.get(), "settings",
                                   shell_.web_settings(), nullptr));
  } else {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web_context(),
                                   "user-content-manager", content_manager_.get(), "settings",
                                   shell_.web_settings(), nullptr));
  }
  view_ = WEBKIT_WEB_VIEW(view);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, spec_.title.c_str());
  decorations_ = spec_.decorations;
  gtk_window_set_decorated(win, spec_.decorations);
  // Every window is resizable to GTK; a window the user may not resize is
  // pinned with equal minimum and maximum size hints instead (see
  // apply_inner_size). A GTK window that is not resizable takes its content's
  // natural size, and a web view's natural size is its page's size, so such a
  // window could grow on request but never shrink again.
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_keep_above(win, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec_.skip_taskbar);
  gtk_window_set_focus_on_map(win, spec_.focused);
  if (spec_.transparent || spec_.replaces_curtain) {
    // A see-through window needs an RGBA visual, which only shows as such
    // while a compositor runs; without one the window stays opaque. The
    // window that replaces the curtain is opaque in the end (its backdrop
    // goes under the page in each paint), but the page must come out of the
    // engine with its alpha for the backdrop to show through it.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    if (visual && (spec_.replaces_curtain || gdk_screen_is_composited(screen))) {
      gtk_widget_set_visual(window_, visual);
      gtk_widget_set_app_paintable(window_, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), view);
  shell_.session().prepare_window(win, spec_);

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  if (timing_enabled() || spec_.replaces_curtain) {
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect_after(view_, "draw", G_CALLBACK(on_draw), this);
  }
  if (spec_.replaces_curtain) {
    g_signal_connect(view_, "draw", G_CALLBACK(on_draw_backdrop), this);
    // A page that never shows its window must not leave the screen frozen.
    curtain_timeout_ = g_timeout_add(kCurtainTimeoutMs, on_curtain_timeout, this);
  }

  apply_geometry_hints();
  apply_inner_size(spec_.inner_size.width, spec_.inner_size.height);
  if (spec_.position) {
    const int scale = shell_.scale();
    requested_position_ = PhysicalPosition{support::round_to_i32(spec_.position->x * scale),
                                           support::round_to_i32(spec_.position->y * scale)};
    if (!shell_.session().place_window(win, *requested_position_)) {
      gtk_window_move(win, to_gdk(spec_.position->x), to_gdk(spec_.position->y));
    }
  } else if (spec_.centered) {
    place_centered();
  }
  gtk_widget_show(view);
  gtk_widget_realize(window_);
  load_page();
  if (spec_.visible) {
    if (spec_.focused) {
      present();
    } else {
      gtk_widget_show(window_);
    }
  }
  return ok();
}

void WebWindow::load_page() {
  load_started_ = false;
  load_asked_at_ = shell_.next_load_step();
  webkit_web_view_load_uri(view_, page_address(spec_.url).c_str());
}

void WebWindow::load_again_if_unstarted(std::uint64_t sibling_started_at) {
  // Only a load asked for before the sibling's began is lost: a later one may
  // just wait its turn. Once per lost load: until the engine starts one,
  // asking again would only replace the request in hand.
  if (destroyed_ || torn_down_ || load_started_ || asked_again_ || process_gone_ ||
      load_asked_at_ > sibling_started_at) {
    return;
  }
  trace_point("page-load-asked-again", label_);
  load_page();
  asked_again_ = true;
}

void WebWindow::tear_down() {
  if (torn_down_) return;
  torn_down_ = true;
  destroyed_ = true;
  if (content_manager_) {
    g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
    webkit_user_content_manager_unregister_script_message_handler(
        content_manager_.get(), std::string(kMessageHandlerName).c_str());
  }
  if (curtain_timeout_) g_source_remove(curtain_timeout_);
  curtain_timeout_ = 0;
  if (curtain_idle_) g_source_remove(curtain_idle_);
  curtain_idle_ = 0;
  if (conceal_idle_) g_source_remove(conceal_idle_);
  conceal_idle_ = 0;
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);  // takes the web view with it
  }
  window_ = nullptr;
  view_ = nullptr;
  content_manager_.reset();
  backdrop_.reset();
}

void WebWindow::apply_geometry_hints() {
  if (!spec_.resizable || (!spec_.min_inner_size && !spec_.max_inner_size)) return;
  GdkGeometry geometry{};
  int mask = 0;
  if (spec_.min_inner_size) {
    geometry.min_width = std::max(1, to_gdk(spec_.min_inner_size->width));
    geometry.min_height = std::max(1, to_gdk(spec_.min_inner_size->height));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (spec_.max_inner_size) {
    geometry.max_width = std::max(1, to_gdk(spec_.max_inner_size->width));
    geometry.max_height = std::max(1, to_gdk(spec_.max_inner_size->height));
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                static_cast<GdkWindowHints>(mask));
}

void WebWindow::apply_inner_size(double width, double height) {
  if (spec_.min_inner_size) {
    width = std::max(width, spec_.min_inner_size->width);
    height = std::max(height, spec_.min_inner_size->height);
  }
  if (spec_.max_inner_size) {
    width = std::min(width, spec_.max_inner_size->width);
    height = std::min(height, spec_.max_inner_size->height);
  }
  const int w = std::max(1, to_gdk(width));
  const int h = std::max(1, to_gdk(height));
  if (!spec_.resizable) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = w;
    geometry.min_height = geometry.max_height = h;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window_), nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  inner_width_ = w;
  inner_height_ = h;
  shell_.session().window_resized(GTK_WINDOW(window_), w, h);
}

void WebWindow::place_centered() {
  // Centred on the monitor under the pointer, else the primary one, over the
  // whole monitor rectangle.
  const auto monitors = shell_.monitors();
  std::optional<std::size_t> index;
  if (auto cursor = shell_.cursor_position()) {
    index = monitor_index_at(monitors, support::trunc_to_i64(std::floor(cursor->x)),
                             support::trunc_to_i64(std::floor(cursor->y)));
  }
  if (!index) index = primary_or_first(monitors);
  if (!index) return;
  const DesktopMonitor& m = monitors[*index];
  const int scale = shell_.scale();
  const std::int64_t w = support::round_to_i64(inner_width_ * scale);
  const std::int64_t h = support::round_to_i64(inner_height_ * scale);
  const std::int64_t x = m.x + (std::int64_t{m.width} - w) / 2;
  const std::int64_t y = m.y + (std::int64_t{m.height} - h) / 2;
  const PhysicalPosition position{
      static_cast<std::int32_t>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX)),
      static_cast<std::int32_t>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX))};
  if (!shell_.session().place_window(GTK_WINDOW(window_), position)) {
    gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
  }
  requested_position_ = position;
}

void WebWindow::present() { gtk_window_present_with_time(GTK_WINDOW(window_), shell_.user_time()); }

Status WebWindow::show() {
  return run_op([this]() -> Status {
    trace_point("window-show", label_);
    take_backdrop();
    if (spec_.replaces_curtain && !page_frame_in_ && !gtk_widget_get_mapped(window_)) {
      concealed_ = shell_.session().conceal_window(GTK_WINDOW(window_));
    }
    if (spec_.focused) {
      present();
    } else {
      gtk_widget_show(window_);
    }
    return ok();
  });
}

Status WebWindow::hide() {
  return run_op([this]() -> Status {
    gtk_widget_hide(window_);
    return ok();
  });
}

Status WebWindow::destroy() {
  if (destroyed_.exchange(true)) return ok();
  // Off the screen at once: a capture taken right after (the next shortcut
  // while a panel shows) must not see it.
  if (window_ && shell_.main_queue().is_main_thread()) gtk_widget_hide(window_);
  // The label is free from here on; the GTK side goes once the main loop has
  // finished the work in hand (never inside the page's own callback).
  shell_.window_gone(label_, this);
  return ok();
}

Status WebWindow::set_focus() {
  return run_op([this]() -> Status {
    if (gtk_widget_get_visible(window_)) present();
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return ok();
  });
}

Status WebWindow::set_decorations(bool on) {
  return run_op([this, on]() -> Status {
    decorations_ = on;
    gtk_window_set_decorated(GTK_WINDOW(window_), on);
    return ok();
  });
}

Status WebWindow::set_shadow(bool) {
  // On X11 an undecorated window has no shadow of its own: a compositor
  // draws one or not. Nothing to switch.
  return run_op([]() -> Status { return ok(); });
}

Status WebWindow::set_inner_size(LogicalSize size) {
  return run_op([this, size]() -> Status {
    apply_inner_size(size.width, size.height);
    return ok();
  });
}

double WebWindow::size_scale() const {
  // A window the session put on a monitor is sized in that monitor's pixels:
  // on a Wayland desktop of mixed scales an output's size is in its own
  // pixels, while the desktop's scale is its largest.
  if (auto placed = shell_.session().window_position(GTK_WINDOW(window_))) {
    const auto monitors = shell_.monitors();
    if (const auto index = monitor_index_at(monitors, placed->x, placed->y)) {
      return monitors[*index].scale;
    }
  }
  return shell_.scale();
}

Status WebWindow::set_inner_size(PhysicalSize size) {
  return run_op([this, size]() -> Status {
    const double scale = size_scale();
    apply_inner_size(size.width / scale, size.height / scale);
    return ok();
  });
}

Status WebWindow::set_outer_position(PhysicalPosition position) {
  return run_op([this, position]() -> Status {
    const double scale = shell_.scale();
    if (!shell_.session().place_window(GTK_WINDOW(window_), position)) {
      gtk_window_move(GTK_WINDOW(window_), support::round_to_i32(position.x / scale),
                      support::round_to_i32(position.y / scale));
    }
    requested_position_ = position;
    return ok();
  });
}

std::optional<GdkRectangle> WebWindow::frame_extents() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !gtk_widget_get_mapped(window_)) return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk_window, &frame);
  return frame;
}

PhysicalPosition WebWindow::current_position_physical() const {
  if (auto placed = shell_.session().window_position(GTK_WINDOW(window_))) return *placed;
  const int scale = shell_.scale();
  if (const auto frame = frame_extents()) return {frame->x * scale, frame->y * scale};
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {x * scale, y * scale};
}

Result<PhysicalPosition> WebWindow::outer_position() {
  return run_query<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    // A move the server has not carried out yet still counts as done.
    if (requested_position_) return *requested_position_;
    return current_position_physical();
  });
}

Result<PhysicalSize> WebWindow::inner_size() {
  return run_query<PhysicalSize>([this]() -> Result<PhysicalSize> {
    const int scale = shell_.scale();
    double w = inner_width_;
    double h = inner_height_;
    if (spec_.resizable && gtk_widget_get_mapped(window_) && !hosted()) {
      int gw = 0;
      int gh = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &gw, &gh);
      w = gw;
      h = gh;
    }
    return PhysicalSize{support::round_to_u32(w * scale), support::round_to_u32(h * scale)};
  });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  return run_query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    const PhysicalPosition at =
        requested_position_ ? *requested_position_ : current_position_physical();
    const int scale = shell_.scale();
    const auto monitors = shell_.monitors();
    const auto index =
        monitor_index_for_rect(monitors, at.x, at.y, support::round_to_i64(inner_width_ * scale),
                               support::round_to_i64(inner_height_ * scale));
    if (!index) return std::optional<Monitor>();
    return std::optional<Monitor>(shell_.to_monitor(monitors[*index]));
  });
}

Result<bool> WebWindow::is_visible() {
  return run_query<bool>(
      [this]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}

void WebWindow::deliver(std::string text, std::uint64_t generation) {
  MainQueue& queue = shell_.main_queue();
  if (!queue.is_main_thread()) {
    auto self = shared_from_this();
    (void)queue.post([self, text = std::move(text), generation]() mutable {
      self->deliver(std::move(text), generation);
    });
    return;
  }
  if (destroyed_ || torn_down_ || generation != generation_) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", std::string(kDeliverArgumentName).c_str(),
                        g_variant_new_string(text.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverFunctionBody.data(), static_cast<gssize>(kDeliverFunctionBody.size()),
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, on_delivered, nullptr);
}

void WebWindow::deliver_event(const std::string& event, const std::string& text) {
  const bool listening = std::ranges::any_of(
      page_.listeners, [&event](const auto& entry) { return entry.second == event; });
  if (listening) deliver(text, generation_);
}

void WebWindow::answer(std::uint64_t id, bool ok, const ordered_json& value) {
  deliver(reply_message(id, ok, value), generation_);
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return;
  std::optional<PageLoadState> state;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->load_started_ = true;
      self->load_started_at_ = self->shell_.next_load_step();
      self->asked_again_ = false;
      state = PageLoadState::kStarted;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: answers, channels and listeners of the old one end here.
      self->process_gone_ = false;
      self->page_loaded_ = false;
      ++self->generation_;
      self->page_ = {};
      self->press_ = {};
      break;
    case WEBKIT_LOAD_FINISHED:
      trace_point("page-loaded", self->label_);
      self->page_loaded_ = true;
      state = PageLoadState::kFinished;
      self->shell_.page_load_finished(self->load_started_at_);
      break;
    default:
      break;
  }
  if (!state || !self->spec_.on_page_load) return;
  auto keep = self->shared_from_this();
  try {
    self->spec_.on_page_load(keep, *state);
  } catch (...) {
    // A handler's failure stays with the handler.
  }
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_application_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing else is shown inside the program; web links go to the browser.
  webkit_policy_decision_ignore(decision);
  if (is_web_link(uri) && self->window_) {
    GError* error = nullptr;
    const RealTimeBoundLifted lifted;
    gtk_show_uri_on_window(GTK_WINDOW(self->window_), uri.c_str(), self->shell_.user_time(),
                           &error);
    if (error) g_error_free(error);
  }
  return TRUE;
}

void WebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // post() sends strings only; anything else has no id to answer.
  if (!value || !jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  if (!text) return;
  self->handle_page_message(text.get());
}

void WebWindow::handle_page_message(const std::string& text) {
  if (destroyed_) return;
  auto call = parse_page_call(text);
  if (!call) {
    if (call.error().id) answer(*call.error().id, false, call.error().text);
    return;
  }
  // The permission decision comes first, before the call's name is looked at,
  // so a refused call learns nothing and runs nothing.
  const gchar* uri = webkit_web_view_get_uri(view_);
  const bool ours = uri && is_application_page(uri);
  const bool shell_operation = call->command.starts_with(kShellOperationPrefix);
  std::optional<std::string> refusal;
  if (const auto& check = shell_.config().check_page_call) {
    refusal = check(label_, call->command, ours);
  } else if (!ours) {
    refusal = std::string(kNotApplicationPage);
  } else if (shell_operation) {
    refusal = fill(kShellOperationNotAllowed, {call->command, label_});
  }
  if (refusal) {
    answer(call->id, false, *refusal);
    return;
  }
  if (shell_operation) {
    auto result = run_shell_operation(shell_, *this, call->command, call->args);
    answer(call->id, result.has_value(), result ? *result : ordered_json(result.error()));
    return;
  }
  auto self = shared_from_this();
  const std::uint64_t generation = generation_;
  auto responder = std::make_shared<PageResponder>(self, generation, call->id);
  Invocation invocation;
  invocation.command = call->command;
  invocation.args = std::move(call->args);
  invocation.repeated_keys = std::move(call->repeated_keys);
  invocation.window = self;
  invocation.responder = responder;
  // Every channel the page passed belongs to this call, whether or not the
  // command gets as far as reading it.
  if (invocation.args.is_object()) {
    for (const auto& [key, value] : invocation.args.items()) {
      if (const auto id = channel_id_of(value)) responder->channel(*id);
    }
  }
  invocation.channel = [responder](const ordered_json& arg) -> Result<ChannelPtr> {
    const auto id = channel_id_of(arg);
    if (!id) return fail(std::string(kNotAChannel));
    return responder->channel(*id);
  };
  const auto& handler = shell_.config().command_handler;
  bool handled = false;
  try {
    handled = handler && handler(std::move(invocation));
  } catch (const std::exception& error) {
    responder->reject(std::string(error.what()));
    return;
  } catch (...) {
    responder->reject(fill(kCommandNotFound, {call->command}));
    return;
  }
  if (!handled) responder->reject(fill(kCommandNotFound, {call->command}));
}

void WebWindow::begin_drag() {
  // The press that asked for the drag went to the page first. A session
  // that moves the window itself may take it even once the button is up (a
  // quick drag on a busy machine ends before the page asks); otherwise, if
  // the button is still down, the window manager takes the move from here.
  if (!gtk_widget_get_visible(window_)) return;
  if (shell_.session().begin_move(GTK_WINDOW(window_))) {
    press_.held = false;
    requested_position_.reset();  // the session follows the pointer now
    return;
  }
  if (press_.held) {
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button),
                               support::round_to_i32(press_.x_root),
                               support::round_to_i32(press_.y_root), press_.time);
    press_.held = false;
    requested_position_.reset();  // the user places the window now
  }
}

void WebWindow::toggle_maximize() {
  GtkWindow* win = GTK_WINDOW(window_);
  requested_position_.reset();
  if (gtk_window_is_maximized(win)) {
    gtk_window_unmaximize(win);
  } else {
    gtk_window_maximize(win);
  }
}

bool WebWindow::hosted() const {
  return view_ && gtk_widget_get_parent(GTK_WIDGET(view_)) != window_;
}

PhysicalPosition WebWindow::inner_position() const {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !gtk_widget_get_mapped(window_) || hosted()) {
    return requested_position_ ? *requested_position_ : current_position_physical();
  }
  const int scale = shell_.scale();
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  return {x * scale, y * scale};
}

PhysicalSize WebWindow::outer_size() const {
  const int scale = shell_.scale();
  if (const auto frame = frame_extents(); frame && !hosted()) {
    return {support::round_to_u32(static_cast<double>(frame->width) * scale),
            support::round_to_u32(static_cast<double>(frame->height) * scale)};
  }
  return {support::round_to_u32(inner_width_ * scale),
          support::round_to_u32(inner_height_ * scale)};
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing from the window manager destroys the window like destroy().
  static_cast<WebWindow*>(data)->destroy();
  return TRUE;
}

gboolean WebWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->press_ = {event->button, event->x_root, event->y_root, event->time, true};
  } else if (event->type == GDK_BUTTON_RELEASE && event->button == self->press_.button) {
    self->press_.held = false;
  }
  return FALSE;  // the page gets every press
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->requested_position_ && gtk_widget_get_mapped(self->window_)) {
    if (self->current_position_physical() == *self->requested_position_) {
      self->requested_position_.reset();
    }
  }
  return FALSE;
}

gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  trace_point("window-mapped", self->label_);
  self->traced_draws_ = 0;
  self->shell_.session().window_mapped(*self);
  if (self->concealed_) {
    self->wait_for_page_frame();
    return FALSE;
  }
  self->curtain_pending_ = self->spec_.replaces_curtain;
  return FALSE;
}

void WebWindow::wait_for_page_frame() {
  // Two frames of the page's own: once the second begins, the web process
  // has sent the first, painted as the page stood when its window was
  // mapped (its picture is in the document before it asks to be shown).
  // The answer comes over the same connection as the frame, after it.
  static constexpr std::string_view kSecondFrame =
      "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));";
  webkit_web_view_call_async_javascript_function(
      view_, kSecondFrame.data(), static_cast<gssize>(kSecondFrame.size()), nullptr, nullptr,
      nullptr, nullptr, on_page_frame, new std::weak_ptr<WebWindow>(weak_from_this()));
}

void WebWindow::on_page_frame(GObject* source, GAsyncResult* result, gpointer weak_self) {
  std::unique_ptr<std::weak_ptr<WebWindow>> weak(static_cast<std::weak_ptr<WebWindow>*>(weak_self));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  auto self = weak->lock();
  if (!self || self->destroyed_) return;
  // A page that could not answer (its process went) is not waited for
  // either: a window left concealed would keep the curtain up for good.
  self->page_frame_in_ = true;
  trace_point("page-frame-in", self->label_);
  self->reveal_when_ready();
}

void WebWindow::reveal_when_ready() {
  if (!concealed_ || !page_frame_in_ || destroyed_ || !shell_.session().may_reveal(*this)) return;
  concealed_ = false;
  trace_point("window-revealed", label_);
  shell_.session().reveal_window(GTK_WINDOW(window_));
  // The engine paints the page's frame now, from what it has received, and
  // the curtain goes once that paint is on the screen.
  traced_draws_ = 0;
  curtain_pending_ = true;
  gtk_widget_queue_draw(window_);
  shell_.session().window_mapped(*this);
}

gboolean WebWindow::on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  // The first paints after the window appeared (the benchmark's "visible").
  auto* self = static_cast<WebWindow*>(data);
  if (self->backdrop_) {
    // The engine puts its frame in place of what lies below (its alpha
    // included), so the picture goes under it afterwards.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
    cairo_set_source_surface(cr, self->backdrop_.get(), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  if (self->traced_draws_ < 3) {
    ++self->traced_draws_;
    trace_point("window-drawn", self->label_ + " n=" + std::to_string(self->traced_draws_));
  }
  if (self->curtain_pending_ && !self->curtain_idle_) {
    // The first paint after the map holds the page (the view waits for the
    // web process before it draws); once GTK has sent it, the window stands
    // on its own and the curtain below can go.
    self->curtain_pending_ = false;
    self->curtain_idle_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_curtain_handover, self, nullptr);
  }
  return FALSE;
}

void WebWindow::take_backdrop() {
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!spec_.replaces_curtain || backdrop_ || !gdk_window) return;
  const int width = std::max(1, to_gdk(inner_width_));
  const int height = std::max(1, to_gdk(inner_height_));
  backdrop_.reset(shell_.session().copy_curtain_picture(gdk_window, width, height, backdrop_tint_));
}

gboolean WebWindow::on_draw_backdrop(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Once the window is no longer concealed, the page paints and the picture
  // goes under it (on_draw).
  if (!self->concealed_) return FALSE;
  if (self->backdrop_) {
    // What it keeps of itself shows the curtain as the curtain does.
    cairo_set_source_surface(cr, self->backdrop_.get(), 0, 0);
    cairo_paint(cr);
    const Tint tint = self->backdrop_tint_;
    cairo_set_source_rgba(cr, tint.red / 255.0, tint.green / 255.0, tint.blue / 255.0,
                          tint.alpha / 255.0);
    cairo_paint(cr);
  }
  if (!self->conceal_idle_) {
    self->conceal_idle_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_concealed_drawn, self, nullptr);
  }
  return TRUE;
}

gboolean WebWindow::on_concealed_drawn(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->conceal_idle_ = 0;
  if (!self->destroyed_ && self->concealed_) self->shell_.session().concealed_window_drawn();
  return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_curtain_handover(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->curtain_idle_ = 0;
  if (self->destroyed_) return G_SOURCE_REMOVE;  // a newer capture's curtain is not ours
  GdkWindow* gdk_window = self->window_ ? gtk_widget_get_window(self->window_) : nullptr;
  if (!gdk_window) {
    self->shell_.screen_capture().lower_curtain();
    return G_SOURCE_REMOVE;
  }
  // Everything GTK drew must be on the screen before the curtain leaves; the
  // main loop goes on meanwhile (a release, the toolbar), however long the
  // display takes to paint a whole screen.
  std::weak_ptr<WebWindow> weak = self->shared_from_this();
  self->shell_.session().after_drawn(gdk_window, [weak] {
    auto window = weak.lock();
    if (window && !window->destroyed_) window->shell_.session().hand_over_curtain();
  });
  return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_curtain_timeout(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->destroyed_ && !gtk_widget_get_mapped(self->window_)) {
    // A drag still held on the curtain keeps it (the window's showing waits
    // for the drag's end): it is looked at again after as long.
    if (pointer_button_held(self->window_)) return G_SOURCE_CONTINUE;
    self->shell_.screen_capture().lower_curtain();
    // Nothing of the capture is on the screen now: its hold must not stay.
    self->shell_.hold_watch().curtain_expired();
  }
  self->curtain_timeout_ = 0;
  return G_SOURCE_REMOVE;
}

void WebWindow::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                      gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->destroyed_) return;
  // Every view shares the one process, so each of them hears of its end.
  // Each loads its page again: the first reload starts a new process, which
  // the other views, related to it, share.
  self->process_gone_ = true;
  trace_point("page-process-terminated", self->label_);
  std::weak_ptr<WebWindow> weak = self->weak_from_this();
  (void)self->shell_.main_queue().post([weak] {
    auto window = weak.lock();
    if (!window || window->destroyed_ || window->torn_down_ || !window->process_gone_) return;
    window->load_page();
  });
  self->shell_.page_process_gone(*self);
}

}  // namespace kivo::platform::gtk
