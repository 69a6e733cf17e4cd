/*
 * Turns a HarnessConfig into a running shell through the GTK backend's own factory, then lets a
 * test drive it from its own thread. Page loads, script results and messages make progress while
 * the default GLib main context is being run, so every wait goes through pump_until. run_js starts
 * a script in the page and pumps until its callback has filled in the result, and js_json parses
 * that text. A test therefore builds the shell, creates a window from test_spec, waits for the
 * page and then runs scripts in it.
 */
#include "shell_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/x11/x11_session.hpp"

namespace kivo::testing_support {

// Each call gets the next id and parks its resolver under it; the reply with that id removes the
// resolver and completes the promise. Every message is added to received first, so replies and
// events can both be inspected later.
const char* const kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title><script>
window.kivoTest = (() => {
  const host = window.__KIVO_NATIVE__;
  const received = [];
  const pending = new Map();
  let nextId = 1;
  if (host) {
    host.onmessage = (m) => {
      received.push(m);
      if (m.kind === 'reply' && pending.has(m.id)) {
        const resolve = pending.get(m.id);
        pending.delete(m.id);
        resolve(m);
      }
    };
  }
  return {
    received,
    call(cmd, args) {
      const id = nextId++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        host.post(JSON.stringify({id, cmd, args: args || {}}));
      });
    },
    postRaw(text) { host.post(text); },
  };
})();
</script></head>
<body style="margin:0;background:rgb(255,0,0)"></body></html>
)HTML";

namespace {

std::string content_type_of(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

// Together with the process id this keeps identifiers apart between shells and between test
// processes: process 4711 gets com.kivo.test4711-0, then com.kivo.test4711-1. A shared identifier
// could end in a handover to the running instance instead of a new shell.
std::atomic<int> g_counter{0};

}  // namespace

// The list is captured by reference and must outlive the shell that holds the handler.
platform::CommandHandler noting_handler(std::vector<std::string>& calls) {
  return [&calls](platform::Invocation invocation) {
    calls.push_back(invocation.window->label() + " " + invocation.command);
    invocation.responder->resolve(nullptr);
    return true;
  };
}

std::unique_ptr<platform::Shell> make_shell(HarnessConfig config) {
  platform::ShellConfig shell_config;
  shell_config.identifier = config.identifier.empty() ? "com.kivo.test" + std::to_string(getpid()) +
                                                            "-" + std::to_string(g_counter++)
                                                      : config.identifier;
  shell_config.product_name = config.product_name;
  shell_config.version = config.version;
  // The handler is copied as a std::function; the shared pointer lets all copies use one map and
  // keeps it alive as long as any of them.
  auto pages = std::make_shared<std::map<std::string, std::string>>(std::move(config.pages));
  if (!pages->contains("/index.html")) (*pages)["/index.html"] = kTestPage;
  shell_config.serve_page = [pages](std::string_view path) {
    std::string key(path);
    // The root is an alias for the index page; other paths must match a key exactly or get a 404.
    if (key == "/") key = "/index.html";
    const auto found = pages->find(key);
    if (found == pages->end()) return platform::PageResponse{404, {}, {}};
    return platform::PageResponse{
        200, content_type_of(key), {found->second.begin(), found->second.end()}};
  };
  if (config.serve_page) shell_config.serve_page = config.serve_page;
  shell_config.serve_asset = config.serve_asset;
  shell_config.check_page_call = config.check;
  shell_config.command_handler = config.handler;
  shell_config.on_run_event = config.on_run_event;
  shell_config.setup = config.setup;
  shell_config.on_second_instance = config.on_second_instance;
  if (config.sessions.empty()) config.sessions.push_back(platform::x11::x11_session_backend());
  auto built = platform::gtk::shell_factory({.args = config.args,
                                             .make_credentials = {},
                                             .sessions = config.sessions})(std::move(shell_config));
  // Googletest's ASSERT macros work only in functions returning void, so failures are recorded
  // with EXPECT and null is returned. Callers have to check the pointer before using it.
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  if (!built) return nullptr;
  auto* shell = std::get_if<std::unique_ptr<platform::Shell>>(&*built);
  EXPECT_NE(shell, nullptr) << "handed over instead of starting";
  if (!shell) return nullptr;
  return std::move(*shell);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A look that began after the time was up decides: a slow look never eats the wait.
    const auto began = std::chrono::steady_clock::now();
    if (done()) return true;
    if (began > deadline) return false;
    // The iteration does not block, so done() is looked at again even when no event arrives. The
    // short sleep applies only when nothing was dispatched: pending work runs at full speed and an
    // idle wait does not spin.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
}

void pump_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // The condition ends the wait by itself; the extra second only keeps the timeout from coming
  // first.
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, duration + 1s);
}

// Null when the window is not a WebWindow. The view stays owned by the window.
WebKitWebView* view_of(const platform::WindowPtr& window) {
  auto* web = dynamic_cast<platform::gtk::WebWindow*>(window.get());
  return web ? web->web_view() : nullptr;
}

bool wait_for_page(const platform::WindowPtr& window) {
  WebKitWebView* view = view_of(window);
  if (!view) return false;
  return pump_until([view] {
    // A view that has not begun to load is not loading either, so an address is required too.
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
  });
}

platform::Result<std::string> run_js(const platform::WindowPtr& window, const std::string& body) {
  WebKitWebView* view = view_of(window);
  if (!view) return platform::fail("no web view");
  struct State {
    bool done = false;
    platform::Result<std::string> result = platform::fail("not run");
  } state;
  // The body runs as an async function in the page's main script world, so it can use await and
  // return and sees window.kivoTest. The length -1 means the text ends at its null character.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          s->result = platform::fail(error->message);
          g_error_free(error);
        } else if (jsc_value_is_string(value)) {
          // A string is passed on without JSON quoting, so text made by JSON.stringify in the page
          // can be parsed directly.
          gchar* text = jsc_value_to_string(value);
          s->result = std::string(text);
          g_free(text);
        } else {
          gchar* text = jsc_value_to_json(value, 0);
          // A value with no JSON form, such as undefined, gives a null text.
          s->result = std::string(text ? text : "undefined");
          g_free(text);
        }
        if (value) g_object_unref(value);
        s->done = true;
      },
      &state);
  if (!pump_until([&] { return state.done; })) return platform::fail("script timed out");
  return state.result;
}

nlohmann::json js_json(const platform::WindowPtr& window, const std::string& body) {
  auto result = run_js(window, body);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  // Parsing does not throw: invalid text gives a discarded value and a failed script gives null,
  // so a caller can test the type, as drag_by does.
  return result ? nlohmann::json::parse(*result, nullptr, false) : nlohmann::json();
}

platform::WindowSpec test_spec(std::string label, bool visible) {
  platform::WindowSpec spec;
  spec.label = std::move(label);
  // Reads spec.label because the parameter has just been moved from.
  spec.title = "test " + spec.label;
  spec.url = "index.html";
  spec.inner_size = {320, 200};
  spec.position = platform::LogicalPosition{10, 10};
  spec.visible = visible;
  spec.decorations = false;
  spec.resizable = false;
  return spec;
}

}  // namespace kivo::testing_support
