// The shell's own page operations in the real backend, with the program's own
// identity and window grant: what each window may call, what it is refused,
// and what the granted operations answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "config/messages.hpp"
#include "config/page_request.hpp"
#include "config/permissions.hpp"
#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/x11/x11.hpp"
#include "shell_harness.hpp"
#include "xvfb_environment.hpp"

// The 1920 by 1080 given here comes back as the size in the primary_monitor case further down, and
// the point at x 5000 in monitor_from_point has to stay outside it, so these numbers change
// together.
KIVO_XVFB_TEST_ENVIRONMENT(1920, 1080);

namespace kivo::testing_support {
namespace {

using nlohmann::json;
using platform::Invocation;

const config::AppContext& context() {
  // Built on first use and kept until the process ends, so the lambdas below can look into the
  // grant and the assets at any time without capturing anything.
  static const config::AppContext built =
      *config::build_app_context(config::embedded_asset_table());
  return built;
}

// The program's identity and grant, decided as start-up wires them.
HarnessConfig program_config() {
  HarnessConfig config;
  config.identifier = std::string(context().identity.identifier);
  config.product_name = std::string(context().identity.product_name);
  config.version = std::string(context().identity.version);
  // Here no value means the call goes through and a text is the refusal, so a route found becomes
  // nullopt and its error becomes the text. The label comes first in this signature but the
  // command comes first in the grant's question; both are string views, so mind the order when
  // editing.
  config.check = [](std::string_view label, std::string_view command, bool ours) {
    auto route = config::decide_page_call(context().grant, {command, label, ours});
    return route ? std::nullopt : std::optional<std::string>(route.error());
  };
  // kTestPage defines window.kivoTest, which call() needs in order to talk to the shell from
  // inside a window.
  config.pages["/index.html"] = kTestPage;
  return config;
}

// Sends one command from the page and returns the whole reply message, with its kind, id, ok and
// value or error. Dumping the command as JSON makes it a quoted script literal, so
// "shell:app.name" without arguments runs as kivoTest.call("shell:app.name", {}). The default
// argument is a null json, which is turned into an empty object first. The script waits for the
// reply, so a command that is not answered shows up as a script timeout in run_js.
json call(const platform::WindowPtr& window, const std::string& command, const json& args = {}) {
  return js_json(window, "return JSON.stringify(await kivoTest.call(" + json(command).dump() +
                             ", " + (args.is_null() ? json::object() : args).dump() + "));");
}

// The count of labels goes into the 4u * 5u check at the end of the next test: four windows, each
// sending five own commands.
constexpr std::array<std::string_view, 4> kLabels{"overlay", "toolbar", "action", "settings"};

TEST(ShellGrant, EveryWindowAsksTheShellAndIsRefusedWhatTheGrantLeavesOut) {
  // The handler keeps a reference to this list, so it is declared before the shell and is
  // destroyed after it.
  std::vector<std::string> handled;
  HarnessConfig config = program_config();
  config.handler = noting_handler(handled);
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  for (const std::string_view label : kLabels) {
    // The window is created hidden, so the check after the loop can tell whether anything made it
    // visible. The shell still knows it once this local handle is gone, which is why get_window
    // finds it there.
    auto window = shell->create_window(test_spec(std::string(label), false));
    ASSERT_TRUE(window.has_value()) << window.error();
    ASSERT_TRUE(wait_for_page(*window));
    EXPECT_EQ(call(*window, "shell:app.name")["value"], "Kivo Rulo") << label;
    EXPECT_EQ(call(*window, "shell:app.identifier")["value"], "com.kivo.rulo") << label;
    EXPECT_EQ(call(*window, "shell:app.version")["value"], "0.1.0") << label;
    for (const char* refused : {"shell:window.show", "shell:window.set_size", "shell:window.hide",
                                "shell:webview.create", "shell:global_shortcut.register"}) {
      // One set of arguments serves the five operations, because the expected answer is the
      // grant's refusal, whose text depends only on the operation and the window label.
      const json answer = call(*window, refused, {{"width", 10}, {"height", 10}});
      EXPECT_EQ(answer["error"], "shell operation " + std::string(refused) +
                                     " is not allowed in window " + std::string(label));
    }
    // The program's own commands are open to every window.
    for (const char* own : {"resize_action_panel", "resize_settings_window", "show_current_window",
                            "close_capture_flow", "get_auth_state"}) {
      EXPECT_EQ(call(*window, own, {{"height", 300}})["ok"], true) << label << " " << own;
    }
  }
  // Only the own commands reached the program; no refused operation ran.
  EXPECT_EQ(handled.size(), 4u * 5u);
  // Entries have the form "label command" and no label contains "shell:", so finding that text
  // would mean a shell operation had reached the program's handler.
  for (const std::string& entry : handled) EXPECT_EQ(entry.find("shell:"), std::string::npos);
  // The refused shell:window.show must not have shown the window, and show_current_window was
  // merely noted and answered with null. If the visibility cannot be read, value_or(true) makes
  // the check fail instead of pass.
  EXPECT_FALSE(shell->get_window("settings")->is_visible().value_or(true));
}

TEST(ShellGrant, APageTheProgramDoesNotServeIsRefusedEverything) {
  std::vector<std::string> handled;
  HarnessConfig config = program_config();
  config.handler = noting_handler(handled);
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto window = shell->create_window(test_spec("settings"));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  // A foreign document in the view, around the navigation guard that keeps it
  // out: the window's handlers on the view are held back while it loads.
  WebKitWebView* view = view_of(*window);
  // Matches by user data alone: every handler connected to the view with this window's pointer as
  // its data is blocked, whatever its signal. The return value is the number blocked.
  const guint blocked = g_signal_handlers_block_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                        nullptr, window->get());
  // With zero handlers matched the navigation guard would still be active and the foreign page
  // might never load, so the test stops here instead of waiting for it.
  ASSERT_GT(blocked, 0u);
  // The markup is the same kTestPage, so kivoTest is there to send calls; only the base address,
  // which becomes the view's address, makes the document foreign.
  webkit_web_view_load_html(view, kTestPage, "https://foreign.example/");
  // wait_for_page accepts any loaded address and could be satisfied by the first page, so this
  // wait names the foreign address as well.
  ASSERT_TRUE(pump_until([view] {
    return std::string_view(webkit_web_view_get_uri(view)) == "https://foreign.example/" &&
           !webkit_web_view_is_loading(view);
  }));
  // One of the program's own commands and two shell operations get the same refusal, which shows
  // that the origin of the page decides before the kind of command matters. The handler's list
  // must stay empty for the same reason.
  for (const char* command : {"get_auth_state", "shell:app.name", "shell:window.start_drag"}) {
    EXPECT_EQ(call(*window, command)["error"], std::string(config::kCallerNotApplicationPage))
        << command;
  }
  EXPECT_TRUE(handled.empty());
}

// A small PNG: 2 x 1, red then half-transparent blue.
std::vector<std::uint8_t> two_pixel_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const std::uint8_t rgba[] = {255, 0, 0, 255, 0, 0, 255, 128};
  // A flat copy is enough because there is a single row of 2 x 4 = 8 bytes. With more rows, each
  // would have to start at a multiple of the pixbuf's rowstride, which can be larger than the
  // pixel data.
  std::copy(std::begin(rgba), std::end(rgba), pixels);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

TEST(ShellGrant, TheGrantedOperationsAnswerOnThisDesktop) {
  HarnessConfig config = program_config();
  // The app cache directory ends in the identifier, so a separate one keeps the capture file
  // written below out of the program's own cache.
  config.identifier = "com.kivo.grant-test";
  // Capture files through the same scope rule the program uses.
  config.serve_asset = [](std::string_view path, const std::filesystem::path& cache) {
    // Any path containing "captures" counts as inside and is answered with two.png, whatever file
    // it names. Everything else gets a 403, which the image.from_path check on /etc/passwd sees as
    // lying outside the asset scope.
    const bool inside = std::string(path).find("captures") != std::string::npos;
    if (!inside) return platform::PageResponse{403, {}, {}};
    std::ifstream in(cache / "captures" / "two.png", std::ios::binary);
    // Stream buffer iterators hand over the raw bytes; formatted reading would skip those that
    // look like white space and damage the PNG. The extra parentheses keep the line from being
    // read as a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    return platform::PageResponse{200, "image/png", std::move(bytes)};
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  // The settings window makes nearly all the calls below, while the hidden toolbar serves as the
  // other window: for visibility by label, as the event listener and as the one to close. The two
  // list cases expect exactly these windows in this order.
  auto settings = shell->create_window(test_spec("settings"));
  auto toolbar = shell->create_window(test_spec("toolbar", false));
  ASSERT_TRUE(settings.has_value() && toolbar.has_value());
  ASSERT_TRUE(wait_for_page(*settings) && wait_for_page(*toolbar));
  const auto cache = shell->app_cache_dir();
  ASSERT_TRUE(cache.has_value());
  std::filesystem::create_directories(*cache / "captures");
  const std::vector<std::uint8_t> png = two_pixel_png();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before serve_asset can be asked to read it.
  std::ofstream(*cache / "captures" / "two.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  // In these braces a list made up only of pairs that start with a string becomes a JSON object,
  // and other lists become arrays. Empty braces for args give null, which call() sends as an empty
  // object.
  struct Case {
    std::string operation;
    json args;
    json value;
  };
  // The window values mirror test_spec: 320 by 200, the title "test settings", not resizable and
  // not decorated. In path.join the empty part is skipped and "../c" cancels "b", giving /a/c/d/.
  // In path.resolve the absolute "/z" discards "/x" and "y", and "w/.." cancels itself, leaving
  // /z.
  const std::vector<Case> cases = {
      {"shell:app.bundle_type", {}, nullptr},
      {"shell:app.supports_multiple_windows", {}, true},
      {"shell:path.join", {{"paths", {"/a/b", "../c", "", "d/"}}}, "/a/c/d/"},
      {"shell:path.normalize", {{"path", "a//b/./../../../c"}}, "../c"},
      {"shell:path.dirname", {{"path", "/a/b.tar.gz"}}, "/a"},
      {"shell:path.basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, "b.tar"},
      {"shell:path.extname", {{"path", "/a/b.tar.gz"}}, ".gz"},
      {"shell:path.is_absolute", {{"path", "a/b"}}, false},
      {"shell:path.resolve", {{"paths", {"/x", "y", "/z", "w/.."}}}, "/z"},
      {"shell:path.resolve_directory", {{"directory", "appCache"}}, cache->string()},
      {"shell:webview.list",
       {},
       {{{"label", "settings"}, {"windowLabel", "settings"}},
        {{"label", "toolbar"}, {"windowLabel", "toolbar"}}}},
      {"shell:webview.position", {}, {{"x", 0}, {"y", 0}}},
      {"shell:webview.toggle_devtools", {}, nullptr},
      {"shell:window.list", {}, {"settings", "toolbar"}},
      {"shell:window.scale_factor", {}, 1},
      {"shell:window.inner_size", {}, {{"width", 320}, {"height", 200}}},
      {"shell:window.title", {}, "test settings"},
      {"shell:window.is_visible", {{"label", "toolbar"}}, false},
      {"shell:window.is_resizable", {}, false},
      {"shell:window.is_decorated", {}, false},
      {"shell:window.is_always_on_top", {}, false},
      {"shell:window.is_fullscreen", {}, false},
      {"shell:window.primary_monitor",
       {},
       {{"name", "screen"},
        {"position", {{"x", 0}, {"y", 0}}},
        {"size", {{"width", 1920}, {"height", 1080}}},
        {"scaleFactor", 1.0}}},
      {"shell:window.monitor_from_point", {{"x", 5000}, {"y", 0}}, nullptr},
      {"shell:window.theme", {}, "light"},
      {"shell:resources.release", {{"rid", 999}}, nullptr},
  };
  for (const Case& c : cases) {
    const json answer = call(*settings, c.operation, c.args);
    // No resource has been made at this point, so 999 is unknown and the answer is an error. The
    // value in the table is not looked at for this case.
    if (c.operation == "shell:resources.release") {
      EXPECT_EQ(answer["error"], "no resource 999");
      continue;
    }
    if (c.operation == "shell:window.primary_monitor") {
      // The name is the server's; the geometry is what counts.
      ASSERT_EQ(answer["ok"], true) << answer;
      json value = answer["value"];
      value["name"] = "screen";
      EXPECT_EQ(value, c.value);
      continue;
    }
    // The whole message is compared, so an extra or missing member fails as well. The id is taken
    // from the answer itself because it is just the page's running number.
    EXPECT_EQ(answer,
              (json{{"kind", "reply"}, {"id", answer["id"]}, {"ok", true}, {"value", c.value}}))
        << c.operation;
  }
  EXPECT_FALSE(call(*settings, "shell:app.shell_version")["value"].get<std::string>().empty());

  // Images: made from RGBA, from bytes and from a capture file, read back, released.
  const json from_rgba =
      call(*settings, "shell:image.from_rgba",
           {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}})["value"];
  // Two pixels of four bytes each make the 8 bytes that must come back unchanged. The value
  // returned by the from_ operations is the resource id that later calls pass as rid.
  EXPECT_EQ(call(*settings, "shell:image.rgba", {{"rid", from_rgba}})["value"],
            json({1, 2, 3, 4, 5, 6, 7, 8}));
  // An image of 1x1 needs 1 * 1 * 4 = 4 bytes, so three are refused.
  EXPECT_EQ(call(*settings, "shell:image.from_rgba",
                 {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}})["error"],
            "RGBA data of 3 bytes does not fit an image of 1x1 pixels");
  const json from_bytes = call(*settings, "shell:image.from_bytes", {{"bytes", png}})["value"];
  // PNG is lossless and stores colour not multiplied by alpha, so the half-transparent blue
  // returns as exactly 0, 0, 255, 128.
  EXPECT_EQ(call(*settings, "shell:image.rgba", {{"rid", from_bytes}})["value"],
            json({255, 0, 0, 255, 0, 0, 255, 128}));
  const std::string inside = (*cache / "captures" / "two.png").string();
  const json from_path = call(*settings, "shell:image.from_path", {{"path", inside}})["value"];
  EXPECT_EQ(call(*settings, "shell:image.size", {{"rid", from_path}})["value"],
            (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(call(*settings, "shell:image.from_path", {{"path", "/etc/passwd"}})["error"],
            "the file /etc/passwd lies outside the asset scope");
  EXPECT_EQ(call(*settings, "shell:resources.release", {{"rid", from_path}})["ok"], true);
  // A released id must be dead: using it again gives the same kind of error as an id that was
  // never handed out.
  EXPECT_EQ(call(*settings, "shell:image.size", {{"rid", from_path}})["error"],
            "no resource " + from_path.dump());

  // Events between pages: to every listener, or to one window only.
  const json listener = call(*toolbar, "shell:event.listen", {{"event", "ping"}})["value"];
  ASSERT_TRUE(listener.is_number_unsigned());
  // This one is addressed to the sender's own window, so the toolbar must not receive payload 1
  // although it listens for the same event.
  EXPECT_EQ(call(*settings, "shell:event.emit_to",
                 {{"target", "settings"}, {"event", "ping"}, {"payload", 1}})["ok"],
            true);
  EXPECT_EQ(call(*settings, "shell:event.emit", {{"event", "ping"}, {"payload", 2}})["ok"], true);
  EXPECT_EQ(call(*settings, "shell:event.emit_to",
                 {{"target", "toolbar"}, {"event", "ping"}, {"payload", 3}})["ok"],
            true);
  // The received list also holds the replies to the toolbar's own calls, so it is filtered down to
  // the events.
  const std::string events =
      "return JSON.stringify(kivoTest.received.filter(m => m.kind === 'event')"
      ".map(m => m.payload));";
  // Delivery is asynchronous, hence the polling. The exact list is compared: had payload 1 leaked
  // to the toolbar, the list would hold three entries and never equal [2, 3], so no separate wait
  // for its absence is needed.
  EXPECT_TRUE(pump_until(
      [&] {
        return js_json(*toolbar, events) == json({2, 3});
      },
      5s))
      << js_json(*toolbar, events);

  // The menu and tray areas are granted but not carried out here.
  EXPECT_EQ(call(*settings, "shell:menu.create")["error"].get<std::string>().rfind(
                "shell operation shell:menu.create is not supported on this desktop: ", 0),
            0u);
  // rfind with position 0 tests for a prefix, which leaves the reason after the colon free. "Not
  // supported" instead of "not allowed" shows that the call got past the grant.
  EXPECT_EQ(call(*settings, "shell:tray.set_tooltip")["error"].get<std::string>().rfind(
                "shell operation shell:tray.set_tooltip is not supported on this desktop: ", 0),
            0u);
  // Closing from a page is closing the window.
  EXPECT_EQ(call(*settings, "shell:window.close", {{"label", "toolbar"}})["ok"], true);
  // The reply can arrive before the window is gone, so the test waits until the shell no longer
  // knows the label.
  EXPECT_TRUE(pump_until([&] { return shell->get_window("toolbar") == nullptr; }));
}

// The program's own page, answered just enough for the settings view and the
// action panel to render their headers.
HarnessConfig real_page_config() {
  HarnessConfig config = program_config();
  config.identifier = "com.kivo.drag-test";
  // Once serve_page is set, make_shell ignores the pages map, so the kTestPage entry from
  // program_config is not served here.
  config.serve_page = [](std::string_view path) {
    auto page = config::resolve_page_request(context().assets, path);
    if (!page) return platform::PageResponse{404, {}, {}};
    return platform::PageResponse{200, std::string(page->content_type), std::move(page->body)};
  };
  config.handler = [](Invocation invocation) {
    const std::string& command = invocation.command;
    if (command == "get_auth_state") {
      invocation.responder->resolve({{"loggedIn", false}, {"user", nullptr}});
    } else if (command == "list_knowledge_bases") {
      // The array is spelled out because empty braces would be null, not an empty list.
      invocation.responder->resolve(nlohmann::ordered_json::array());
    } else if (command == "get_action_panel_payload") {
      invocation.responder->reject("当前没有截图。");
    } else {
      invocation.responder->resolve(nullptr);
    }
    return true;
  };
  return config;
}

// Presses on the element, drags by (dx, dy) and releases, through XTest as a
// person would; true once the window has followed the pointer exactly.
bool drag_by(const platform::WindowPtr& window, const std::string& selector, int dx, int dy) {
  // The grab point is 12 pixels in from the element's left edge and halfway down: left 20, top 10
  // and height 24 give (32, 22). An element that does not exist yet yields null, so the loop below
  // keeps asking until the page has rendered it.
  const std::string locate =
      "const e = document.querySelector(" + json(selector).dump() +
      "); if (!e) return 'null'; const r = e.getBoundingClientRect();"
      "return JSON.stringify({x: Math.round(r.left + 12), y: Math.round(r.top + r.height / 2)});";
  json at;
  if (!pump_until([&] {
        at = js_json(window, locate);
        return at.is_object();
      })) {
    return false;
  }
  const auto start = window->outer_position();
  if (!start) return false;
  int origin_x = 0;
  int origin_y = 0;
  // Adding the element's place in the page to the window's origin on the root window gives the
  // pointer position XTest needs. This holds while the page fills the window and one page pixel is
  // one screen pixel, as the position and scale_factor cases above expect.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(
                            dynamic_cast<platform::gtk::WebWindow&>(*window).gtk_window())),
                        &origin_x, &origin_y);
  const int x = origin_x + at["x"].get<int>();
  const int y = origin_y + at["y"].get<int>();
  // The fake input goes through a connection of its own, apart from the one GTK uses. Xlib buffers
  // requests, so they must be flushed to reach the server.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  // The move starts once the page has seen the press and asked for it; keep
  // moving until the window follows. The page's request comes as a message of
  // the web engine, which the main loop runs only while no input waits (input
  // comes first): a pointer moved on every turn of the loop would hold the
  // request back for as long as it moves. Like a person's pointer, this one
  // moves on once the program has dealt with what it was given, or after a
  // short while if it stays busy.
  int step = 0;
  auto moved_at = std::chrono::steady_clock::now();
  const bool followed = pump_until([&] {
    const auto now = window->outer_position();
    // The pointer alternates between dx and dx + 1 while waiting, so x may be off by one here; y
    // has to match exactly.
    if (now && std::abs(now->x - (start->x + dx)) <= 1 && now->y == start->y + dy) return true;
    if (!g_main_context_pending(nullptr) || std::chrono::steady_clock::now() - moved_at > 20ms) {
      // With dx 120 the targets are x + 120, x + 121, x + 120 and so on. Changing the position
      // each time makes every step a real movement.
      XTestFakeMotionEvent(display, -1, x + dx + (step++ % 2), y + dy, CurrentTime);
      XSync(display, False);
      moved_at = std::chrono::steady_clock::now();
    }
    return false;
  });
  // Puts the pointer back on the exact target, whichever of the two positions came last, and then
  // releases. This also runs when the window never followed, so the button is not left pressed for
  // the next drag.
  XTestFakeMotionEvent(display, -1, x + dx, y + dy, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  // Here the position must match without tolerance; after a failed drag there is no second wait.
  const bool landed =
      followed && pump_until([&] {
        const auto now = window->outer_position();
        return now && *now == platform::PhysicalPosition{start->x + dx, start->y + dy};
      });
  XCloseDisplay(display);
  return landed;
}

TEST(ShellGrant, DraggingTheSettingsAndActionHeadersMovesTheWindow) {
  auto shell = make_shell(real_page_config());
  ASSERT_TRUE(shell);
  struct Case {
    const char* label;
    const char* url;
    const char* region;
  };
  const Case cases[] = {{"settings", "index.html", ".settings-title"},
                        {"action", "index.html?mode=ask", ".panel-heading span"}};
  for (const Case& c : cases) {
    // The window is visible by default, as it must be to receive the pointer's press.
    platform::WindowSpec spec = test_spec(c.label);
    spec.url = c.url;
    spec.inner_size = {360, 300};
    auto window = shell->create_window(spec);
    ASSERT_TRUE(window.has_value()) << window.error();
    ASSERT_TRUE(wait_for_page(*window));
    EXPECT_TRUE(drag_by(*window, c.region, 120, 70)) << c.label;
    ASSERT_TRUE((*window)->destroy().has_value());
    // Both windows are created at the same position, so the first has to be gone before the second
    // is dragged, or the two could overlap under the pointer.
    ASSERT_TRUE(pump_until([&] { return shell->get_window(c.label) == nullptr; }));
  }
}

}  // namespace
}  // namespace kivo::testing_support
