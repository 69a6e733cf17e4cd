#pragma once
// Inside the desktop backend: the shell and its web-view windows. Only the
// backend's own files and its tests include this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/gtk/clipboard.hpp"
#include "platform/gtk/desktop_monitors.hpp"
#include "platform/gtk/display_session.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/hold_watch.hpp"
#include "platform/gtk/main_queue_source.hpp"
#include "platform/gtk/shell_operations.hpp"
#include "platform/gtk/single_instance.hpp"
#include "platform/gtk/sni_tray.hpp"
#include "platform/shell.hpp"

namespace kivo::platform::gtk {

class GtkShell;

// The program's folder in the user's cache directory ($XDG_CACHE_HOME, else
// ~/.cache): <base>/<identifier>.
Result<std::filesystem::path> app_cache_dir_for(const std::string& identifier);

// One GTK window holding one web view.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkShell& shell, WindowSpec spec);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }

  Status show() override;
  Status hide() override;
  Status destroy() override;
  Status set_focus() override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Status set_inner_size(LogicalSize size) override;
  Status set_inner_size(PhysicalSize size) override;
  Status set_outer_position(PhysicalPosition position) override;

  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> inner_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<bool> is_visible() override;

  // Main thread: builds the GTK window and its web view and starts the page load.
  Status build(WebKitWebView* related_view);
  // Main thread: tears the window down (the deferred half of destroy()).
  void tear_down();
  // Main thread: asks for the page again when the engine never started the
  // load asked for last, though it was asked for before a sibling's load
  // began (a step of GtkShell::next_load_step; see page_load_finished).
  void load_again_if_unstarted(std::uint64_t sibling_started_at);

  bool destroyed() const { return destroyed_.load(); }
  WebKitWebView* web_view() const { return view_; }
  // Main thread: the view's page has a live web process (none between a
  // crash and the reload that starts a new one).
  bool page_process_alive() const { return view_ && !process_gone_; }
  // Main thread: and that process has loaded the view's page to its end, so
  // it is past its own start.
  bool page_loaded() const { return page_process_alive() && page_loaded_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  std::uint64_t page_generation() const { return generation_.load(); }
  // Main thread: the window that replaces the curtain is shown but still
  // concealed (DisplaySession::conceal_window): the curtain shows through it.
  bool concealed() const { return concealed_; }
  // Main thread: the concealed window takes the screen once its page's first
  // frame is in and the session lets it (at once when both hold already).
  void reveal_when_ready();

  // Hands a message (JSON text) to the page of the given load. Any thread;
  // dropped when the window or that page has gone.
  void deliver(std::string text, std::uint64_t generation);
  // Main thread: delivers an event when this page listens for it.
  void deliver_event(const std::string& event, const std::string& text);

  // Main thread, for the shell's page operations.
  const WindowSpec& spec() const { return spec_; }
  PageState& page() { return page_; }
  PhysicalPosition inner_position() const;  // of the client area
  PhysicalSize outer_size() const;          // with the frame, where there is one
  // Whether the session put the view into a host window larger than the
  // view (the window's size and frame are then not the view's).
  bool hosted() const;
  // Hands a press that is still held to the window manager as a move.
  void begin_drag();
  void toggle_maximize();

 private:
  template <typename Op>
  Status run_op(Op op);
  template <typename T, typename Query>
  Result<T> run_query(Query query);

  void apply_inner_size(double width, double height);
  void apply_geometry_hints();
  void place_centered();
  PhysicalPosition current_position_physical() const;
  double size_scale() const;  // physical pixels per GDK pixel for the window's size
  std::optional<GdkRectangle> frame_extents() const;  // once mapped
  void present();

  // Signals.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean on_curtain_handover(gpointer self);
  static gboolean on_draw_backdrop(GtkWidget* widget, cairo_t* cr, gpointer self);
  void take_backdrop();
  static gboolean on_curtain_timeout(gpointer self);
  static gboolean on_concealed_drawn(gpointer self);
  static void on_page_frame(GObject* source, GAsyncResult* result, gpointer weak_self);
  void wait_for_page_frame();
  static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self);

  void load_page();  // asks the engine for the window's page
  void handle_page_message(const std::string& text);
  void answer(std::uint64_t id, bool ok, const nlohmann::ordered_json& value);

  GtkShell& shell_;
  WindowSpec spec_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  std::atomic<bool> destroyed_{false};
  std::atomic<std::uint64_t> generation_{0};
  bool torn_down_ = false;

  // Main thread only.
  double inner_width_ = 0;  // logical, as last applied
  double inner_height_ = 0;
  std::optional<PhysicalPosition> requested_position_;  // until the server confirms it
  bool decorations_ = true;
  int traced_draws_ = 3;  // timing traces of the first paints after a map
  PageState page_;
  bool process_gone_ = false;        // the web process ended; a reload is on its way
  bool page_loaded_ = false;         // the current document has finished loading
  bool load_started_ = false;        // the engine began the load asked for last
  bool asked_again_ = false;         // that load is a lost one asked for once more
  std::uint64_t load_asked_at_ = 0;  // steps of GtkShell::next_load_step
  std::uint64_t load_started_at_ = 0;
  // A window that replaces the screen curtain: mapped, its first paint not seen yet.
  bool curtain_pending_ = false;
  guint curtain_idle_ = 0;  // lowers the curtain after the first paint
  // The curtain's picture without its tint, copied for this window: painted
  // under the web view's transparent page, which draws the dim and the
  // selection over it; the page's first frame needs no picture of its own.
  Tint backdrop_tint_{};  // the curtain's, which the page's dim matches
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> backdrop_{
      nullptr, &cairo_surface_destroy};
  guint curtain_timeout_ = 0;  // lowers it when the window is still not shown
  // Shown concealed: the engine does not paint the view (its first paint
  // would hold the main loop until the web process has painted a whole
  // screen) until the page's first frame is in and the window is revealed.
  bool concealed_ = false;
  bool page_frame_in_ = false;
  guint conceal_idle_ = 0;  // tells the session the concealed window has painted
  static constexpr guint kCurtainTimeoutMs = 10000;
  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
    bool held = false;
  } press_;
};

class GtkShell final : public Shell {
 public:
  GtkShell(ShellConfig config, ShellOptions options, std::unique_ptr<SingleInstance> instance,
           std::unique_ptr<DisplaySession> session);
  ~GtkShell() override;

  MainQueue& main_queue() override { return queue_; }
  RunOutcome run() override;
  WindowPtr get_window(std::string_view label) override;
  Result<WindowPtr> create_window(WindowSpec spec) override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<CursorPosition> cursor_position() override;
  Status emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  // Main thread: sends an event to the page of one window only.
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::ordered_json& payload);
  Result<std::filesystem::path> app_cache_dir() override;
  void request_exit(int exit_code) override;
  ScreenCapture& screen_capture() override { return session_->screen_capture(); }
  Clipboard& clipboard() override { return clipboard_; }
  CredentialStore& credentials() override { return *credentials_; }
  GlobalShortcuts& shortcuts() override { return session_->shortcuts(); }
  Tray& tray() override { return tray_; }
  // The program's hold: the session's grabs under the watch.
  InputHold& input_hold() override { return hold_watch_; }
  DisplaySession& session() { return *session_; }
  HoldWatch& hold_watch() { return hold_watch_; }

  // Used by the windows.
  const ShellConfig& config() const { return config_; }
  WebKitWebContext* web_context() const { return context_.get(); }
  WebKitSettings* web_settings() const { return settings_.get(); }
  int scale() const { return session_->scale(); }
  std::vector<DesktopMonitor> monitors() const { return session_->monitors(); }
  static Monitor to_monitor(const DesktopMonitor& m);
  guint32 user_time() const { return session_->user_time(); }
  void window_gone(const std::string& label, const WebWindow* window);
  // A view whose page has a live web process, for a new view to share it;
  // null when there is none (the new view starts a process of its own).
  WebKitWebView* related_view() const;
  // The view the hold's watch asks: the one of the window that replaces the
  // curtain, else any, among those whose page has loaded; none while the
  // pages' process is still starting (its own start is no silence).
  WebKitWebView* watched_view() const;
  // Main thread: the web process of this window's page has ended.
  void page_process_gone(WebWindow& window);
  // Main thread: a window's page has finished loading. A sibling whose load
  // was asked for before that one began, and which the engine has not even
  // begun by now, has lost it. On a loaded machine
  // the engine was seen to begin the first window's load over in a new web
  // process, its first process gone without a word, while the load of a view
  // related to it, asked for meanwhile, never began: the toolbar, loaded once
  // at the start, then showed a blank window for good. Such a load is asked
  // for once more. `started_at` is the step at which the finished load began.
  void page_load_finished(std::uint64_t started_at);
  // Main thread: orders the windows' load requests and load starts.
  std::uint64_t next_load_step() { return ++load_steps_; }
  std::vector<std::string> window_labels() const;

 private:
  // Every GDK event passes here first: the session's go to it, the rest to GTK.
  static void on_gdk_event(GdkEvent* event, gpointer self);
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  void handle_exit_request(std::optional<int> code);
  // Lets go of drawing memory a closed window left behind.
  static void release_drawing_memory();
  // Once the exit goes ahead: the shortcut, the tray icon and the
  // single-instance socket, each once.
  void give_up_desktop();
  void finish_run();

  ShellConfig config_;
  ShellOptions options_;
  MainQueue queue_;
  std::unique_ptr<MainQueueSource> source_;
  std::unique_ptr<SingleInstance> instance_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitSettings> settings_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
  // Windows whose label is free but whose GTK side still waits to be torn down.
  std::vector<std::shared_ptr<WebWindow>> dying_;

  std::unique_ptr<DisplaySession> session_;
  GtkClipboardService clipboard_;
  std::unique_ptr<CredentialStore> credentials_;
  DesktopTray tray_;
  HoldWatch hold_watch_;  // after the session whose hold it wraps: it goes first

  bool running_ = false;
  bool quitting_ = false;
  std::uint64_t load_steps_ = 0;
  RunOutcome outcome_;
  std::vector<guint> signal_sources_;
};

}  // namespace kivo::platform::gtk
