/*
 * Checks both directions of the JSON layer. The request readers get values that are already
 * parsed, while the three response parsers get raw text; either way the result is a record,
 * compared with one built by hand, or an error string. The writers run the other way, appending
 * records to a string that is compared byte for byte. No test shares state with another, so their
 * order does not matter.
 */
#include "ai/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kivo::ai {
namespace {

// Goes through plain nlohmann::json, which keeps object keys sorted, so the key order of the text
// is gone before the reader sees it. Malformed text throws here, before any reader runs.
nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

TEST(ReadAskAiRequest, ObjectAndArrayForms) {
  auto request = read_ask_ai_request(parsed(
      R"({"requestId":"r1","conversationId":"c1","extra":{"x":[1]},
          "messages":[{"role":"user","content":"你好","seen":true}]})"));
  ASSERT_TRUE(request) << request.error();
  // The unknown members extra and seen are skipped. The last field is empty because the request
  // gave no knowledgeBaseIds, which is allowed.
  EXPECT_EQ(*request, (AskAiRequest{"r1", "c1", {{"user", "你好"}}, {}}));

  // In the array form position replaces the key: request id, conversation id, messages, then
  // optional knowledge base ids. Each message may be an array too, role before content.
  auto array = read_ask_ai_request(parsed(R"(["r1","c1",[["user","问题"]]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (AskAiRequest{"r1", "c1", {{"user", "问题"}}, {}}));

  auto with_ids = read_ask_ai_request(parsed(R"(["r1","c1",[],[""," a ","a"]])"));
  ASSERT_TRUE(with_ids);
  // Ids are taken as they come. The empty one stays, and " a " and "a" remain two different ids
  // because nothing is trimmed.
  EXPECT_EQ(with_ids->knowledge_base_ids, (std::vector<std::string>{"", " a ", "a"}));

  // The shell hands the argument as an ordered value.
  auto ordered = read_ask_ai_request(nlohmann::ordered_json::parse(
      R"({"knowledgeBaseIds":["k"],"messages":[],"conversationId":"c","requestId":"r"})"));
  ASSERT_TRUE(ordered);
  // The members arrive in the reverse of the record's order, and ordered_json keeps them so. The
  // reader must therefore look members up by key and not rely on their position.
  EXPECT_EQ(*ordered, (AskAiRequest{"r", "c", {}, {"k"}}));
}

// Gives valid JSON with one array per level: nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadAskAiRequest, DeeplyNestedMembersNeitherCrashNorPass) {
  // 100,000 levels: far past what converting or copying the value
  // recursively would survive on a thread's usual 8 MiB stack.
  const std::string deep = nested(100'000);
  // The deep value sits under the unknown key x twice, once inside a message and once at the top
  // level. Both must be stepped over without descending into them, and the request still reads
  // normally.
  const std::string ignored =
      R"({"requestId":"r","conversationId":"c","messages":[{"role":"u","content":"q","x":)" + deep +
      R"(}],"x":)" + deep + "}";
  auto request = read_ask_ai_request(nlohmann::ordered_json::parse(ignored));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request, (AskAiRequest{"r", "c", {{"u", "q"}}, {}}));

  // Here the deep value takes the place of messages. Its outer array passes as the list, but the
  // single element inside is an array that holds another array where a message is expected, so
  // reading stops there and the error names messages[0].
  const std::string in_a_known_member =
      R"({"requestId":"r","conversationId":"c","messages":)" + deep + "}";
  auto refused = read_ask_ai_request(nlohmann::ordered_json::parse(in_a_known_member));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("messages[0]"), std::string::npos) << refused.error();
  EXPECT_FALSE(read_ask_ai_request(nlohmann::ordered_json::parse(deep)));
}

TEST(ReadAskAiRequest, RefusesWrongShapes) {
  // Each entry is wrong in one way. An absent knowledgeBaseIds is fine but null is not, keys match
  // by exact case, and one bad element spoils its whole list. The array form takes three or four
  // items, so two and five are both refused.
  const char* cases[] = {
      R"({"requestId":"r","conversationId":"c","messages":[],"knowledgeBaseIds":null})",
      R"({"requestId":"r","conversationId":"c","messages":[],"knowledgeBaseIds":["a",1]})",
      R"({"requestId":1,"conversationId":"c","messages":[]})",
      R"({"RequestId":"r","conversationId":"c","messages":[]})",
      R"({"requestId":"r","conversationId":"c","messages":[{}]})",
      R"({"requestId":"r","conversationId":"c","messages":[{"role":"user","content":null}]})",
      R"({"requestId":"r","conversationId":"c","messages":[["user"]]})",
      R"(["r","c",[["user","q"]],[],5])",
      R"(["r","c"])",
      R"("request")",
      R"(null)",
      R"(7)",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(read_ask_ai_request(parsed(text))) << text;
  }
}

TEST(ReadAskAiRequest, NamesTheFirstMissingKeyInTableOrder) {
  auto missing = read_ask_ai_request(parsed(R"({"conversationId":"c"})"));
  ASSERT_FALSE(missing);
  // Both requestId and messages are missing, yet the error may name only the first, so a reader
  // that collects all missing keys would fail here.
  EXPECT_NE(missing.error().find("requestId"), std::string::npos) << missing.error();
  EXPECT_EQ(missing.error().find("messages"), std::string::npos) << missing.error();

  auto turn = read_ai_chat_turn(parsed("{}"));
  ASSERT_FALSE(turn);
  EXPECT_NE(turn.error().find("role"), std::string::npos) << turn.error();
}

TEST(ParseKnowledgeListResponse, FormsDefaultsAndCounts) {
  struct Case {
    std::string body;
    std::optional<std::vector<KnowledgeBaseRecord>> items;  // none: refused
  };
  // The count uses the full unsigned 64-bit range. 18446744073709551615 is accepted, and one more
  // must be refused rather than wrapped to 0 or rounded through a double.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // An absent items or documentCount falls back to an empty list or 0, but null is refused. A
  // count must be written as a plain unsigned integer, so 3.0, 1e2, -0 and "3" all fail. A known
  // key given twice fails even when both values agree. Only whitespace may follow the value. In
  // the array form [[]] is one empty items list, while a second element is too many.
  const Case cases[] = {
      {"{}", std::vector<KnowledgeBaseRecord>{}},
      {"[]", std::vector<KnowledgeBaseRecord>{}},
      {R"({"items":[]})", std::vector<KnowledgeBaseRecord>{}},
      {R"({"items":null})", std::nullopt},
      {R"({"items":[{"id":"a","name":"A","status":"ready","other":[1,{}]}]})",
       std::vector<KnowledgeBaseRecord>{{"a", "A", "ready", 0}}},
      {R"({"items":[["a","A","ready"],["b","B","x",3]]})",
       std::vector<KnowledgeBaseRecord>{{"a", "A", "ready", 0}, {"b", "B", "x", 3}}},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":18446744073709551615}]})",
       std::vector<KnowledgeBaseRecord>{{"a", "A", "s", max}}},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":18446744073709551616}]})",
       std::nullopt},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":3.0}]})", std::nullopt},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":1e2}]})", std::nullopt},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":-1}]})", std::nullopt},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":-0}]})", std::nullopt},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":"3"}]})", std::nullopt},
      {R"({"items":[{"id":"a","name":"A","status":"s","documentCount":null}]})", std::nullopt},
      {R"({"items":[{"id":"a","status":"s"}]})", std::nullopt},
      {R"({"items":[],"items":[]})", std::nullopt},
      {R"({"items":[{"id":"a","id":"b","name":"A","status":"s"}]})", std::nullopt},
      {"{} \t\r\n", std::vector<KnowledgeBaseRecord>{}},
      {"{} x", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"[[]]", std::vector<KnowledgeBaseRecord>{}},
      {"[null]", std::nullopt},
      {"[[],[]]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = parse_knowledge_list_response(c.body);
    // Asserted before either side is dereferenced: past this line, a read value means the case has
    // items too. The message asks for error() only when there is no value, since error() on a
    // success is not allowed.
    ASSERT_EQ(read.has_value(), c.items.has_value()) << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(read->items, *c.items);
    }
  }
}

TEST(ParseKnowledgeSearchResponse, DefaultsNullsAndTheArrayForm) {
  auto empty = parse_knowledge_search_response(R"({"results":[{}]})");
  ASSERT_TRUE(empty) << empty.error();
  // Each field of a search result may be left out of the object form, so {} gives a record equal
  // to a default one.
  EXPECT_EQ(empty->results, (std::vector<KnowledgeSearchRecord>{{}}));

  auto full = parse_knowledge_search_response(
      R"({"results":[{"knowledgeBaseName":"库","documentName":"d.pdf","text":"t",
          "citationId":"c1","page":null,"slide":3,"sheet":null,"section":"节"},
          ["k","d","t","c",2,null,"s",null]]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->results[0],
            (KnowledgeSearchRecord{"库", "d.pdf", "t", "c1", std::nullopt, 3, std::nullopt, "节"}));
  // The array form lists all eight fields in record order, and null in an optional place reads as
  // no value, just as it does under a key.
  EXPECT_EQ(full->results[1],
            (KnowledgeSearchRecord{"k", "d", "t", "c", 2, std::nullopt, "s", std::nullopt}));

  // Null is accepted only for the optional fields, so text refuses it. The array form does not
  // fill in missing items: four of the eight are refused, though an object may omit them.
  for (const char* refused : {R"({"results":[{"text":null}]})", R"({"results":[{"page":2.5}]})",
                              R"({"results":[["k","d","t","c"]]})", R"({"results":null})"}) {
    EXPECT_FALSE(parse_knowledge_search_response(refused)) << refused;
  }
}

TEST(ParseOcrResponse, TextIsRequired) {
  // Empty text is a valid reply at this level, and surrounding spaces and newlines are kept.
  // Trimming, and treating blank text as a failure, happen later in run_text_extraction.
  EXPECT_EQ(parse_ocr_response(R"({"text":""})"), (OcrResponse{""}));
  EXPECT_EQ(parse_ocr_response(R"([" a\n"])"), (OcrResponse{" a\n"}));
  for (const char* refused : {"{}", R"({"text":5})", R"({"text":null})", "[]", "not json"}) {
    EXPECT_FALSE(parse_ocr_response(refused)) << refused;
  }
}

TEST(Writers, EveryKeyInOrderCompactAndUnescapedUtf8) {
  std::string out;
  write_knowledge_base_item({"kb-1", "产品\n手册", "ready", 12, true}, out);
  EXPECT_EQ(out, R"({"id":"kb-1","name":"产品\n手册","status":"ready","documentCount":12,)"
                 R"("available":true})");

  // The writers append and never clear, so the buffer has to be emptied between checks. The two
  // calls that follow rely on this: their objects stand back to back with no separator.
  out.clear();
  write_citation({2, "库", "a\"b\\c", "c-9", std::nullopt}, out);
  write_citation({3, "", "d", "", "第 4 页"}, out);
  EXPECT_EQ(out,
            R"({"index":2,"knowledgeBaseName":"库","documentName":"a\"b\\c","citationId":"c-9",)"
            R"("location":null}{"index":3,"knowledgeBaseName":"","documentName":"d",)"
            R"("citationId":"","location":"第 4 页"})");

  out.clear();
  write_citation({1, "\x01\t", "\x7f", "", std::nullopt}, out);
  EXPECT_EQ(out,
            "{\"index\":1,\"knowledgeBaseName\":\"\\u0001\\t\",\"documentName\":\"\x7f\","
            "\"citationId\":\"\",\"location\":null}");
}

}  // namespace
}  // namespace kivo::ai
