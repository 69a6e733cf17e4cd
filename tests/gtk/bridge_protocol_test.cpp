// The text side of the page bridge: what pages may post, what they receive,
// and which addresses count as the program's own.
#include "platform/gtk/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

namespace kivo::platform::gtk {
namespace {

// The id is 2^53 - 1, the largest integer up to which a JavaScript number holds every integer
// exactly. It must still be accepted; the refusal table below tries 2^53.
TEST(BridgeProtocol, ReadsWellFormedCalls) {
  auto call = parse_page_call(R"({"id":9007199254740991,"cmd":"ask_ai","args":{"b":1,"a":2}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 9007199254740991u);
  EXPECT_EQ(call->command, "ask_ai");
  // Posted as b, a and expected as a, b. Equality of ordered_json objects counts member order, so
  // the arguments must come out sorted by key.
  EXPECT_EQ(call->args, (nlohmann::ordered_json{{"a", 2}, {"b", 1}}));
  EXPECT_TRUE(call->repeated_keys.empty());
}

// Page messages follow the same strict JSON rules as every other input.
TEST(BridgeProtocol, ReadsMessagesStrictly) {
  using namespace std::string_literals;
  const std::string call = R"({"id":1,"cmd":"x","args":{}})";
  // A byte order mark in front, a NUL and more text behind, a stray word behind, and a trailing
  // comma. The NUL text needs the s suffix: as a plain C string it would end at the NUL, add
  // nothing and leave a valid call.
  for (const std::string& text : {"\xEF\xBB\xBF"s + call, call + "\0junk"s, call + " x"s,
                                  R"({"id":1,"cmd":"x","args":{},})"s}) {
    auto read = parse_page_call(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().text, "malformed page message: not JSON") << text;
  }
  // Space, tab, carriage return and line feed are JSON whitespace, so they may surround the
  // message.
  EXPECT_TRUE(parse_page_call(" \t\r\n" + call + "\n").has_value());
}

// Inside "args" a repeated key does not refuse the call as one at the top level does. It is listed
// with the JSON Pointer of its object, counted from "args", so "" is "args" itself.
TEST(BridgeProtocol, RepeatedKeysAreReportedWithTheirObject) {
  auto call =
      parse_page_call(R"({"id":1,"cmd":"submit_selection","args":{"height":1,"height":2,)"
                      R"("request":{"x":1,"y":2,"x":500},"a/b~":[{"k":0},{"k":1,"k":2}]}})");
  ASSERT_TRUE(call.has_value()) << call.error().text;
  EXPECT_EQ(call->args["request"]["x"], 500);  // the value keeps the last occurrence
  EXPECT_EQ(call->args["height"], 2);
  auto repeated = call->repeated_keys;
  // Sorted by object, then key, so the test does not depend on the order in which the repeats are
  // found.
  std::ranges::sort(repeated, {}, [](const RepeatedKey& r) { return std::tie(r.object, r.key); });
  // In a pointer "~" is written ~0 and "/" is written ~1, so the key a/b~ becomes a~1b~0. The /1
  // after it is the array's second element; the first holds "k" once and is not listed.
  EXPECT_EQ(repeated,
            (std::vector<RepeatedKey>{{"", "height"}, {"/a~1b~0/1", "k"}, {"/request", "x"}}));
}

TEST(BridgeProtocol, ReportsRepeatedKeysAsDeepAsAMessageMayNest) {
  // The message, "args" and the innermost object take three of the levels.
  constexpr std::size_t kDepth = kMaxPageMessageDepth - 3;
  // With the limit at 64, kDepth is 61: 61 arrays plus three objects fill the levels exactly.
  const std::string text = R"({"id":3,"cmd":"ask_ai","args":{"x":)" + std::string(kDepth, '[') +
                           R"({"k":1,"k":2})" + std::string(kDepth, ']') + "}}";
  auto call = parse_page_call(text);
  ASSERT_TRUE(call.has_value());
  ASSERT_EQ(call->repeated_keys.size(), 1u);
  EXPECT_EQ(call->repeated_keys[0].key, "k");
  // Each array adds "/0" to the pointer, two characters a level: 2 + 2 * 61 = 124.
  EXPECT_EQ(call->repeated_keys[0].object.size(), std::string("/x").size() + 2 * kDepth);
}

// The id must be settled before the other fields, since a refusal over "cmd" or "args" has to
// carry it.
TEST(BridgeProtocol, RefusesMalformedCallsWithAnIdWhereThereIsOne) {
  struct Case {
    const char* text;
    // Empty where the refusal must carry no id. That includes a repeated "id", even though 6 and 7
    // would each be valid alone.
    std::optional<std::uint64_t> id;
    const char* why;
  };
  // At the top level a repeat refuses the call even when both values are equal, as with the two
  // empty "args". A missing "cmd" and a null one get the same text.
  const Case cases[] = {
      {"", std::nullopt, "not JSON"},
      {"{\"id\":1,", std::nullopt, "not JSON"},
      {"\"text\"", std::nullopt, "not an object"},
      {R"({"cmd":"x","args":{}})", std::nullopt, "no \"id\""},
      {R"({"id":"1","cmd":"x","args":{}})", std::nullopt, "\"id\" is not a positive integer"},
      {R"({"id":1.5,"cmd":"x","args":{}})", std::nullopt, "\"id\" is not a positive integer"},
      {R"({"id":9007199254740992,"cmd":"x","args":{}})", std::nullopt,
       "\"id\" is not a positive integer"},
      {R"({"id":4,"args":{}})", 4, "\"cmd\" is not a non-empty string"},
      {R"({"id":4,"cmd":null,"args":{}})", 4, "\"cmd\" is not a non-empty string"},
      {R"({"id":5,"cmd":"x","args":null})", 5, "\"args\" is not an object"},
      {R"({"id":5,"cmd":"x","args":"{}"})", 5, "\"args\" is not an object"},
      {R"({"id":6,"id":7,"cmd":"x","args":{}})", std::nullopt, "\"id\" is repeated"},
      {R"({"id":6,"cmd":"x","cmd":"y","args":{}})", 6, "\"cmd\" is repeated"},
      {R"({"id":6,"cmd":"x","args":{},"args":{}})", 6, "\"args\" is repeated"},
  };
  for (const Case& c : cases) {
    auto call = parse_page_call(c.text);
    ASSERT_FALSE(call.has_value()) << c.text;
    EXPECT_EQ(call.error().id, c.id) << c.text;
    EXPECT_EQ(call.error().text, std::string("malformed page message: ") + c.why) << c.text;
  }
}

TEST(BridgeProtocol, RefusesCallsNestedDeeperThanTheLimit) {
  // The message object is the first level, "args" the second.
  const auto call_nested = [](std::size_t depth) {
    // Two objects plus depth - 2 arrays: 62 arrays for a depth of 64. An empty innermost array
    // still counts as a level. The depth must be at least 2, or the unsigned subtraction wraps.
    return R"({"id":6,"cmd":"ask_ai","args":{"x":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  EXPECT_TRUE(parse_page_call(call_nested(kMaxPageMessageDepth)).has_value());
  // One level past the limit, then a depth at which a reader that recurses once per bracket could
  // run out of stack.
  for (const std::size_t depth : {kMaxPageMessageDepth + 1, std::size_t{200'000}}) {
    auto call = parse_page_call(call_nested(depth));
    ASSERT_FALSE(call.has_value()) << depth;
    // Unlike text that is not JSON, a call nested too deep still gives back its id.
    EXPECT_EQ(call.error().id, 6u);
    EXPECT_EQ(call.error().text, "malformed page message: nested deeper than 64 levels");
  }
}

// A channel argument is an object with "__kivoChannel" as its sole member and a positive integer
// in it. Zero, a string, a further member or a bare number gives no channel.
TEST(BridgeProtocol, ChannelArguments) {
  using nlohmann::ordered_json;
  EXPECT_EQ(channel_id_of(ordered_json::parse(R"({"__kivoChannel":3})")), 3u);
  EXPECT_EQ(channel_id_of(ordered_json::parse(R"({"__kivoChannel":0})")), std::nullopt);
  EXPECT_EQ(channel_id_of(ordered_json::parse(R"({"__kivoChannel":"3"})")), std::nullopt);
  EXPECT_EQ(channel_id_of(ordered_json::parse(R"({"__kivoChannel":3,"x":1})")), std::nullopt);
  EXPECT_EQ(channel_id_of(ordered_json::parse("3")), std::nullopt);
}

TEST(BridgeProtocol, NativeMessagesAreAsciiJson) {
  using nlohmann::ordered_json;
  // The left side holds the character U+2028 itself, while the raw string on the right holds its
  // six-character escape. JavaScript before ES2019 took a bare U+2028 in a string literal for a
  // line end.
  EXPECT_EQ(reply_message(7, true, ordered_json{{"a", "\u2028"}}),
            R"({"kind":"reply","id":7,"ok":true,"value":{"a":"\u2028"}})");
  // With ok false the value goes under "error" instead of "value".
  EXPECT_EQ(reply_message(7, false, "不行"),
            R"({"kind":"reply","id":7,"ok":false,"error":"\u4e0d\u884c"})");
  // A null message is written out as null, not left out.
  EXPECT_EQ(channel_message(2, 0, nullptr),
            R"({"kind":"channel","channel":2,"index":0,"message":null})");
  EXPECT_EQ(channel_end_message(2, 5), R"({"kind":"channel_end","channel":2,"count":5})");
  EXPECT_EQ(event_message("kivo-rulo://toolbar-shown", nullptr),
            R"({"kind":"event","event":"kivo-rulo://toolbar-shown","payload":null})");
  // Invalid UTF-8 from a native text never breaks the message.
  EXPECT_EQ(reply_message(1, false, std::string("a\xff")),
            R"({"kind":"reply","id":1,"ok":false,"error":"a\ufffd"})");
}

TEST(BridgeProtocol, InjectedScriptQuotesItsValues) {
  const std::string script = injected_script("a'b\"c</script>\n", "asset://localhost");
  // The double quote and the newline come out escaped; the single quote and the closing tag stay
  // as they are.
  EXPECT_NE(script.find(R"("a'b\"c</script>\n")"), std::string::npos);
  EXPECT_NE(script.find(R"("asset://localhost")"), std::string::npos);
  // No placeholder name may be left once the values are filled in.
  EXPECT_EQ(script.find("LABEL"), std::string::npos);
  // A label holding a placeholder's name stays as it is.
  const std::string tricky = injected_script("ASSET_BASE LABEL", "asset://localhost");
  // Filling in one value after the other over the whole script would fail here: the second pass
  // would also replace the name ASSET_BASE inside the label.
  EXPECT_NE(tricky.find(R"({value: "ASSET_BASE LABEL", )"), std::string::npos);
  EXPECT_NE(tricky.find(R"({value: "asset://localhost", )"), std::string::npos);
}

TEST(BridgeProtocol, AddressesOfTheProgram) {
  // The leading slash is optional; with or without it the address has exactly one after the
  // origin.
  EXPECT_EQ(page_address("index.html?mode=ask"), "kivo://app/index.html?mode=ask");
  EXPECT_EQ(page_address("/index.html"), "kivo://app/index.html");
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"kivo://app/index.html?mode=ocr#x", "/index.html"},
      {"kivo://app", "/"},
      {"kivo://app?x", "/"},
      {"kivo://app/assets/index-CB4lHxLw.js", "/assets/index-CB4lHxLw.js"},
      {"kivo://application/index.html", std::nullopt},
      {"kivo://ap/index.html", std::nullopt},
      {"KIVO://app/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_path(c.uri, kPageOrigin), c.path) << c.uri;
    // Both functions must agree on what belongs to the program, so one table serves them.
    EXPECT_EQ(is_application_page(c.uri), c.path.has_value()) << c.uri;
  }
  // Percent escapes stay undecoded in the path.
  EXPECT_EQ(address_path("asset://localhost/%2Ftmp%2Fa.png", kAssetBase), "/%2Ftmp%2Fa.png");
  // Here, unlike with the program's own origin, the scheme's case does not matter.
  EXPECT_TRUE(is_web_link("HTTPS://example.com"));
  EXPECT_TRUE(is_web_link("http://example.com"));
  EXPECT_FALSE(is_web_link("file:///etc/passwd"));
  EXPECT_FALSE(is_web_link("javascript:alert(1)"));
}

}  // namespace
}  // namespace kivo::platform::gtk
