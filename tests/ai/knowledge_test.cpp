/*
 * Checks knowledge search and the knowledge-base list, both their pure steps and the requests
 * around them. A search derives its result limit from the number of bases, posts the query with
 * the session's token, and turns the returned passages into numbered prompt text with matching
 * citations. The list is fetched with a GET, marked for availability and sorted by lower-cased
 * name. A failed search gives an AiError or a cancellation, while a failed list gives only a
 * message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "ai/knowledge_list.hpp"
#include "ai/knowledge_search.hpp"
#include "ai_test_support.hpp"
#include "support/json_write.hpp"

namespace kivo::ai {
namespace {

using fake::Reply;

// Spelled out here in full, so a change to the prompt wording fails the tests. It has no trailing
// line break, because each entry brings its own blank line in front.
constexpr std::string_view kPreamble =
    "以下是用户指定的一个或多个知识库中与当前问题相关的检索片段。请综合相关片段作答，"
    "并在相应结论后标注 [序号]；不要编造片段之外的知识库内容。";

// Leaves page, slide, sheet and section unset, so a test fills in just the place it is about.
KnowledgeSearchRecord passage(std::string base, std::string document, std::string text) {
  KnowledgeSearchRecord record;
  record.knowledge_base_name = std::move(base);
  record.document_name = std::move(document);
  record.text = std::move(text);
  record.citation_id = "c";
  return record;
}

TEST(KnowledgeSearchLimit, FourPerBaseWithinEightAndTwenty) {
  // The limit is four per base, raised to at least 8 and cut to at most 20: one base gives 4 and
  // becomes 8, three give 12, and 100 give 400 and become 20.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 8},  {2, 8},  {3, 12},
                                                       {4, 16}, {5, 20}, {100, 20}};
  for (const auto& [bases, limit] : cases) EXPECT_EQ(knowledge_search_limit(bases), limit);
}

TEST(BuildKnowledgeContext, NumbersEntriesByTheirPlaceInTheResults) {
  // The ideographic space U+3000 counts as blank too, so this passage is left out. It still uses
  // up number 1, and the first entry in the text is [2].
  auto blank = passage("库", "a.pdf", " \n\u3000");
  // The document name keeps its leading space, hence the two spaces after the slash in the
  // expected text. The passage text is trimmed at both ends but keeps its inner line break.
  auto paged = passage("产品库", " 手册.pdf", "  第一段\n第二段  ");
  paged.page = 3;
  paged.slide = 9;  // the page wins
  // A blank base name disappears from the heading together with its slash, while the citation
  // still carries it as it came.
  auto sectioned = passage(" ", "规范.docx", "条款");
  // A blank sheet does not count as a place, so the section is used instead, trimmed.
  sectioned.sheet = "  ";
  sectioned.section = " 第二章 ";
  auto plain = passage("库", "笔记", "无位置");
  auto slides = passage("库", "deck", "s");
  slides.slide = 2;

  const KnowledgeContext context =
      build_knowledge_context({blank, paged, sectioned, plain, slides});
  EXPECT_EQ(context.text, std::string(kPreamble) +
                              "\n\n[2] 产品库 /  手册.pdf · 第 3 页\n第一段\n第二段"
                              "\n\n[3] 规范.docx · 第二章\n条款"
                              "\n\n[4] 库 / 笔记\n无位置"
                              "\n\n[5] 库 / deck · 第 2 页幻灯片\ns");
  // Each index equals the number in the prompt text, which lets a marker such as [3] in an answer
  // be matched to its source. Without a place the location is nullopt, not an empty string.
  EXPECT_EQ(context.citations, (std::vector<Citation>{{2, "产品库", " 手册.pdf", "c", "第 3 页"},
                                                      {3, " ", "规范.docx", "c", "第二章"},
                                                      {4, "库", "笔记", "c", std::nullopt},
                                                      {5, "库", "deck", "c", "第 2 页幻灯片"}}));
}

TEST(BuildKnowledgeContext, SnippetsCountCharactersAndNothingGivesNothing) {
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "字";
  const KnowledgeContext context = build_knowledge_context({passage("", "d", long_text)});
  // The limit is 1800 characters, and 字 takes three bytes in UTF-8, so 5400 bytes remain. A limit
  // counted in bytes would keep only 600 characters.
  const std::string expected_snippet = long_text.substr(0, 1800 * 3);
  EXPECT_EQ(context.text, std::string(kPreamble) + "\n\n[1] d\n" + expected_snippet);

  // Without a usable passage the preamble is left out as well, so the prompt does not announce
  // passages that are not there.
  EXPECT_EQ(build_knowledge_context({}), KnowledgeContext{});
  EXPECT_EQ(build_knowledge_context({passage("a", "b", " ")}), KnowledgeContext{});
}

class KnowledgeSearchTest : public testing::AiFixture {
 protected:
  // The query ends in a space, which must show up unchanged in the request body: trimming is not
  // the search's job.
  StepResult<KnowledgeContext> search(std::vector<std::string> ids, std::stop_token stop = {}) {
    return search_knowledge(state->ai_client, *account, "问题 ", ids, stop);
  }
};

TEST_F(KnowledgeSearchTest, PostsTheSearchWithOneFreshIdInAllThreeHeaders) {
  server->enqueue("POST", path("/knowledge/v1/search"),
                  Reply::json(200, R"({"results":[{"knowledgeBaseName":"库","documentName":"d",)"
                                   R"("text":"片段","citationId":"x","page":1}],"total":1})"));
  auto found = search({"kb-1", "kb-2", "kb-3"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->citations, (std::vector<Citation>{{1, "库", "d", "x", "第 1 页"}}));

  const auto sent = requests_to("/knowledge/v1/search");
  ASSERT_EQ(sent.size(), 1u);
  // Three bases give the limit 12. The keys are in alphabetical order, so the body can be compared
  // as text.
  EXPECT_EQ(sent[0].body,
            R"({"apiVersion":"2026-07-14.v1","knowledgeBaseIds":["kb-1","kb-2","kb-3"],)"
            R"("limit":12,"minScore":0,"query":"问题 ","searchMode":"balanced"})");
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. The same id then has to appear as conversation and message id.
  const std::string id = sent[0].header("x-request-id").value_or("");
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(sent[0].header("x-kivo-conversation-id"), id);
  EXPECT_EQ(sent[0].header("x-kivo-message-id"), id);
  EXPECT_EQ(sent[0].header("x-kivo-call-purpose"), "kivo_rulo_knowledge_search");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream, application/json");
}

TEST_F(KnowledgeSearchTest, FailedAndUnreadableReplies) {
  struct Case {
    Reply reply;
    AiError expected;
  };
  Reply cut = Reply::json(200, R"({"results":[]})");
  // The connection drops inside the body of a 200 reply. That is reported as an unreadable result,
  // not as a network error.
  cut.close_after_bytes = 3;
  // One passage with a null text makes the whole reply unreadable. For an error status, the
  // server's own message is trimmed and its kind kept. A body that is not JSON falls back to the
  // general text for a 502.
  const Case cases[] = {
      {Reply::json(200, "not json"), {"无法读取知识库检索结果。", "client_error"}},
      {Reply::json(200, R"({"results":[{"text":null}]})"),
       {"无法读取知识库检索结果。", "client_error"}},
      {cut, {"无法读取知识库检索结果。", "client_error"}},
      {Reply::json(403, R"({"error":{"message":" 无权访问 ","kind":"kb_forbidden"}})"),
       {"无权访问", "kb_forbidden"}},
      {Reply::text(502, "<html/>"), {"AI 服务暂时不可用，请稍后重试。", "internal_error"}},
  };
  for (const Case& c : cases) {
    server->enqueue("POST", path("/knowledge/v1/search"), c.reply);
    auto found = search({"kb"});
    ASSERT_FALSE(found);
    ASSERT_FALSE(is_cancelled(found.error()));
    EXPECT_EQ(std::get<AiError>(found.error()), c.expected);
  }
  // Empty results are a success.
  server->enqueue("POST", path("/knowledge/v1/search"), Reply::json(200, "{}"));
  EXPECT_EQ(search({"kb"}), KnowledgeContext{});
}

TEST_F(KnowledgeSearchTest, CancelledWhileTheBodyIsRead) {
  std::stop_source stop;
  server->enqueue("POST", path("/knowledge/v1/search"), [&stop](fake::Exchange& exchange) {
    // The head promises 100 bytes but only 12 follow, so the client is still waiting for the body
    // when the stop arrives.
    exchange.send_head(200, {{"Content-Length", "100"}});
    exchange.write(R"({"results":[)");
    stop.request_stop();
    exchange.wait_until_client_gone();
  });
  auto found = search({"kb"}, stop.get_token());
  ASSERT_FALSE(found);
  EXPECT_TRUE(is_cancelled(found.error()));
}

// ---- The knowledge-base list ---------------------------------------------------

TEST(CompareKnowledgeBaseNames, LowerCaseFormsAsBytes) {
  EXPECT_TRUE(compare_knowledge_base_names("alpha", "Beta"));
  // Names that differ only in case compare false both ways, which makes them equal to the sort and
  // lets a stable sort keep their order.
  EXPECT_FALSE(compare_knowledge_base_names("Alpha", "alpha"));
  EXPECT_FALSE(compare_knowledge_base_names("alpha", "Alpha"));
  // "é" starts with a byte above every ASCII letter.
  EXPECT_TRUE(compare_knowledge_base_names("Zeta", "Éclair"));
  EXPECT_TRUE(compare_knowledge_base_names("ab", "abc"));
  // "İ" lower-cases to "i̇", which sorts after "i" and before "j".
  EXPECT_TRUE(compare_knowledge_base_names("i", "İ"));
  EXPECT_TRUE(compare_knowledge_base_names("İ", "j"));
}

TEST(ToKnowledgeBaseItem, AvailableOnlyWhenReadyWithDocuments) {
  // The status must be exactly "ready": a capital letter or a leading space already makes the base
  // unavailable, and so does a count of zero documents.
  const auto items = to_knowledge_base_item({{"a", "A", "ready", 1},
                                             {"b", "B", "ready", 0},
                                             {"c", "C", "Ready", 5},
                                             {"d", "D", " ready", 5},
                                             {"e", "E", "indexing", 5}});
  std::vector<bool> available;
  for (const auto& item : items) available.push_back(item.available);
  EXPECT_EQ(available, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(items[0], (KnowledgeBaseItem{"a", "A", "ready", 1, true}));
}

class KnowledgeListTest : public testing::AiFixture {
 protected:
  std::expected<std::vector<KnowledgeBaseItem>, std::string> fetch() {
    return fetch_knowledge_bases(state->ai_client, *account);
  }
  // Collects the ids, since they tell apart items whose names are equal once lower-cased.
  std::vector<std::string> names(const std::vector<KnowledgeBaseItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
  }
};

TEST_F(KnowledgeListTest, GetsWithTwoHeadersAndSortsStablyByLowerCasedName) {
  server->enqueue(
      "GET", path("/knowledge/v1/bases"),
      Reply::json(200, R"({"items":[{"id":"1","name":"beta","status":"ready","documentCount":2},)"
                       R"({"id":"2","name":"Alpha","status":"ready"},)"
                       R"({"id":"3","name":"Éclair","status":"ready","documentCount":1},)"
                       R"({"id":"4","name":"alpha","status":"ready","documentCount":1},)"
                       R"({"id":"5","name":"Zeta","status":"x","documentCount":1}]})"));
  auto items = fetch();
  ASSERT_TRUE(items) << items.error();
  // Lower-cased, the names sort as alpha, alpha, beta, zeta, éclair. Ids 2 and 4 tie and stay in
  // the order the server sent them.
  EXPECT_EQ(names(*items), (std::vector<std::string>{"2", "4", "1", "5", "3"}));
  // Item 2 came without a documentCount. It is read as 0, which makes the base unavailable
  // although its status is "ready".
  EXPECT_TRUE(support::write_json(knowledge_base_items_to_json(*items))
                  .starts_with(R"([{"id":"2","name":"Alpha","status":"ready","documentCount":0,)"
                               R"("available":false},{"id":"4",)"));

  const auto sent = requests_to("/knowledge/v1/bases");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  std::vector<std::string> header_names;
  for (const auto& header : sent[0].headers) header_names.push_back(header.name);
  // The full list is compared, so a content-type or one of the conversation headers of the model
  // calls would fail here.
  EXPECT_EQ(header_names,
            (std::vector<std::string>{"Host", "accept", "authorization", "x-request-id"}));
  EXPECT_EQ(sent[0].header("accept"), "*/*");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer token-1");
  // A UUID written with its hyphens has 36 characters.
  EXPECT_EQ(sent[0].header("x-request-id").value_or("").size(), 36u);
}

TEST_F(KnowledgeListTest, EmptyListsAndUnreadableReplies) {
  // A missing "items" key and even a bare array count as an empty list, while the null in the next
  // loop has the wrong type and is an error.
  for (const char* body : {R"({"items":[]})", "{}", "[]"}) {
    server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(200, body));
    auto items = fetch();
    ASSERT_TRUE(items) << body;
    EXPECT_TRUE(items->empty());
  }
  for (const char* body : {"", "<html>", R"({"items":null})"}) {
    server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(200, body));
    EXPECT_EQ(fetch(), std::unexpected(std::string("无法读取云知识库列表。"))) << body;
  }
}

TEST_F(KnowledgeListTest, FailuresAreTheMessageAlone) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // A message from the server wins and is trimmed, and its kind is dropped. Without one, the
  // status picks the text: 429 and 503 have wording of their own, while the 404 is shown by its
  // number.
  const Case cases[] = {
      {Reply::text(404, ""), "请求失败（404）。"},
      {Reply::json(403, R"({"error":{"message":"  无权查看  ","kind":"x"}})"), "无权查看"},
      {Reply::json(429, "{}"), "请求过于频繁，请稍后重试。"},
      {Reply::json(503, "{}"), "AI 服务暂时不可用，请稍后重试。"},
  };
  for (const Case& c : cases) {
    server->enqueue("GET", path("/knowledge/v1/bases"), c.reply);
    EXPECT_EQ(fetch(), std::unexpected(c.message));
  }
  server->enqueue("GET", path("/knowledge/v1/bases"), [](fake::Exchange& e) { e.reset(); });
  EXPECT_EQ(fetch(), std::unexpected(std::string("暂时无法连接 Kivo，请检查网络后重试。")));

  set_session(std::nullopt);
  // The log already holds the requests of the cases above, so only an unchanged count shows that
  // nothing was sent.
  const std::size_t before = server->request_count();
  EXPECT_EQ(fetch(), std::unexpected(std::string("请先登录 Kivo。")));
  EXPECT_EQ(server->request_count(), before);
}

TEST_F(KnowledgeListTest, RetriesOnceAfterA401WithTheSameRequestId) {
  server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(401, "{}"));
  server->enqueue("POST", path("/auth/refresh"),
                  Reply::json(200, testing::tokens_reply("token-2")));
  server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(200, "{}"));
  ASSERT_TRUE(fetch());
  const auto sent = requests_to("/knowledge/v1/bases");
  ASSERT_EQ(sent.size(), 2u);
  // The id is made once per fetch, not once per send, so both attempts carry the same one.
  EXPECT_EQ(sent[0].header("x-request-id"), sent[1].header("x-request-id"));
  EXPECT_EQ(sent[1].header("authorization"), "Bearer token-2");
}

TEST_F(KnowledgeListTest, ASecond401SignsOutAndA500DoesNot) {
  server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(401, "{}"));
  server->enqueue("POST", path("/auth/refresh"),
                  Reply::json(200, testing::tokens_reply("token-2")));
  // The resend fails with a 500, so the session now holding token-2 stays. The second round
  // depends on it, because its first 401 has to lead to another refresh.
  server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(500, ""));
  EXPECT_EQ(fetch(), std::unexpected(std::string("AI 服务暂时不可用，请稍后重试。")));
  EXPECT_TRUE(session());

  server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(401, "{}"));
  server->enqueue("POST", path("/auth/refresh"),
                  Reply::json(200, testing::tokens_reply("token-3")));
  server->enqueue("GET", path("/knowledge/v1/bases"), Reply::json(401, ""));
  // The last 401 has an empty body, so the message is the general one for an expired sign-in.
  EXPECT_EQ(fetch(), std::unexpected(std::string("登录已失效，请重新登录。")));
  EXPECT_FALSE(session());
  EXPECT_FALSE(store.holds_session());
}

}  // namespace
}  // namespace kivo::ai
