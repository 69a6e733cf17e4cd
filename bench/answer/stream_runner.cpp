// Streams one answer into the built page's action panel, in the engine set up
// as the program sets it up, and prints what the page and the web process
// made of it as one line of JSON (stream_bench.py reads it).
//
// The window is the action panel's: 360 px wide, undecorated, growing with
// the page's resize requests between 180 and 720 px. It loads the built page
// from a folder through the program's page scheme, with the program's own
// injected bridge object, and answers the page's calls itself: the capture (a
// plain picture), an empty knowledge list, and the question, whose answer it
// sends through the call's channel exactly as the program delivers channel
// messages, in deltas of at most --delta-bytes bytes (never splitting a
// character), --rate per second, each handed over at once as the program
// does (or, to try fewer hand-overs, --pace-ms: a stream's messages that come
// less than that after its last hand-over wait for that moment and go
// together in one script call). The question is typed with XTest keys once
// the panel has focused its input. While the answer streams, a second X
// connection alternates a wheel step and a mouse press over the transcript
// every --input-every-ms.
//
//   kivo-bench-answer-stream --page web/dist --answer FILE --probe stream_probe.js
//                            [--delta-bytes 20] [--rate 50] [--input-every-ms 500]
//                            [--wait-s 120] [--pace-ms 40]
//
// Output: {"bytes", "deltas", "probe": {frames, lags, inputs, shown} (see
// stream_probe.js), "sent": [[kind, wall clock ms]...], "cpu_ms": the web
// process's CPU time from the first delta until the whole answer was painted,
// "shown_ms": that span in wall-clock time, "complete_wall": when it ended,
// "panel_cpu_ms": the web process's CPU time from its start until then (the
// page's start, anything it does before the question, the answer)}.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/bridge_protocol.hpp"
#include "platform/gtk/engine_setup.hpp"
#include "platform/gtk/gtk_start.hpp"
#include "platform/x11/x11.hpp"

namespace {

namespace gtkp = kivo::platform::gtk;
using nlohmann::ordered_json;

constexpr int kPanelWidth = 360;
constexpr int kPanelHeight = 220;
constexpr int kPanelMinHeight = 180;
constexpr int kPanelMaxHeight = 720;
constexpr int kWindowX = 40;
constexpr int kWindowY = 40;

struct Options {
  std::filesystem::path page;
  std::filesystem::path answer;
  std::filesystem::path probe;
  std::size_t delta_bytes = 20;
  double rate = 50;
  int input_every_ms = 500;
  // How long the answer may take to show after its last delta was sent.
  int wait_s = 120;
  // Between two hand-overs of streamed messages (0: each at once).
  double pace_ms = 0;
};

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Pieces of at most `limit` bytes that never split a UTF-8 sequence.
std::vector<std::string> cut_deltas(const std::string& text, std::size_t limit) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(text.size(), at + limit);
    while (end < text.size() && end > at + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// Han characters (U+3400 to U+9FFF), as the probe counts them on the page.
int han_count(const std::string& text) {
  int n = 0;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xF0) != 0xE0) continue;
    const unsigned code = ((c & 0x0Fu) << 12) |
                          ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    if (code >= 0x3400 && code <= 0x9FFF) ++n;
    i += 2;
  }
  return n;
}

// The web process's CPU time (user + system) in milliseconds: the engine's
// web process among this process's descendants.
std::optional<double> web_process_cpu_ms() {
  std::vector<std::pair<int, int>> parent_of;  // pid, ppid
  std::vector<std::pair<int, std::string>> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto stat = read_file(entry.path() / "stat");
    if (!stat) continue;
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parent_of.emplace_back(std::stoi(name), ppid);
    names.emplace_back(std::stoi(name), stat->substr(open + 1, close - open - 1));
  }
  std::vector<int> family{getpid()};
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == family[i]) family.push_back(pid);
    }
  }
  for (const auto& [pid, comm] : names) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    if (std::find(family.begin(), family.end(), pid) == family.end()) continue;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    std::istringstream rest(stat->substr(stat->rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

// Wheel steps and mouse presses over the transcript, on a connection of its own.
class InputDriver {
 public:
  explicit InputDriver(int every_ms) : every_ms_(every_ms) {}
  ~InputDriver() { stop(); }

  void set_target(int x, int y) {
    x_ = x;
    y_ = y;
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  ordered_json sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void run() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    auto next = std::chrono::steady_clock::now();
    bool wheel = true;
    while (!stopping_) {
      next += std::chrono::milliseconds(every_ms_);
      while (!stopping_ && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (stopping_ || x_ < 0) continue;
      XTestFakeMotionEvent(display, -1, x_, y_, CurrentTime);
      // A step down the transcript, or a press and release of the left button.
      const unsigned button = wheel ? 5 : 1;
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
      XFlush(display);
      const double at = wall_ms();
      {
        std::lock_guard lock(mutex_);
        sent_.push_back({wheel ? "wheel" : "click", at});
      }
      wheel = !wheel;
    }
    XCloseDisplay(display);
  }

  int every_ms_;
  std::atomic<int> x_{-1};
  std::atomic<int> y_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  ordered_json sent_ = ordered_json::array();
};

struct Bench {
  Options options;
  std::string page_dir;
  std::string capture_png;
  std::string probe_script;
  std::vector<std::string> deltas;
  std::size_t answer_bytes = 0;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<InputDriver> input;

  bool typed = false;
  int type_attempts = 0;
  std::optional<std::uint64_t> ask_call;
  std::uint64_t channel = 0;
  std::uint64_t next_index = 0;
  std::string request_id;
  std::size_t next_delta = 0;
  // Streamed messages waiting for their hand-over (--pace-ms), and when the
  // last one was.
  ordered_json held_texts = ordered_json::array();
  ordered_json held_marks = ordered_json::array();  // [index, Han characters, sent] of each
  std::optional<double> last_hand_over;
  guint stream_due = 0;
  double stream_start = 0;  // steady clock, ms
  double first_delta_wall = 0;
  double cpu_at_start = 0;
  int listener_ids = 0;
  int exit_code = 1;
};

Bench* bench = nullptr;

double steady_ms() { return static_cast<double>(g_get_monotonic_time()) / 1000.0; }

// The program's delivery of each message in texts (a JSON array of message
// texts), in one script call, with the probe's hooks around it; marks:
// [index, Han characters, sent] of each.
void deliver(const ordered_json& texts, const ordered_json& marks) {
  static const std::string body =
      "const bench = window.__kivoBench;"
      "if (bench) bench.arrive(JSON.parse(marks));"
      "try { for (const text of JSON.parse(texts)) {" +
      std::string(gtkp::kDeliverFunctionBody) + "} } finally { if (bench) bench.leave(); }";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "texts", g_variant_new_string(texts.dump().c_str()));
  g_variant_builder_add(&builder, "{sv}", "marks", g_variant_new_string(marks.dump().c_str()));
  webkit_web_view_call_async_javascript_function(
      bench->view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Hands over what is held, and text (when given) after it.
void hand_over(std::optional<std::string> text, std::optional<ordered_json> mark) {
  ordered_json texts = std::move(bench->held_texts);
  ordered_json marks = std::move(bench->held_marks);
  bench->held_texts = ordered_json::array();
  bench->held_marks = ordered_json::array();
  if (text) texts.push_back(std::move(*text));
  if (mark) marks.push_back(std::move(*mark));
  if (!texts.empty()) deliver(texts, marks);
}

void reply(std::uint64_t id, bool ok, const ordered_json& value) {
  // Not streamed: never held, and what is held goes first.
  if (!bench->held_texts.empty()) bench->last_hand_over = steady_ms();
  hand_over(gtkp::reply_message(id, ok, value), ordered_json{-2, 0, wall_ms()});
}

gboolean stream_due(gpointer) {
  bench->stream_due = 0;
  bench->last_hand_over = steady_ms();
  hand_over(std::nullopt, std::nullopt);
  return G_SOURCE_REMOVE;
}

void send_streamed(std::string text, int index, int han) {
  ordered_json mark = {index, han, wall_ms()};
  const double now = steady_ms();
  const double pace = bench->options.pace_ms;
  if (bench->held_texts.empty() &&
      (!bench->last_hand_over || now >= *bench->last_hand_over + pace)) {
    bench->last_hand_over = now;
    hand_over(std::move(text), std::move(mark));
    return;
  }
  bench->held_texts.push_back(std::move(text));
  bench->held_marks.push_back(std::move(mark));
  if (bench->stream_due != 0) return;
  const double wait = std::max(0.0, *bench->last_hand_over + pace - now);
  bench->stream_due = g_timeout_add(static_cast<guint>(std::ceil(wait)), stream_due, nullptr);
}

void send_stream_message(const ordered_json& message, int index, int han) {
  send_streamed(gtkp::channel_message(bench->channel, bench->next_index++, message), index, han);
}

gboolean stream_tick(gpointer) {
  const double period = 1000.0 / bench->options.rate;
  const double now = steady_ms();
  while (bench->next_delta < bench->deltas.size() &&
         bench->stream_start + period * static_cast<double>(bench->next_delta) <= now) {
    const std::string& text = bench->deltas[bench->next_delta];
    if (bench->next_delta == 0) {
      bench->first_delta_wall = wall_ms();
      bench->cpu_at_start = web_process_cpu_ms().value_or(0);
    }
    send_stream_message({{"type", "delta"}, {"requestId", bench->request_id}, {"text", text}},
                        static_cast<int>(bench->next_delta), han_count(text));
    ++bench->next_delta;
  }
  if (bench->next_delta < bench->deltas.size()) {
    const double due = bench->stream_start + period * static_cast<double>(bench->next_delta);
    g_timeout_add(static_cast<guint>(std::max(0.0, due - steady_ms())), stream_tick, nullptr);
    return G_SOURCE_REMOVE;
  }
  send_stream_message({{"type", "done"}, {"requestId", bench->request_id}}, -1, 0);
  send_streamed(gtkp::channel_end_message(bench->channel, bench->next_index), -2, 0);
  if (bench->ask_call) reply(*bench->ask_call, true, nullptr);
  return G_SOURCE_REMOVE;
}

void type_question();

gboolean retry_typing(gpointer) {
  if (!bench->ask_call) type_question();
  return G_SOURCE_REMOVE;
}

// "q" and Enter in the focused question input, as a person types them.
void type_question() {
  if (++bench->type_attempts > 5) {
    std::fprintf(stderr, "the page never sent the question\n");
    gtk_main_quit();
    return;
  }
  GdkWindow* gdk_window = gtk_widget_get_window(bench->window);
  gdk_window_focus(gdk_window, GDK_CURRENT_TIME);
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  XSetInputFocus(display, GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
  for (const KeySym key : {XK_q, XK_Return}) {
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XFlush(display);
  g_timeout_add(2000, retry_typing, nullptr);
}

void handle_page_call(const std::string& text) {
  auto call = gtkp::parse_page_call(text);
  if (!call) {
    if (call.error().id) reply(*call.error().id, false, call.error().text);
    return;
  }
  const std::string& cmd = call->command;
  if (cmd == "get_action_panel_payload") {
    reply(call->id, true,
          {{"imagePath", "/bench/capture.png"},
           {"imageWidth", 640},
           {"imageHeight", 200},
           {"mode", "ask"}});
  } else if (cmd == "list_knowledge_bases") {
    reply(call->id, true, ordered_json::array());
  } else if (cmd == "resize_action_panel") {
    const double height = call->args.value("height", static_cast<double>(kPanelHeight));
    const int clamped =
        std::clamp(static_cast<int>(height + 0.5), kPanelMinHeight, kPanelMaxHeight);
    gtk_window_resize(GTK_WINDOW(bench->window), kPanelWidth, clamped);
    reply(call->id, true, nullptr);
  } else if (cmd == "ask_ai") {
    if (bench->ask_call) {
      reply(call->id, false, "one question at a time");
      return;
    }
    const auto& request = call->args["request"];
    const auto channel = gtkp::channel_id_of(call->args["onEvent"]);
    if (!request.is_object() || !channel) {
      reply(call->id, false, "no request or channel");
      return;
    }
    bench->ask_call = call->id;
    bench->channel = *channel;
    bench->request_id = request.value("requestId", "");
    bench->stream_start = steady_ms() + 100;
    bench->input->start();
    g_timeout_add(100, stream_tick, nullptr);
  } else if (cmd == "shell:event.listen") {
    reply(call->id, true, ++bench->listener_ids);
  } else {
    reply(call->id, true, nullptr);
  }
}

void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  handle_page_call(text);
  g_free(text);
}

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  const auto message = nlohmann::json::parse(raw, nullptr, false);
  g_free(raw);
  if (!message.is_object()) return;
  const std::string type = message.value("type", "");
  if (type == "ready" && !bench->typed) {
    bench->typed = true;
    type_question();
  } else if (type == "rect") {
    const auto& rect = message["rect"];
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(bench->window), &x, &y);
    bench->input->set_target(x + rect[0].get<int>() + rect[2].get<int>() / 2,
                             y + rect[1].get<int>() + rect[3].get<int>() / 2);
  } else if (type == "complete") {
    const double shown_ms = wall_ms() - bench->first_delta_wall;
    const double panel_cpu = web_process_cpu_ms().value_or(0);
    const double cpu = panel_cpu - bench->cpu_at_start;
    bench->input->stop();
    ordered_json out;
    out["bytes"] = bench->answer_bytes;
    out["deltas"] = bench->deltas.size();
    out["probe"] = message;
    out["sent"] = bench->input->sent();
    out["cpu_ms"] = cpu;
    out["shown_ms"] = shown_ms;
    out["panel_cpu_ms"] = panel_cpu;
    out["complete_wall"] = wall_ms();
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    bench->exit_code = 0;
    gtk_main_quit();
  }
}

const char* mime_of(const std::filesystem::path& path) {
  const std::string ext = path.extension();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

void finish(WebKitURISchemeRequest* request, const std::string& body, const char* mime) {
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The page's files from the folder; unknown paths get the document, as the
// program's own resolver does.
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const auto path =
      gtkp::address_path(webkit_uri_scheme_request_get_uri(request), gtkp::kPageOrigin);
  std::filesystem::path file = bench->page_dir;
  file /= (path && *path != "/" ? path->substr(1) : std::string("index.html"));
  const auto canonical = std::filesystem::weakly_canonical(file);
  if (!std::filesystem::is_regular_file(canonical) ||
      !canonical.string().starts_with(bench->page_dir)) {
    file = std::filesystem::path(bench->page_dir) / "index.html";
  }
  auto body = read_file(file);
  finish(request, body.value_or(""), mime_of(file));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  finish(request, bench->capture_png, "image/png");
}

std::string plain_capture() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 640, 200);
  gdk_pixbuf_fill(pixbuf, 0x6a8caf00);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

// The engine as GtkShell sets it up.
WebKitWebView* make_view() {
  WebKitWebContext* context = gtkp::new_engine_context();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const std::string_view scheme : {gtkp::kPageScheme, gtkp::kAssetScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(context, std::string(gtkp::kPageScheme).c_str(),
                                         on_page_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(gtkp::kAssetScheme).c_str(),
                                         on_asset_request, nullptr, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& source :
       {gtkp::injected_script("action", gtkp::kAssetBase), bench->probe_script}) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content,
                   ("script-message-received::" + std::string(gtkp::kMessageHandlerName)).c_str(),
                   G_CALLBACK(on_page_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(
      content, std::string(gtkp::kMessageHandlerName).c_str());
  g_signal_connect(content, "script-message-received::kivoBench", G_CALLBACK(on_probe_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "kivoBench");

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
}

int usage() {
  std::fprintf(stderr,
               "usage: kivo-bench-answer-stream --page DIR --answer FILE --probe FILE "
               "[--delta-bytes N] [--rate N] [--input-every-ms N] [--wait-s N] [--pace-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--page") {
      options.page = value;
    } else if (arg == "--answer") {
      options.answer = value;
    } else if (arg == "--probe") {
      options.probe = value;
    } else if (arg == "--delta-bytes") {
      options.delta_bytes = static_cast<std::size_t>(std::max(1, std::atoi(value.c_str())));
    } else if (arg == "--rate") {
      options.rate = std::max(0.1, std::atof(value.c_str()));
    } else if (arg == "--input-every-ms") {
      options.input_every_ms = std::max(10, std::atoi(value.c_str()));
    } else if (arg == "--wait-s") {
      options.wait_s = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--pace-ms") {
      options.pace_ms = std::max(0.0, std::atof(value.c_str()));
    } else {
      return usage();
    }
  }
  if (options.page.empty() || options.answer.empty() || options.probe.empty()) return usage();

  Bench state;
  bench = &state;
  state.options = options;
  state.page_dir = std::filesystem::weakly_canonical(options.page).string();
  const auto answer = read_file(options.answer);
  const auto probe = read_file(options.probe);
  if (!answer || !probe || !std::filesystem::is_regular_file(options.page / "index.html")) {
    std::fprintf(stderr, "cannot read the answer, the probe or %s/index.html\n",
                 options.page.c_str());
    return 1;
  }
  state.answer_bytes = answer->size();
  state.deltas = cut_deltas(*answer, options.delta_bytes);
  state.probe_script = *probe;
  state.input = std::make_unique<InputDriver>(options.input_every_ms);

  // As the program starts: the engine's environment (no JIT in the web
  // process), and no GL driver in its own process.
  gtkp::set_engine_environment();
  if (!gtkp::init_gtk_without_gl()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  state.capture_png = plain_capture();
  state.view = make_view();
  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state.window), "Kivo Rulo");
  gtk_window_set_decorated(GTK_WINDOW(state.window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(state.window), kPanelWidth, kPanelHeight);
  GdkGeometry hints{};
  hints.min_width = kPanelWidth;
  hints.max_width = kPanelWidth;
  hints.min_height = kPanelMinHeight;
  hints.max_height = kPanelMaxHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(state.window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  gtk_window_move(GTK_WINDOW(state.window), kWindowX, kWindowY);
  g_signal_connect(state.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(state.window);
  gtk_widget_grab_focus(GTK_WIDGET(state.view));
  webkit_web_view_load_uri(state.view, gtkp::page_address("index.html?mode=ask").c_str());

  // However slow the page, the run ends: the stream's length and --wait-s more.
  const double stream_s = static_cast<double>(state.deltas.size()) / options.rate;
  g_timeout_add_seconds(
      static_cast<guint>(stream_s + options.wait_s),
      +[](gpointer) -> gboolean {
        std::fprintf(stderr, "the answer was not all on the screen in time\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  state.input->stop();
  return state.exit_code;
}
