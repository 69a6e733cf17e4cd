#include <glib-unix.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/gtk/bridge_protocol.hpp"
#include "platform/gtk/engine_setup.hpp"
#include "platform/gtk/forwarded_shortcut.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/gtk_start.hpp"
#include "platform/gtk/messages.hpp"
#include "platform/gtk/timing.hpp"
#include "support/saturating.hpp"

#ifdef KIVO_HAVE_SECRET_STORE
#include "platform/secret/secret_service_store.hpp"
#endif

namespace kivo::platform::gtk {
namespace {

// Until a secret store exists in this build, every call fails plainly.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> read(const CredentialKey&) override {
    return fail(std::string(kCredentialsUnavailable));
  }
  Status write(const CredentialKey&, const std::vector<std::uint8_t>&) override {
    return fail(std::string(kCredentialsUnavailable));
  }
  Status remove(const CredentialKey&) override {
    return fail(std::string(kCredentialsUnavailable));
  }
};

std::unique_ptr<CredentialStore> make_credentials(const ShellOptions& options) {
  if (options.make_credentials) {
    if (auto store = options.make_credentials()) return store;
  }
#ifdef KIVO_HAVE_SECRET_STORE
  return secret::make_secret_service_store();
#else
  return std::make_unique<UnavailableCredentialStore>();
#endif
}

void finish_request(WebKitURISchemeRequest* request, const PageResponse& response,
                    bool keep_out_of_cache = false) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  }
  if (keep_out_of_cache) {
    // Screenshots are not kept in the engine's memory cache: each capture is
    // read once, and its file is gone after the flow.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(reply, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
}

PageResponse status_only(int status) { return PageResponse{status, {}, {}}; }

bool requested_by_application_page(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const gchar* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && is_application_page(uri);
}

}  // namespace

GtkShell::GtkShell(ShellConfig config, ShellOptions options,
                   std::unique_ptr<SingleInstance> instance,
                   std::unique_ptr<DisplaySession> session)
    : config_(std::move(config)),
      options_(std::move(options)),
      instance_(std::move(instance)),
      session_(std::move(session)),
      clipboard_(queue_),
      credentials_(make_credentials(options_)),
      tray_(
          config_.identifier, [this] { return scale(); }, session_->xembed_tray()),
      hold_watch_(session_->input_hold(), [this] { return watched_view(); }) {
  source_ = std::make_unique<MainQueueSource>(queue_);
  gdk_event_handler_set(on_gdk_event, this, nullptr);

  if (config_.default_icon && config_.default_icon->pixels) {
    const RgbaView& icon = *config_.default_icon;
    GBytes* bytes = g_bytes_new(icon.pixels, std::size_t{icon.width} * icon.height * 4);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4))) {
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
    g_bytes_unref(bytes);
  }

  // The engine as the program runs it (engine_setup.hpp).
  context_ = adopt(new_engine_context());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  for (const std::string_view scheme : {kPageScheme, kAssetScheme}) {
    const std::string name(scheme);
    // Secure: the pages get a secure context (module scripts with
    // crossorigin, crypto.randomUUID); CORS-enabled: fetches between the two
    // schemes follow the usual rules instead of failing outright.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kPageScheme).c_str(),
                                         on_page_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kAssetScheme).c_str(),
                                         on_asset_request, this, nullptr);

  settings_ = adopt(webkit_settings_new());
  // Software rendering: the pages are small, and a renderer that needs GL
  // paints nothing at all on displays without it (Xvfb, some remote desktops).
  webkit_settings_set_hardware_acceleration_policy(settings_.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings_.get(), FALSE);
  webkit_settings_set_enable_page_cache(settings_.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_.get(), FALSE);
}

GtkShell::~GtkShell() {
  for (const guint id : signal_sources_) g_source_remove(id);
  std::vector<std::shared_ptr<WebWindow>> all;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) all.push_back(window);
    windows_.clear();
    all.insert(all.end(), dying_.begin(), dying_.end());
    dying_.clear();
  }
  for (auto& window : all) window->tear_down();
  queue_.close();
  hold_watch_.release();
  session_->give_up();
  gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr,
                        nullptr);
  session_.reset();
  source_.reset();
  instance_.reset();
}

Monitor GtkShell::to_monitor(const DesktopMonitor& m) {
  return Monitor{{m.x, m.y}, {m.width, m.height}, m.scale};
}

void GtkShell::on_gdk_event(GdkEvent* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  bool taken = false;
  try {
    // The session first (the curtain's own events), then the watch's ways
    // out once the hold follows a window.
    taken = self->session_->handle_gdk_event(event) || self->hold_watch_.handle_event(event);
  } catch (...) {
    taken = true;  // a handler's failure is dropped
  }
  if (!taken) gtk_main_do_event(event);
}

WebKitWebView* GtkShell::related_view() const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_) {
    // Related to a view whose process has ended, a new one would share the
    // dead process and never show its page.
    if (window->page_process_alive()) return window->web_view();
  }
  return nullptr;
}

WebKitWebView* GtkShell::watched_view() const {
  std::lock_guard lock(windows_mutex_);
  WebKitWebView* any = nullptr;
  for (const auto& [label, window] : windows_) {
    if (window->destroyed() || !window->page_loaded()) continue;
    if (window->spec().replaces_curtain) return window->web_view();
    if (!any) any = window->web_view();
  }
  return any;
}

void GtkShell::page_process_gone(WebWindow& window) {
  trace_point("page-process-gone", window.label());
  // A capture that holds the input ends at once: no grab and no curtain is
  // left to a page that cannot answer.
  hold_watch_.page_gone();
}

void GtkShell::page_load_finished(std::uint64_t started_at) {
  std::vector<std::shared_ptr<WebWindow>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, window] : windows_) windows.push_back(window);
  }
  // Outside the lock: a new load may reach the windows' handlers at once.
  for (const auto& window : windows) window->load_again_if_unstarted(started_at);
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

WindowPtr GtkShell::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<WindowPtr> GtkShell::create_window(WindowSpec spec) {
  if (!queue_.is_main_thread()) {
    return queue_.call<WindowPtr>([this, spec]() { return create_window(spec); });
  }
  if (spec.label.empty()) return fail(std::string(kEmptyLabel));
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(spec.label)) return fail(fill(kLabelTaken, {spec.label}));
  }
  const std::string label = spec.label;
  auto window = std::make_shared<WebWindow>(*this, std::move(spec));
  if (auto built = window->build(related_view()); !built) {
    window->tear_down();
    return std::unexpected(built.error());
  }
  std::lock_guard lock(windows_mutex_);
  windows_[label] = window;
  return WindowPtr(window);
}

void GtkShell::window_gone(const std::string& label, const WebWindow* gone) {
  std::shared_ptr<WebWindow> window;
  {
    std::lock_guard lock(windows_mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end() || found->second.get() != gone) return;
    window = found->second;
    windows_.erase(found);
    dying_.push_back(window);
  }
  auto tear_down = [this, window] {
    window->tear_down();
    // A closed overlay or panel leaves large freed blocks (the capture's
    // pixels, its PNG) in the heap; hand them back while the program idles.
    malloc_trim(0);
    release_drawing_memory();
    bool last = false;
    {
      std::lock_guard lock(windows_mutex_);
      std::erase(dying_, window);
      last = windows_.empty();
    }
    // The last window gone asks for an exit without a code, which the
    // program may refuse.
    if (last) handle_exit_request(std::nullopt);
  };
  // After the work in hand, also when asked on the main thread (the page's
  // own call may be what destroys it). A closed queue leaves it to the end
  // of run().
  (void)queue_.post(std::move(tear_down));
}

Result<std::optional<Monitor>> GtkShell::monitor_from_point(double x, double y) {
  return queue_.call<std::optional<Monitor>>([this, x, y]() -> Result<std::optional<Monitor>> {
    if (std::isnan(x) || std::isnan(y)) return std::optional<Monitor>();
    const auto list = monitors();
    // floor keeps the half-open test exact for fractional points.
    const auto index = monitor_index_at(list, support::trunc_to_i64(std::floor(x)),
                                        support::trunc_to_i64(std::floor(y)));
    if (!index) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(list[*index]));
  });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return queue_.call<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    const auto list = monitors();
    const auto index = primary_or_first(list);
    if (!index) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(list[*index]));
  });
}

Result<CursorPosition> GtkShell::cursor_position() {
  return queue_.call<CursorPosition>([this] { return session_->cursor_position(); });
}

Status GtkShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  auto deliver = [this, event, text = event_message(event, payload)] {
    std::vector<std::shared_ptr<WebWindow>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [label, window] : windows_) targets.push_back(window);
    }
    for (const auto& window : targets) window->deliver_event(event, text);
  };
  if (queue_.is_main_thread()) {
    deliver();
    return ok();
  }
  return queue_.post(std::move(deliver));
}

void GtkShell::emit_to(const std::string& label, const std::string& event,
                       const nlohmann::ordered_json& payload) {
  std::shared_ptr<WebWindow> target;
  {
    std::lock_guard lock(windows_mutex_);
    const auto found = windows_.find(label);
    if (found != windows_.end()) target = found->second;
  }
  if (target) target->deliver_event(event, event_message(event, payload));
}

Result<std::filesystem::path> app_cache_dir_for(const std::string& identifier) {
  std::filesystem::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') home = g_get_home_dir();
    if (!home || home[0] != '/') return fail(std::string(kNoCacheDir));
    base = std::filesystem::path(home) / ".cache";
  }
  return base / identifier;
}

Result<std::filesystem::path> GtkShell::app_cache_dir() {
  return app_cache_dir_for(config_.identifier);
}

void GtkShell::request_exit(int exit_code) {
  (void)queue_.post([this, exit_code] { handle_exit_request(exit_code); });
}

void GtkShell::handle_exit_request(std::optional<int> code) {
  if (quitting_ || !running_) return;
  auto prevented = std::make_shared<bool>(false);
  RunEvent request;
  request.kind = RunEvent::Kind::kExitRequested;
  request.exit_code = code;
  request.prevent_exit = [prevented] { *prevented = true; };
  if (config_.on_run_event) {
    try {
      config_.on_run_event(*this, request);
    } catch (...) {
    }
  }
  if (*prevented) return;
  quitting_ = true;
  give_up_desktop();
  outcome_.exit_code = code.value_or(0);
  RunEvent exit;
  exit.kind = RunEvent::Kind::kExit;
  if (config_.on_run_event) {
    try {
      config_.on_run_event(*this, exit);
    } catch (...) {
    }
  }
  gtk_main_quit();
}

RunOutcome GtkShell::run() {
  if (running_ || quitting_) {
    RunOutcome refused;
    refused.exit_code = 101;
    refused.setup_failure = std::string(kSetupAlreadyRunning);
    return refused;
  }
  running_ = true;
  if (instance_) {
    instance_->start([this](HandOver hand_over) {
      // The desktop's binding of the shortcut: its start is the shortcut's press.
      if (hand_over.shortcut) {
        auto* forwarded = dynamic_cast<ForwardedShortcut*>(&shortcuts());
        try {
          if (forwarded && forwarded->press_forwarded()) return;
        } catch (...) {
          return;  // a handler's failure is dropped
        }
      }
      if (!config_.on_second_instance) return;
      try {
        config_.on_second_instance(*this, hand_over.args, hand_over.cwd);
      } catch (...) {
      }
    });
  }
  // A termination request from the session ends the program as its quit
  // item would, so open capture files are cleaned up.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->handle_exit_request(0);
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        Status status = ok();
        if (self->config_.setup) {
          try {
            status = self->config_.setup(*self);
          } catch (const std::exception& error) {
            status = fail(error.what());
          }
        }
        if (!status) {
          self->outcome_.setup_failure = status.error();
          self->outcome_.exit_code = 101;
          self->quitting_ = true;
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  finish_run();
  return outcome_;
}

void GtkShell::give_up_desktop() {
  // An instance that is ending must not keep a later start from becoming the
  // instance: the shortcut and the icon go first, then the socket, so that a
  // start that finds no socket also finds the shortcut free.
  hold_watch_.release();
  session_->give_up();
  tray_.remove();
  instance_.reset();
}

void GtkShell::finish_run() {
  running_ = false;
  quitting_ = true;
  for (const guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  clipboard_.store_on_exit();
  give_up_desktop();
  // Workers still waiting on the main thread get "not running" from here on.
  queue_.close();
  std::vector<std::shared_ptr<WebWindow>> all;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) all.push_back(window);
    windows_.clear();
    all.insert(all.end(), dying_.begin(), dying_.end());
    dying_.clear();
  }
  for (auto& window : all) window->tear_down();
  // Let GTK finish the destruction it queued; bounded, the loop has ended.
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

void GtkShell::release_drawing_memory() {
  // Cairo uploads a window's pictures through X shared memory and keeps a
  // freed segment for reuse until its next allocation looks over its pool.
  // After a full-screen overlay that segment is a whole screen (half of it
  // counted to this process), kept while the program idles. A small
  // allocation lets the unused segment go.
  cairo_surface_t* small = gdk_window_create_similar_image_surface(gdk_get_default_root_window(),
                                                                   CAIRO_FORMAT_ARGB32, 64, 64, 1);
  cairo_surface_destroy(small);
}

void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const auto path = address_path(webkit_uri_scheme_request_get_uri(request), kPageOrigin);
  PageResponse response = status_only(404);
  if (path && self->config_.serve_page) {
    try {
      response = self->config_.serve_page(*path);
    } catch (...) {
      response = status_only(500);
    }
  }
  finish_request(request, response);
}

void GtkShell::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Capture files are for the program's own pages only.
  if (!requested_by_application_page(request)) {
    finish_request(request, status_only(403), true);
    return;
  }
  const auto path = address_path(webkit_uri_scheme_request_get_uri(request), kAssetBase);
  trace_point("asset-request");
  auto cache_dir = self->app_cache_dir();
  PageResponse response = status_only(404);
  if (path && cache_dir && self->config_.serve_asset) {
    try {
      response = self->config_.serve_asset(*path, *cache_dir);
    } catch (...) {
      response = status_only(500);
    }
  }
  finish_request(request, response, true);
}

ShellFactory shell_factory(ShellOptions options) {
  return [options](ShellConfig config) -> Result<BuildOutcome> {
    // The first session the environment names (main.cpp lists them in order).
    const SessionBackend* chosen = nullptr;
    std::string cannot_open;
    std::optional<std::string> refused;
    for (const SessionBackend& backend : options.sessions) {
      auto detected = backend.detect();
      if (detected) {
        chosen = &backend;
        cannot_open = std::move(*detected);
        break;
      }
      if (!refused) refused = std::move(detected.error());
    }
    if (!chosen) return fail(refused.value_or(std::string(kNoDisplay)));
    // The engine's processes inherit the environment it needs (engine_setup.hpp).
    set_engine_environment();

    char cwd[PATH_MAX] = {};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    // The instance is the one that holds the cache folder, where its capture
    // files are.
    auto cache_dir = app_cache_dir_for(config.identifier);
    if (!cache_dir) return std::unexpected(cache_dir.error());
    auto claim = SingleInstance::claim(config.identifier, hand_over_of_start(options.args, cwd), {},
                                       *cache_dir);
    if (!claim) return std::unexpected(claim.error());
    if (std::holds_alternative<HandedOver>(*claim)) return BuildOutcome{HandedOver{}};
    auto instance = std::get<std::unique_ptr<SingleInstance>>(std::move(*claim));

    // The windows' class (WM_CLASS, both of its names) is the identifier, whatever name the
    // program was started by: the desktop entry names that class, so that the desktop groups
    // the windows under the entry. GTK's start derives the class from the program name, so
    // the class is set once it has started, before any window.
    g_set_prgname(config.identifier.c_str());
    if (!init_gtk_without_gl()) return fail(cannot_open);
    gdk_set_program_class(config.identifier.c_str());
    auto session = chosen->open(config.product_name);
    if (!session) return std::unexpected(session.error());
    return BuildOutcome{std::make_unique<GtkShell>(std::move(config), options, std::move(instance),
                                                   std::move(*session))};
  };
}

}  // namespace kivo::platform::gtk
