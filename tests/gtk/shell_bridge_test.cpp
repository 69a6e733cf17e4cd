// The page bridge of the real backend: the injected object, calls, replies,
// channels, events and the shell's own operations, in real WebKit pages.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "platform/gtk/gtk_shell_impl.hpp"
#include "platform/gtk/messages.hpp"
#include "shell_harness.hpp"
#include "xvfb_environment.hpp"

// Drives the page bridge end to end: each test builds a shell from a HarnessConfig, opens windows,
// waits for their pages and then runs script in them. Calls made through kivoTest travel to the
// test's handler, or to the shell's own operations, and what comes back is gathered in
// kivoTest.received, which the tests read as JSON. Results that arrive in their own time are
// awaited with pump_until, which keeps the main loop turning meanwhile. The handlers refer to
// local variables of the test, so these are declared before the shell and outlive it.
KIVO_XVFB_TEST_ENVIRONMENT(1920, 1080);

namespace kivo::testing_support {
namespace {

using nlohmann::json;
using platform::Invocation;

TEST(ShellBridge, InjectedObjectCarriesLabelAndAssetBase) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  // The label holds a double quote and a closing script tag. Put unescaped into a JavaScript
  // string or an inline script, either would end it early, so the test asks for the label back
  // character for character.
  auto window = shell->create_window(test_spec("over\"lay</script>"));
  ASSERT_TRUE(window.has_value()) << window.error();
  ASSERT_TRUE(wait_for_page(*window));
  const json host =
      js_json(*window,
              "const h = window.__KIVO_NATIVE__;"
              "return JSON.stringify({label: h.label, assetBase: h.assetBase,"
              " post: typeof h.post, deliver: typeof h.deliver,"
              " secure: window.isSecureContext,"
              " uuid: typeof crypto.randomUUID === 'function' ? crypto.randomUUID().length : 0});");
  EXPECT_EQ(host["label"], "over\"lay</script>");
  EXPECT_EQ(host["assetBase"], "asset://localhost");
  EXPECT_EQ(host["post"], "function");
  EXPECT_EQ(host["deliver"], "function");
  EXPECT_EQ(host["secure"], true);
  // A UUID as text is 36 characters: 32 hexadecimal digits and 4 hyphens. The function exists only
  // in a secure context; the script's fallback to 0 makes its absence a failed comparison here,
  // not an exception that loses the other values.
  EXPECT_EQ(host["uuid"], 36);
}

TEST(ShellBridge, CommandsReachTheHandlerAndRepliesReachThePage) {
  std::vector<Invocation> seen;
  HarnessConfig config;
  // Returning true means the handler took the command and the responder will answer it, now or
  // later. Returning false leaves the answer to the shell, which rejects the call as not found.
  config.handler = [&seen](Invocation invocation) {
    if (invocation.command == "echo") {
      invocation.responder->resolve(invocation.args);
    } else if (invocation.command == "refuse") {
      // An error may be a whole object, not just a text. The non-ASCII text and the null member
      // must both reach the page unchanged.
      invocation.responder->reject(nlohmann::ordered_json{{"message", "不行"}, {"kind", nullptr}});
    } else if (invocation.command == "late") {
      // The worker gets its own copy of the responder, since the invocation is moved into the list
      // below, perhaps before the thread runs. The shared pointer keeps the responder alive after
      // the handler has returned.
      auto responder = invocation.responder;
      std::thread([responder] { responder->resolve("from a worker"); }).detach();
    } else {
      return false;
    }
    seen.push_back(std::move(invocation));
    return true;
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto window = shell->create_window(test_spec("settings"));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));

  const json echo =
      js_json(*window, "return JSON.stringify(await kivoTest.call('echo', {a: [1, '二']}));");
  // The id is 1 because this is the first call the page makes. The value is the argument object
  // itself, with its nested array and non-ASCII text intact.
  EXPECT_EQ(echo, json::parse(R"({"kind":"reply","id":1,"ok":true,"value":{"a":[1,"二"]}})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window->label(), "settings");

  const json refused = js_json(*window, "return JSON.stringify(await kivoTest.call('refuse'));");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], json::parse(R"({"message":"不行","kind":null})"));

  const json late = js_json(*window, "return JSON.stringify(await kivoTest.call('late'));");
  EXPECT_EQ(late["value"], "from a worker");

  // Command names are matched with their case: "echo" is handled above, "Echo" is not.
  const json unknown = js_json(*window, "return JSON.stringify(await kivoTest.call('Echo'));");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "command Echo not found");
}
TEST(ShellBridge, MalformedMessagesAreRejectedAndChangeNothing) {
  std::vector<std::string> calls;
  HarnessConfig config;
  config.handler = noting_handler(calls);
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto window = shell->create_window(test_spec("toolbar"));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  struct Case {
    const char* text;
    const char* error;  // nullptr: no answer possible (no usable id)
  };
  // A message without a positive id cannot be answered, as the page could not tell which call the
  // answer belongs to. The others use ids from 91 up, away from the low numbers kivoTest gives its
  // own calls, so a rejection is not taken for the reply to the call made at the end.
  const Case cases[] = {
      {"not json", nullptr},
      {"[1,2]", nullptr},
      {R"({"cmd":"x","args":{}})", nullptr},
      {R"({"id":0,"cmd":"x","args":{}})", nullptr},
      {R"({"id":-3,"cmd":"x","args":{}})", nullptr},
      {R"({"id":91,"cmd":3,"args":{}})",
       "malformed page message: \"cmd\" is not a non-empty string"},
      {R"({"id":92,"cmd":"","args":{}})",
       "malformed page message: \"cmd\" is not a non-empty string"},
      {R"({"id":93,"cmd":"x"})", "malformed page message: \"args\" is not an object"},
      {R"({"id":94,"cmd":"x","args":[1]})", "malformed page message: \"args\" is not an object"},
  };
  for (const Case& c : cases) {
    // Assigning to json makes a JSON string of the text, not a parsed document, and dump() then
    // quotes and escapes it into a JavaScript literal. So [1,2] is posted as the five characters
    // "[1,2]", not as an array.
    const json text = c.text;
    ASSERT_TRUE(run_js(*window, "kivoTest.postRaw(" + text.dump() + "); return 'ok';").has_value());
  }
  // A well-formed call after them is answered, so every earlier one has been handled.
  const json last = js_json(*window, "return JSON.stringify(await kivoTest.call('x'));");
  EXPECT_EQ(last["ok"], true);
  // Several malformed messages also name the command x, so a count of one shows that only the
  // well-formed call got as far as the handler.
  EXPECT_EQ(calls.size(), 1u);
  const json received = js_json(*window, "return JSON.stringify(kivoTest.received);");
  std::vector<json> expected;
  for (const Case& c : cases) {
    if (!c.error) continue;
    expected.push_back(json::parse(json::parse(c.text)["id"].dump()));
  }
  std::vector<json> rejected;
  for (const auto& m : received) {
    if (m["ok"] == false) rejected.push_back(m);
  }
  // Must hold before the loop below indexes the list. Four of the nine cases, ids 91 to 94, have
  // an answer; i moves on only for those, so the rejections are also checked to come in the order
  // the messages were posted.
  ASSERT_EQ(rejected.size(), 4u) << received.dump();
  std::size_t i = 0;
  for (const Case& c : cases) {
    if (!c.error) continue;
    EXPECT_EQ(rejected[i]["id"], json::parse(c.text)["id"]);
    EXPECT_EQ(rejected[i]["error"], c.error);
    ++i;
  }
}

TEST(ShellBridge, ChannelsDeliverInOrderAndEnd) {
  platform::ChannelPtr kept;
  std::shared_ptr<platform::Responder> kept_responder;
  HarnessConfig config;
  config.handler = [&kept, &kept_responder](Invocation invocation) {
    if (invocation.command != "stream" && invocation.command != "keep") return false;
    // Turns the page's {__kivoChannel: n} argument into a channel that can be sent on. Any other
    // value, such as the bare 7 tried further down, gives an error text, which is passed on as the
    // rejection.
    auto channel = invocation.channel(invocation.args["onEvent"]);
    if (!channel) {
      invocation.responder->reject(channel.error());
      return true;
    }
    if (invocation.command == "keep") {
      kept = *channel;
      kept_responder = invocation.responder;  // answered later by the test
      return true;
    }
    auto responder = invocation.responder;
    // The order matters: the messages, the close, the refused send and only then the reply. The
    // page awaits the reply, so by the time the script goes on, the messages and the end of the
    // channel are already in the received list.
    std::thread([channel = *channel, responder] {
      for (int i = 0; i < 5; ++i) (void)channel->send({{"n", i}});
      channel->close();
      EXPECT_EQ(channel->send({{"n", 99}}).error(), "channel has been closed");
      responder->resolve(nullptr);
    }).detach();
    return true;
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto window = shell->create_window(test_spec("action"));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  const json reply = js_json(
      *window,
      "const r = await kivoTest.call('stream', {onEvent: {__kivoChannel: 7}});"
      "return JSON.stringify({r, all: kivoTest.received.filter(m => m.kind !== 'reply')});");
  EXPECT_EQ(reply["r"]["ok"], true);
  const json& all = reply["all"];
  ASSERT_EQ(all.size(), 6u) << all.dump();
  for (int i = 0; i < 5; ++i) {
    // The index counts the messages of the channel from 0, so the five sends carry 0 to 4.
    EXPECT_EQ(all[i],
              (json{{"kind", "channel"}, {"channel", 7}, {"index", i}, {"message", {{"n", i}}}}));
  }
  // The count is the number of messages sent before the close. The send of 99 was refused, so it
  // neither reaches the page nor raises the count above 5.
  EXPECT_EQ(all[5], (json{{"kind", "channel_end"}, {"channel", 7}, {"count", 5}}));

  const json not_channel =
      js_json(*window, "return JSON.stringify(await kivoTest.call('stream', {onEvent: 7}));");
  EXPECT_EQ(not_channel["error"], "argument is not a channel");

  // A channel lives as long as its call: answering the call ends it.
  (void)js_json(*window, "kivoTest.call('keep', {onEvent: {__kivoChannel: 8}}); return '{}';");
  // The script does not await this call, since it is answered only further down; waiting for the
  // reply there would never end. The test instead waits until the handler has stored the channel.
  ASSERT_TRUE(pump_until([&] { return kept != nullptr; }));
  EXPECT_TRUE(kept->send({{"n", 0}}).has_value());
  kept_responder->resolve(nullptr);
  // The channel is closed on this side as soon as the call is answered, with no pumping in
  // between. The page learns of it later, which is why its channel_end is waited for below.
  EXPECT_EQ(kept->send({{"n", 1}}).error(), "channel has been closed");
  ASSERT_TRUE(pump_until([&] {
    return js_json(*window,
                   "return JSON.stringify(kivoTest.received.filter(m => m.kind === "
                   "'channel_end' && m.channel === 8));")
               .size() == 1;
  }));

  // A channel of a page that has gone fails with a text.
  kept = nullptr;
  (void)js_json(*window, "kivoTest.call('keep', {onEvent: {__kivoChannel: 9}}); return '{}';");
  ASSERT_TRUE(pump_until([&] { return kept != nullptr; }));
  ASSERT_TRUE((*window)->destroy().has_value());
  // The call is still unanswered here, so the channel itself is open; the send fails because the
  // window was destroyed, and the error names that reason instead of the closed channel.
  auto sent = kept->send({{"n", 1}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "the page of window \"action\" has gone");
  kept_responder->resolve(nullptr);
}

TEST(ShellBridge, EventsReachListenersOnly) {
  auto shell = make_shell({});
  ASSERT_TRUE(shell);
  auto listening = shell->create_window(test_spec("toolbar"));
  auto deaf = shell->create_window(test_spec("settings"));
  ASSERT_TRUE(listening.has_value() && deaf.has_value());
  ASSERT_TRUE(wait_for_page(*listening) && wait_for_page(*deaf));
  const json listener = js_json(*listening,
                                "return JSON.stringify(await kivoTest.call('shell:event.listen', "
                                "{event: 'kivo-rulo://toolbar-shown'}));");
  ASSERT_EQ(listener["ok"], true);
  ASSERT_TRUE(listener["value"].is_number_unsigned());

  // Emitting works from another thread. The join blocks the main thread without turning its loop,
  // so an emit that waited for the main loop would hang here. Joining at once also puts this event
  // before "other", to which neither page listens.
  std::thread([&shell] { (void)shell->emit("kivo-rulo://toolbar-shown", nullptr); }).join();
  ASSERT_TRUE(shell->emit("other", {{"x", 1}}).has_value());
  const std::string events =
      "return JSON.stringify(kivoTest.received.filter(m => m.kind === 'event'));";
  EXPECT_TRUE(pump_until([&] { return js_json(*listening, events).size() == 1; }));
  EXPECT_EQ(
      js_json(*listening, events)[0],
      (json{{"kind", "event"}, {"event", "kivo-rulo://toolbar-shown"}, {"payload", nullptr}}));
  EXPECT_EQ(js_json(*deaf, events).size(), 0u);

  const json unlisten = js_json(*listening,
                                "return JSON.stringify(await kivoTest.call('shell:event.unlisten', "
                                "{event: 'kivo-rulo://toolbar-shown', listener: " +
                                    listener["value"].dump() + "}));");
  // Taking a listener off needs both the event's name and the number that listening returned.
  EXPECT_EQ(unlisten["ok"], true);
  // Events reach a page in order: once the one after it has come, the
  // unlistened one would have come too.
  const json later = js_json(*listening,
                             "return JSON.stringify(await kivoTest.call('shell:event.listen', "
                             "{event: 'kivo-rulo://later'}));");
  ASSERT_EQ(later["ok"], true);
  ASSERT_TRUE(shell->emit("kivo-rulo://toolbar-shown", nullptr).has_value());
  ASSERT_TRUE(shell->emit("kivo-rulo://later", nullptr).has_value());
  // Waits for at least two, not exactly two, so that an extra event ends the wait and is caught by
  // the checks below. Had the unlistened event still been delivered, it would stand second, where
  // the later one is expected.
  EXPECT_TRUE(pump_until([&] { return js_json(*listening, events).size() >= 2; }));
  const json seen = js_json(*listening, events);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["event"], "kivo-rulo://later");
}

TEST(ShellBridge, ShellOperationsFollowTheGrant) {
  HarnessConfig config;
  // The decision comes first: an operation the check refuses is refused
  // whether or not the shell has it; one it lets through is then looked up.
  config.check = [](std::string_view label, std::string_view operation,
                    bool) -> std::optional<std::string> {
    // No value means the operation is allowed; a text refuses it and becomes the error the page
    // sees. The settings window may do everything, any other window only ask for the version.
    if (label == "settings" || operation == "shell:app.version") return std::nullopt;
    return "refused " + std::string(operation) + " in " + std::string(label);
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto settings = shell->create_window(test_spec("settings"));
  auto overlay = shell->create_window(test_spec("overlay"));
  ASSERT_TRUE(settings.has_value() && overlay.has_value());
  ASSERT_TRUE(wait_for_page(*settings) && wait_for_page(*overlay));
  const auto call = [](const platform::WindowPtr& w, const std::string& op) {
    return js_json(w, "return JSON.stringify(await kivoTest.call('" + op + "'));");
  };
  EXPECT_EQ(call(*overlay, "shell:app.version")["value"], "9.8.7");
  EXPECT_EQ(call(*overlay, "shell:window.start_drag")["error"],
            "refused shell:window.start_drag in overlay");
  EXPECT_EQ(call(*overlay, "shell:no.such")["error"], "refused shell:no.such in overlay");
  EXPECT_EQ(call(*settings, "shell:window.start_drag")["ok"], true);
  EXPECT_EQ(call(*settings, "shell:window.show")["error"], "command shell:window.show not found");
  // The last stage: the operation is allowed and exists, but the call carries no "event" argument.
  EXPECT_EQ(call(*settings, "shell:event.listen")["error"],
            "invalid argument for shell:event.listen: \"event\" must be a text");
}

TEST(ShellBridge, NavigationStaysOnTheProgramsPages) {
  HarnessConfig config;
  config.pages["/second.html"] = "<!doctype html><title>second</title>";
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto window = shell->create_window(test_spec("settings"));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  WebKitWebView* view = view_of(*window);
  for (const char* target :
       {"file:///etc/passwd", "kivo://other/index.html", "data:text/html,x", "about:blank"}) {
    ASSERT_TRUE(run_js(*window, std::string("location.href = '") + target + "'; return 1;"));
    // A refused navigation gives no sign to wait for, so the test allows a fixed time in which a
    // wrong one could take hold.
    pump_for(200ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view), "kivo://app/index.html") << target;
  }
  // A web link goes to the desktop's browser, and the page stays.
  ASSERT_TRUE(run_js(*window, "location.href = 'https://example.com/a?b=1'; return 1;"));
  EXPECT_TRUE(pump_until([] { return std::filesystem::exists(opened_uri_file()); }));
  pump_for(200ms);
  std::ifstream opened(opened_uri_file());
  std::string uri((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
  EXPECT_EQ(uri, "https://example.com/a?b=1");
  EXPECT_STREQ(webkit_web_view_get_uri(view), "kivo://app/index.html");

  ASSERT_TRUE(run_js(*window, "location.href = 'kivo://app/second.html'; return 1;"));
  // The address can change before the page has loaded, so both are waited for.
  EXPECT_TRUE(pump_until([&] {
    return std::string(webkit_web_view_get_uri(view)) == "kivo://app/second.html" &&
           !webkit_web_view_is_loading(view);
  }));
}

TEST(ShellBridge, ModuleScriptsAndAssetsLoad) {
  HarnessConfig config;
  config.pages["/module.html"] =
      "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/assets/app.js\">"
      "</script></head><body></body></html>";
  config.pages["/assets/app.js"] = "window.moduleRan = typeof crypto.randomUUID();";
  std::vector<std::string> asked;
  // The path arrives still percent-encoded, behind one slash: encodeURIComponent turns /tmp/ok.png
  // into %2Ftmp%2Fok.png, and the script puts base + '/' before it.
  config.serve_asset = [&asked](std::string_view path, const std::filesystem::path& cache) {
    asked.emplace_back(path);
    EXPECT_EQ(cache.filename(), cache.filename());
    if (path == "/%2Ftmp%2Fok.png") {
      // A 1x1 PNG.
      static const std::uint8_t kPng[] = {
          0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
          0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
          0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
          0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
          0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
      return platform::PageResponse{200, "image/png", {std::begin(kPng), std::end(kPng)}};
    }
    return platform::PageResponse{path == "/%2Fetc%2Fpasswd" ? 403 : 404, {}, {}};
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto spec = test_spec("overlay");
  spec.url = "module.html";
  auto window = shell->create_window(spec);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  // A module script is fetched and run on its own time, so its mark is polled. Until it has run,
  // the mark reads "undefined"; "string" shows that it ran and that randomUUID gave it a text.
  EXPECT_TRUE(pump_until([&] {
    return run_js(*window, "return String(window.moduleRan);").value_or("") == "string";
  }));
  const json loads = js_json(*window, R"JS(
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('load ' + img.naturalWidth);
      img.onerror = () => resolve('error');
      img.src = src;
    });
    const base = window.__KIVO_NATIVE__.assetBase;
    return JSON.stringify([
      await load(base + '/' + encodeURIComponent('/tmp/ok.png')),
      await load(base + '/' + encodeURIComponent('/etc/passwd')),
      await load(base + '/' + encodeURIComponent('/tmp/missing.png')),
    ]);)JS");
  EXPECT_EQ(loads, json::parse(R"(["load 1","error","error"])"));
  // The script awaits each image before asking for the next, which fixes the order of this list.
  // The page cannot tell the 403 from the 404, as both end in onerror.
  EXPECT_EQ(asked, (std::vector<std::string>{"/%2Ftmp%2Fok.png", "/%2Fetc%2Fpasswd",
                                             "/%2Ftmp%2Fmissing.png"}));
}

TEST(ShellBridge, RepliesToAReloadedPageAreDropped) {
  platform::ResponderPtr held;
  HarnessConfig config;
  config.handler = [&held](Invocation invocation) {
    held = invocation.responder;
    return true;
  };
  auto shell = make_shell(std::move(config));
  ASSERT_TRUE(shell);
  auto window = shell->create_window(test_spec("settings"));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_page(*window));
  ASSERT_TRUE(run_js(*window, "kivoTest.call('hold'); window.oldPage = 1; return 1;"));
  ASSERT_TRUE(pump_until([&] { return held != nullptr; }));
  // Takes the old page's responder and empties held in one step. Without the emptying, the later
  // wait for the new page's call would be satisfied at once by the old one.
  const platform::ResponderPtr old_call = std::exchange(held, nullptr);
  webkit_web_view_reload(view_of(*window));
  // The new page is there once the old one's mark is gone.
  WebKitWebView* view = view_of(*window);
  ASSERT_TRUE(pump_until([&] {
    return !webkit_web_view_is_loading(view) &&
           run_js(*window, "return String(window.oldPage);").value_or("") == "undefined";
  }));
  // The new page's call 1 must not be answered by the old page's call 1; the
  // new call's own answer comes after it, so by then the stale one is dealt with.
  ASSERT_TRUE(run_js(*window, "kivoTest.call('hold'); return 1;"));
  ASSERT_TRUE(pump_until([&] { return held != nullptr; }));
  // Both calls have id 1, since the new page counts afresh, so the id alone cannot tell them
  // apart. The stale answer goes first: if it were delivered, it would come before the fresh one
  // and break the comparison with the whole list.
  old_call->resolve("stale");
  held->resolve("fresh");
  const std::string received = "return JSON.stringify(kivoTest.received);";
  ASSERT_TRUE(pump_until([&] { return !js_json(*window, received).empty(); }));
  EXPECT_EQ(js_json(*window, received),
            json::parse(R"([{"kind":"reply","id":1,"ok":true,"value":"fresh"}])"));
}

}  // namespace
}  // namespace kivo::testing_support
