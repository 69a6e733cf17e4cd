/*
 * Runs the JSON parser, record reader, writer and converter on literal texts and compares values,
 * exact output and exact error descriptions. The sample structs come first, each paired with a
 * json_fields overload that ties JSON keys to members and marks them required, optional or
 * defaulted. Text reaches a struct by two paths: parse_record goes straight from text, while
 * parse_json builds a generic value that read_record then reads, and the two differ on repeated
 * keys. write_record and write_json turn results back into text, so many checks compare whole
 * strings. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_convert.hpp"
#include "support/json_parse.hpp"
#include "support/json_record.hpp"
#include "support/json_write.hpp"

// Records shaped like the program's own, to exercise every presence and kind.
namespace records {

using kivo::support::defaulted_field;
using kivo::support::optional_field;
using kivo::support::required_field;

struct User {
  std::string id;
  std::optional<std::string> email;
  std::string role;
};
// The tests import only the struct names, so the library reaches this overload by
// argument-dependent lookup through the type_identity argument; it has to stay in the namespace of
// User. The tuple's order counts too: it fixes the order of written keys and the places of the
// array form, here id, email, role.
constexpr auto json_fields(std::type_identity<User>) {
  return std::tuple{required_field("id", &User::id), optional_field("email", &User::email),
                    required_field("role", &User::role)};
}

struct Tokens {
  std::string access_token;
  std::int64_t expires_in = 0;
};
constexpr auto json_fields(std::type_identity<Tokens>) {
  return std::tuple{required_field("accessToken", &Tokens::access_token),
                    required_field("expiresIn", &Tokens::expires_in)};
}

struct Session {
  User user;
  Tokens tokens;
};
constexpr auto json_fields(std::type_identity<Session>) {
  return std::tuple{required_field("user", &Session::user),
                    required_field("tokens", &Session::tokens)};
}

struct Turn {
  std::string role;
  std::string content;
};
constexpr auto json_fields(std::type_identity<Turn>) {
  return std::tuple{required_field("role", &Turn::role), required_field("content", &Turn::content)};
}

struct Ask {
  std::string request_id;
  std::vector<Turn> messages;
  std::vector<std::string> base_ids;
};
// The defaulted field stands last, which lets the array form leave it out: two or three elements
// are read, four are refused.
constexpr auto json_fields(std::type_identity<Ask>) {
  return std::tuple{required_field("requestId", &Ask::request_id),
                    required_field("messages", &Ask::messages),
                    defaulted_field("knowledgeBaseIds", &Ask::base_ids)};
}

struct Passage {
  std::string name;
  std::optional<std::uint64_t> page;
};
constexpr auto json_fields(std::type_identity<Passage>) {
  return std::tuple{defaulted_field("name", &Passage::name),
                    optional_field("page", &Passage::page)};
}

struct Base {
  std::string id;
  std::uint64_t document_count = 0;
};
// An absent documentCount leaves 0, yet a null one is refused: defaulted covers a missing key, not
// a null value.
constexpr auto json_fields(std::type_identity<Base>) {
  return std::tuple{required_field("id", &Base::id),
                    defaulted_field("documentCount", &Base::document_count)};
}

struct BaseList {
  std::vector<Base> items;
};
constexpr auto json_fields(std::type_identity<BaseList>) {
  return std::tuple{defaulted_field("items", &BaseList::items)};
}

struct Item {
  std::string name;
  std::uint64_t count = 0;
  bool available = false;
  std::optional<std::string> location;
};
// The location member is a std::optional under required_field, so a field's presence and its
// member's type are separate choices; an empty one is still written as null.
constexpr auto json_fields(std::type_identity<Item>) {
  return std::tuple{required_field("name", &Item::name), required_field("count", &Item::count),
                    required_field("available", &Item::available),
                    required_field("location", &Item::location)};
}

}  // namespace records

namespace kivo::support {
namespace {

using records::Ask;
using records::Base;
using records::BaseList;
using records::Item;
using records::Passage;
using records::Session;
using records::Tokens;
using records::User;

TEST(JsonParseTest, AcceptsOneValueWithOnlyJsonWhiteSpaceAround) {
  for (const std::string text :
       {"{}", " \t\r\n{} \t\r\n", "[1,2]", "\"x\"", "null", "0", "-1.5e3"}) {
    EXPECT_TRUE(parse_json(text).has_value()) << text;
    EXPECT_TRUE(parse_json_document(text).has_value()) << text;
  }
}

TEST(JsonParseTest, RefusesEverythingElse) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of literals with a NUL inside. As a plain C string, "{}\0"
  // would end after the braces and become the valid text {}.
  const std::string cases[] = {
      ""s,
      "  \n"s,
      "\xEF\xBB\xBF{}"s,  // byte-order mark
      "{}\0"s,            // NUL after the value
      "\0{}"s,
      "{} \0x"s,
      "[1\0]"s,
      "{} x"s,
      "{},"s,
      "{}{}"s,
      "[1,]"s,
      "{\"a\":1,}"s,
      "{'a':1}"s,
      "/*c*/{}"s,
      "{}//c"s,
      "\v{}"s,  // vertical tab is no JSON white space
      "\f{}"s,
      "\xC2\xA0{}"s,   // nor is U+00A0
      "\"\\ud800\""s,  // lone surrogate escape
      "\"\\udc00x\""s,
      "\"a\x01\""s,  // raw control character in a string
      "\"a\nb\""s,
      "\"\xFF\""s,      // invalid UTF-8
      "\"\xC0\xAF\""s,  // overlong encoding
      "NaN"s,
      "01"s,
      "+1"s,
      "1e400"s,  // out of the double range
      "{\"a\" 1}"s,
  };
  for (const auto& text : cases) {
    auto value = parse_json(text);
    EXPECT_FALSE(value.has_value()) << text;
    if (!value) {
      EXPECT_TRUE(value.error().description.starts_with("malformed JSON text")) << text;
    }
  }
}

TEST(JsonParseTest, KeepsIntegersApartFromOtherNumbers) {
  // The spelling decides the kind, not the numeric value: 3600 is an integer, while 3600.0 and
  // 36e2 are floats of the same value. Whole numbers outside the 64-bit ranges become floats too.
  auto value = parse_json(
      "[3600,3600.0,36e2,-0,-0.0,0,-5,18446744073709551615,18446744073709551616,"
      "-9223372036854775808,-9223372036854775809]");
  ASSERT_TRUE(value.has_value());
  const auto& v = *value;
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());  // "-0" is no integer
  EXPECT_TRUE(std::signbit(v[3].get<double>()));
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_integer());
  EXPECT_EQ(v[6].get<std::int64_t>(), -5);
  // 2^64 - 1 is the largest integer kept; the next element, one higher, no longer fits and turns
  // into a float. The pair after it does the same at the lower end, around -2^63.
  EXPECT_EQ(v[7].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(v[8].is_number_float());
  EXPECT_EQ(v[9].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[10].is_number_float());
  // "-0" inside strings and keys is text, not a number.
  auto strings = parse_json("{\"-0\":\"-0\",\"k\":[-0,\"x-0\",0]}");
  ASSERT_TRUE(strings.has_value());
  EXPECT_EQ((*strings)["-0"], "-0");
  EXPECT_TRUE((*strings)["k"][0].is_number_float());
  EXPECT_TRUE((*strings)["k"][2].is_number_integer());
}

TEST(JsonParseTest, GenericValueKeepsTheLastOfRepeatedKeys) {
  auto value = parse_json(R"({"a":1,"b":{"c":1,"c":2},"a":{"x":[1]}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(write_json(*value), R"({"a":{"x":[1]},"b":{"c":2}})");
}

TEST(JsonRecordTest, ReadsObjectFormWithOptionalFieldsAbsentOrNull) {
  for (const char* text :
       {R"({"id":"u1","role":"member"})", R"({"role":"member","email":null,"id":"u1"})",
        R"({"id":"u1","role":"member","extra":{"deep":[1,{"a":null}]}})"}) {
    auto user = parse_record<User>(text);
    ASSERT_TRUE(user.has_value()) << text << ": " << user.error().description;
    EXPECT_EQ(user->id, "u1");
    EXPECT_EQ(user->role, "member");
    EXPECT_FALSE(user->email.has_value());
    // Written again, every key is there, in field order, null for none.
    EXPECT_EQ(write_record(*user), R"({"id":"u1","email":null,"role":"member"})");
  }
}

TEST(JsonRecordTest, RefusesMissingNullOrMistypedRequiredFields) {
  struct Case {
    const char* text;
    const char* description;
  };
  // A type error names the failing field in its path, while a missing field is named in the
  // message itself. A fault in the top-level value carries no path. An optional email may be null
  // but not false: a value that is there must have the right type.
  const Case cases[] = {
      {R"({"role":"member"})", "missing field `id`"},
      {R"({"id":null,"role":"member"})", "invalid type: null, expected a string at `id`"},
      {R"({"id":"u1","role":7})", "invalid type: integer, expected a string at `role`"},
      {R"({"id":"u1","role":"r","email":false})",
       "invalid type: boolean, expected a string at `email`"},
      {R"({"Id":"u1","role":"member"})", "missing field `id`"},  // keys are case-sensitive
      {R"(null)", "invalid type: null, expected an object or an array"},
      {R"("u1")", "invalid type: string, expected an object or an array"},
      {R"(12)", "invalid type: integer, expected an object or an array"},
  };
  for (const auto& c : cases) {
    auto user = parse_record<User>(c.text);
    ASSERT_FALSE(user.has_value()) << c.text;
    EXPECT_EQ(user.error().description, c.description) << c.text;
  }
}

TEST(JsonRecordTest, EscapedKeysAreComparedAfterUnescaping) {
  auto user = parse_record<User>(R"({"\u0069d":"u1","r\u006Fle":"x"})");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->id, "u1");
  // The plain and the escaped spelling count as one key, so the second is reported as a repeat.
  auto repeated = parse_record<User>(R"({"id":"a","\u0069d":"b","role":"x"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().description, "duplicate field `id`");
}

TEST(JsonRecordTest, RepeatedKnownKeysFailFromTextButNotFromAGenericValue) {
  struct Case {
    const char* text;
    bool reads_from_text;
    const char* description;
  };
  // The path names the object that holds the repeat: a repeated accessToken is placed at tokens, a
  // repeated user at the top has no path. A first email of null still counts as given, so the
  // second one is a duplicate.
  const Case cases[] = {
      {R"({"user":{"id":"u","role":"r"},"tokens":{"accessToken":"a","accessToken":"b","expiresIn":1}})",
       false, "duplicate field `accessToken` at `tokens`"},
      {R"({"user":{"id":"u","role":"r","email":null,"email":"e"},"tokens":["a",1]})", false,
       "duplicate field `email` at `user`"},
      {R"({"user":{"id":"u","role":"r"},"user":{"id":"v","role":"r"},"tokens":["a",1]})", false,
       "duplicate field `user`"},
      // Repeats of unknown keys, and inside skipped values, are no fault.
      {R"({"x":1,"x":2,"user":{"id":"u","role":"r","n":{"a":1,"a":2}},"tokens":["a",1]})", true,
       ""},
  };
  for (const auto& c : cases) {
    auto from_text = parse_record<Session>(c.text);
    EXPECT_EQ(from_text.has_value(), c.reads_from_text) << c.text;
    if (!from_text) {
      EXPECT_EQ(from_text.error().description, c.description);
    }
    // A generic value keeps the last of repeated keys, so reading it succeeds.
    auto value = parse_json(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(read_record<Session>(*value).has_value()) << c.text;
  }
  auto last = read_record<Session>(parse_json(cases[0].text).value());
  EXPECT_EQ(last->tokens.access_token, "b");
}

TEST(JsonRecordTest, SignedIntegersTakeDigitsOnlyWithinRange) {
  struct Case {
    const char* number;
    std::optional<std::int64_t> value;
  };
  // An empty value means that reading must fail. 3600.0 and 36e2 equal 3600 but are not spelled as
  // digits alone; 9223372036854775808 is INT64_MAX + 1, which would fit an unsigned field but not
  // this one.
  const Case cases[] = {
      {"3600", 3600},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"3600.0", std::nullopt},
      {"36e2", std::nullopt},
      {"-0", std::nullopt},
      {"\"3600\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"accessToken":"a","expiresIn":)") + c.number + "}";
    auto tokens = parse_record<Tokens>(text);
    EXPECT_EQ(tokens.has_value(), c.value.has_value()) << c.number;
    if (tokens && c.value) {
      EXPECT_EQ(tokens->expires_in, *c.value);
    }
  }
}

TEST(JsonRecordTest, UnsignedIntegersTakeNoSign) {
  struct Case {
    const char* number;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"3.0", std::nullopt},
      {"1e2", std::nullopt},
      {"\"7\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":"b","documentCount":)") + c.number + "}";
    auto base = parse_record<Base>(text);
    EXPECT_EQ(base.has_value(), c.value.has_value()) << c.number;
    if (base && c.value) {
      EXPECT_EQ(base->document_count, *c.value);
    }
  }
  EXPECT_EQ(parse_record<Base>(R"({"id":"b"})").value().document_count, 0u);
}

TEST(JsonRecordTest, ArrayFormLengthFollowsPresence) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Optional places must be filled, with null for none.
  for (const auto& c : {Case{R"(["u1",null,"member"])", true}, Case{R"(["u1","member"])", false},
                        Case{R"(["u1",null,"member",1])", false}}) {
    EXPECT_EQ(parse_record<User>(c.text).has_value(), c.reads) << c.text;
  }
  // Nested records in either form.
  for (const auto& c : {Case{R"({"user":["u",null,"r"],"tokens":["a",1]})", true},
                        Case{R"([["u",null,"r"],{"accessToken":"a","expiresIn":1}])", true},
                        Case{R"([["u",null,"r"]])", false}}) {
    // The form is chosen for each record by itself: an object may hold tokens as an array, and an
    // array may hold tokens as an object. One element is too few for Session's two required
    // fields.
    EXPECT_EQ(parse_record<Session>(c.text).has_value(), c.reads) << c.text;
  }

  // The brackets nest as record, messages list, then one Turn, so hi lands in the content of
  // messages[0]. With two elements, knowledgeBaseIds is left out and base_ids stays empty.
  auto ask3 = parse_record<Ask>(R"(["r1",[["user","hi"]]])");
  ASSERT_TRUE(ask3.has_value()) << ask3.error().description;
  EXPECT_EQ(ask3->messages.size(), 1u);
  EXPECT_EQ(ask3->messages[0].content, "hi");
  EXPECT_TRUE(ask3->base_ids.empty());
  EXPECT_EQ(parse_record<Ask>(R"(["r1",[],["k"]])").value().base_ids,
            std::vector<std::string>{"k"});
  // The lower bound 2 in the message counts the required fields, and the upper bound 3 adds the
  // defaulted one.
  auto ask5 = parse_record<Ask>(R"(["r1",[],[],1])");
  ASSERT_FALSE(ask5.has_value());
  EXPECT_EQ(ask5.error().description, "invalid length 4, expected 2 to 3 elements");

  // A defaulted field followed by an optional one: every place must be filled.
  EXPECT_TRUE(parse_record<Passage>(R"(["n",null])").has_value());
  // Ask may drop its defaulted place because nothing follows it; here page follows name, so a
  // single element is one short.
  EXPECT_FALSE(parse_record<Passage>(R"(["n"])").has_value());
  EXPECT_TRUE(parse_record<Passage>(R"({})").has_value());
  // A record with only a defaulted field: zero or one element.
  EXPECT_TRUE(parse_record<BaseList>("[]").has_value());
  // From outside in, the brackets are the BaseList, its items and one Base with id b and
  // documentCount 2.
  EXPECT_TRUE(parse_record<BaseList>(R"([[["b",2]]])").has_value());
  EXPECT_FALSE(parse_record<BaseList>("[[],[]]").has_value());
}

TEST(JsonRecordTest, ListsAndDefaultsFollowTheirKindRules) {
  struct Case {
    const char* text;
    bool reads;
    const char* description;
  };
  // Paths grow from the outside in: a list adds its index, a field its name. The array-form turn
  // ["user",null] still reports messages[0].content, so the name comes from the field table and
  // not from the text. With neither requestId nor messages given, the first in field order is
  // reported.
  const Case cases[] = {
      {R"({"requestId":"r","messages":[]})", true, ""},
      {R"({"requestId":"r","messages":[],"knowledgeBaseIds":null})", false,
       "invalid type: null, expected an array at `knowledgeBaseIds`"},
      {R"({"requestId":"r","messages":[],"knowledgeBaseIds":["a",1]})", false,
       "invalid type: integer, expected a string at `knowledgeBaseIds[1]`"},
      {R"({"requestId":"r","messages":[{"role":"user","content":"q"},{"role":"user"}]})", false,
       "missing field `content` at `messages[1]`"},
      {R"({"requestId":"r","messages":[["user",null]]})", false,
       "invalid type: null, expected a string at `messages[0].content`"},
      {R"({"requestId":1,"messages":[]})", false,
       "invalid type: integer, expected a string at `requestId`"},
      {R"({"conversation":"c"})", false, "missing field `requestId`"},
  };
  for (const auto& c : cases) {
    auto ask = parse_record<Ask>(c.text);
    EXPECT_EQ(ask.has_value(), c.reads) << c.text;
    if (!ask) {
      EXPECT_EQ(ask.error().description, c.description);
    }
  }
  // Null in a defaulted non-optional field fails; in an optional one it is none.
  EXPECT_FALSE(parse_record<Passage>(R"({"name":null})").has_value());
  auto passage = parse_record<Passage>(R"({"page":null})");
  ASSERT_TRUE(passage.has_value());
  EXPECT_EQ(passage->name, "");
  EXPECT_FALSE(passage->page.has_value());
  EXPECT_FALSE(parse_record<Passage>(R"({"page":2.5})").has_value());
}

TEST(JsonRecordTest, ValueReaderTakesObjectOrArrayOnly) {
  auto turn = read_record<records::Turn>(nlohmann::json::array({"user", "hi"}));
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(turn->role, "user");
  // The default json() is null. The empty object has an accepted kind and fails for another
  // reason: role and content are missing.
  for (const auto& value : {nlohmann::json(), nlohmann::json(true), nlohmann::json(1),
                            nlohmann::json("user"), nlohmann::json::object()}) {
    EXPECT_FALSE(read_record<records::Turn>(value).has_value()) << value.dump();
  }
}

TEST(JsonWriteTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  const Item item{"q\"b\\s/\x7F\xE4\xB8\xAD" + all_controls, 7, true, std::nullopt};
  EXPECT_EQ(write_record(item),
            "{\"name\":\"q\\\"b\\\\s/\x7F\xE4\xB8\xAD"
            "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\","
            "\"count\":7,\"available\":true,\"location\":null}");
  std::string out = "[";
  // append_record adds to what the buffer holds. The first bracket is the one put there above, the
  // second belongs to the vector, and the outer one is left for the caller to close.
  append_record(out, std::vector<Item>{{"a", 0, false, "p. 3"}});
  EXPECT_EQ(out, R"([[{"name":"a","count":0,"available":false,"location":"p. 3"}])");
}

TEST(JsonWriteTest, GenericMapsGoInByteOrderOfKeysAndOrderedOnesAsBuilt) {
  nlohmann::json map;
  map["platform"] = "linux";
  map["\xC3\xA9"] = 1;  // é: its bytes sort after every ASCII key
  map["Zeta"] = nullptr;
  map["appVersion"] = "0.1.0";
  // nlohmann reads a braced list of pairs that start with a string as an object, so b becomes an
  // object whose keys are sorted like the outer ones.
  map["b"] = {{"y", 1}, {"x", 2}};
  // Upper-case Z is byte 0x5A and lower-case a is 0x61, so Zeta goes first; an order that ignored
  // case would put it after platform.
  EXPECT_EQ(write_json(map),
            "{\"Zeta\":null,\"appVersion\":\"0.1.0\",\"b\":{\"x\":2,\"y\":1},"
            "\"platform\":\"linux\",\"\xC3\xA9\":1}");
  nlohmann::ordered_json ordered;
  ordered["type"] = "delta";
  ordered["requestId"] = "r";
  ordered["text"] = -12;
  EXPECT_EQ(write_json(ordered), R"({"type":"delta","requestId":"r","text":-12})");
}

TEST(JsonWriteTest, WritingNeverFailsOnInvalidUtf8) {
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one:
  // \xFFb would be a single escape.
  const nlohmann::json value = std::string(
      "a\xFF"
      "b");
  // The lone 0xFF becomes U+FFFD, the bytes EF BF BD, and the text around it stays. nlohmann's own
  // dump() throws on such a byte under its default error handler.
  EXPECT_EQ(write_json(value),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonRecordTest, CallersReplaceTheDescriptionWithTheirOwnText) {
  constexpr std::string_view kUnreadable = "unreadable reply";
  // The detailed description gives way to the caller's text; a successful result, as in the second
  // call, passes through with its value.
  auto failed = with_fixed_error(parse_record<Tokens>(R"({"accessToken":1})"), kUnreadable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kUnreadable);
  auto read = with_fixed_error(parse_record<Tokens>(R"(["a",5])"), kUnreadable);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->expires_in, 5);
}

TEST(JsonRecordTest, RoundTripsThroughWriteAndRead) {
  const Session session{{"u\n1", "e@x", "r"}, {"tok", -5}};
  const std::string text = write_record(session);
  EXPECT_EQ(
      text,
      R"({"user":{"id":"u\n1","email":"e@x","role":"r"},"tokens":{"accessToken":"tok","expiresIn":-5}})");
  auto back = parse_record<Session>(text);
  ASSERT_TRUE(back.has_value());
  // The structs define no comparison, so the texts are compared instead: the second writing must
  // match the first byte for byte.
  EXPECT_EQ(write_record(*back), text);
}

TEST(JsonConvertTest, KeepsKindsAndOrderAndSurvivesAnyDepth) {
  const auto ordered = nlohmann::ordered_json::parse(
      R"({"b":[1,-2,18446744073709551615,0.5,"s",true,null,{}],"a":{"z":[],"y":1}})");
  const auto sorted = convert_json<nlohmann::json>(ordered);
  EXPECT_EQ(write_json(sorted),
            R"({"a":{"y":1,"z":[]},"b":[1,-2,18446744073709551615,0.5,"s",true,null,{}]})");
  EXPECT_TRUE(sorted["b"][1].is_number_integer());
  EXPECT_TRUE(sorted["b"][2].is_number_unsigned());
  // Going back does not restore the first order: the source is the sorted value, so b stays after
  // a. The expected text is therefore taken from parsing the sorted output.
  const auto back = convert_json<nlohmann::ordered_json>(sorted);
  EXPECT_EQ(write_json(back), write_json(nlohmann::ordered_json::parse(write_json(sorted))));

  // One recursive call per level would need 100,000 stack frames here, so parsing, converting and
  // measuring are all put to the test by this value.
  const std::size_t depth = 100'000;
  auto deep = parse_json(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(deep.has_value());
  const auto copy = convert_json<nlohmann::ordered_json>(*deep);
  // The limit itself is allowed: a value of depth 100000 is not deeper than 100000 but is deeper
  // than 99999, so the two lines pin the exact depth.
  EXPECT_FALSE(nests_deeper_than(copy, depth));
  EXPECT_TRUE(nests_deeper_than(copy, depth - 1));
}

TEST(JsonConvertTest, NestingDepthCountsArraysAndObjects) {
  // A scalar has depth 0 and an empty container 1. In the fourth text the levels are the outer
  // object, the array in a, the object in it and the {} in b, which makes 4; siblings do not add
  // up, so [[],[[]]] is 3.
  const struct {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"1", 0}, {"[]", 1}, {"{}", 1}, {R"({"a":[1,{"b":{}}],"c":2})", 4}, {"[[],[[]]]", 3}};
  for (const auto& c : cases) {
    const auto value = nlohmann::ordered_json::parse(c.text);
    EXPECT_FALSE(nests_deeper_than(value, c.depth)) << c.text;
    // At depth 0 the subtraction would wrap to the largest std::size_t.
    if (c.depth > 0) {
      EXPECT_TRUE(nests_deeper_than(value, c.depth - 1)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kivo::support
