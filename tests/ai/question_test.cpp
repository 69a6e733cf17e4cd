/*
 * Follows a question from its raw ids to the last message on its channel. run_question registers
 * the request, checks it, searches any chosen knowledge bases, prepares the screenshot, posts the
 * chat request and relays the streamed reply as deltas. Failures before the registration are
 * returned to the caller. Later ones become one closing message on the channel, unless that
 * message cannot be delivered either. The registry in the shared state is what lets a cancellation
 * or a newer question stop a running one.
 */
#include "ai/question.hpp"

#include <gtest/gtest.h>

#include "ai/chat_request.hpp"
#include "ai/request_registry.hpp"
#include "ai/screenshot.hpp"
#include "ai_test_support.hpp"
#include "support/json_write.hpp"

namespace kivo::ai {
namespace {

using fake::Reply;
using testing::delta_block;
using testing::Json;
using testing::stream_reply;

constexpr std::string_view kChat = "/model/chat/stream";
constexpr std::string_view kSearch = "/knowledge/v1/search";

class QuestionTest : public testing::AiFixture {
 protected:
  void SetUp() override {
    AiFixture::SetUp();
    image = file("selection-1.png");
    testing::write_file(image, testing::make_png(16, 12, testing::gradient));
    channel = std::make_shared<testing::RecordingChannel>();
  }

  // The ids and the question are padded with blanks, so each test that expects "req-1" or the bare
  // question also checks the trimming.
  static AskAiRequest question(std::vector<std::string> knowledge_bases = {}) {
    return AskAiRequest{
        " req-1\u3000", " conv-1 ", {{"user", " 这是什么？ "}}, std::move(knowledge_bases)};
  }
  // The channel and the image path are read at the time of the call, so a test can replace either
  // one between two questions.
  std::expected<void, std::string> ask(AskAiRequest request = question()) {
    return run_question(*state, image, std::move(request), channel);
  }
  // True while the registry holds an entry, whichever request it belongs to.
  bool registered() { return state->active_ai_request.lock().value()->has_value(); }

  // Expected messages are built as text, which also fixes the order of their keys. The text goes
  // in without escaping, so it must not contain quotes or line breaks.
  std::string delta(const std::string& text) const {
    return R"({"type":"delta","requestId":"req-1","text":")" + text + R"("})";
  }
  std::string closing(std::string_view type) const {
    return R"({"type":")" + std::string(type) + R"(","requestId":"req-1"})";
  }
  std::string error(std::string_view message, std::optional<std::string_view> kind) const {
    std::string text =
        R"({"type":"error","requestId":"req-1","message":")" + std::string(message) + "\"";
    // Without a kind the key is left out altogether, not written as null.
    if (kind) text += R"(,"kind":")" + std::string(*kind) + "\"";
    return text + "}";
  }

  std::filesystem::path image;
  std::shared_ptr<testing::RecordingChannel> channel;
};

TEST_F(QuestionTest, RelaysTheAnswerAndSendsTheChatRequest) {
  server->enqueue("POST", path(kChat),
                  stream_reply({delta_block("截图里"), delta_block("是一张表。"),
                                "data: {\"type\":\"done\"}\n\n"}));
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{delta("截图里"), delta("是一张表。"), closing("done")}));
  EXPECT_FALSE(registered());

  const auto sent = requests_to(kChat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-request-id"), "req-1");
  EXPECT_EQ(sent[0].header("x-kivo-message-id"), "req-1");
  EXPECT_EQ(sent[0].header("x-kivo-conversation-id"), "conv-1");
  EXPECT_EQ(sent[0].header("x-kivo-call-purpose"), "kivo_rulo_chat");
  const std::string data_url = prepare_image_data_url(image).value();
  // The expected body is built from the trimmed question, and its last argument is empty because
  // no knowledge base was chosen.
  EXPECT_EQ(sent[0].body,
            support::write_json(build_chat_body({{"user", "这是什么？"}}, data_url, "")));
  // The prepared image stays cached for the next question.
  EXPECT_EQ(state->prepared_image.lock().value()->value().data_url, data_url);
}

TEST_F(QuestionTest, AwkwardChunkBoundariesOnTheWire) {
  const std::string first = "data: {\"type\":\"delta\",\"text\":\"你好\"}\r\n\r\n";
  // 你 takes three bytes, so this cut leaves its first byte in one part and the other two in the
  // next. Decoding each part by itself would garble the character.
  const std::size_t inside_char = first.find("你") + 1;
  // The other cuts split the word "data", deliver the blank line that ends an event by itself, and
  // leave the last event without a blank line. CRLF and LF line ends are mixed as well.
  Reply reply = stream_reply({first.substr(0, inside_char), first.substr(inside_char), "da",
                              "ta: {\"type\":\"delta\",\"text\":\"，世界\"}\n", "\n",
                              "data: {\"type\":\"done\"}"});
  // The pause makes it likely that the parts arrive as separate reads instead of being merged on
  // the way.
  reply.delay_between_parts = std::chrono::milliseconds(5);
  server->enqueue("POST", path(kChat), reply);
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{delta("你好"), delta("，世界"), closing("done")}));
}

TEST_F(QuestionTest, RequestIdsBeforeRegistrationRejectAndSendNothing) {
  // A running request that must survive the refusals.
  auto running = begin_ai_request(*state, "running");
  ASSERT_TRUE(running);
  // The first id is empty once trimmed, U+3000 included. The second, with 201 characters, is one
  // over the limit.
  for (const std::string& id : {std::string(" \u3000 "), std::string(201, 'r')}) {
    AskAiRequest request = question();
    request.request_id = id;
    EXPECT_EQ(ask(request), std::unexpected(std::string("请求标识无效。")));
  }
  // A refused id must not reach the registration, which would have cancelled the running request.
  EXPECT_FALSE(running->token.stop_requested());
  EXPECT_TRUE(channel->messages().empty());

  // With the registry unusable the question cannot be registered, so this failure too is returned
  // and leaves the channel silent.
  state->active_ai_request.break_for_test();
  EXPECT_EQ(ask(), std::unexpected(std::string("AI 请求状态暂时不可用。")));
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(QuestionTest, ALongestIdIsAcceptedAndUsedTrimmed) {
  AskAiRequest request = question();
  const std::string id(200, 'i');
  // The limit applies after trimming: 203 characters come in and 200 remain, which is just
  // allowed.
  request.request_id = "  " + id + "\n";
  server->enqueue("POST", path(kChat), stream_reply({"data: {\"type\":\"done\"}\n\n"}));
  ASSERT_TRUE(ask(request));
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{R"({"type":"done","requestId":")" + id + "\"}"}));
  EXPECT_EQ(requests_to(kChat).at(0).header("x-request-id"), id);
}

TEST_F(QuestionTest, ChecksAfterRegistrationEndWithOneErrorMessage) {
  struct Case {
    std::string name;
    AskAiRequest request;
    std::string message;
  };
  AskAiRequest blank_conversation = question();
  blank_conversation.conversation_id = "\t";
  AskAiRequest no_question = question();
  // The conversation ends with the assistant, so there is no question left to answer even though a
  // user message exists.
  no_question.messages = {{"user", "q"}, {"assistant", "a"}};
  AskAiRequest bad_role = question();
  // The last message is a proper question here, so it is the earlier "system" role that fails the
  // check.
  bad_role.messages = {{"system", "x"}, {"user", "q"}};
  const Case cases[] = {
      {"blank conversation id", blank_conversation, "会话标识无效。"},
      {"no question", no_question, "请输入你想问的问题。"},
      {"bad role", bad_role, "对话内容格式无效。"},
      {"knowledge-base id too long", question({std::string(201, 'k')}), "知识库标识无效。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto earlier = begin_ai_request(*state, "earlier");
    ASSERT_TRUE(earlier);
    auto fresh = std::make_shared<testing::RecordingChannel>();
    channel = fresh;
    ASSERT_TRUE(ask(c.request));
    // Registered first: the earlier request was cancelled.
    EXPECT_TRUE(earlier->token.stop_requested());
    EXPECT_EQ(fresh->texts(), (std::vector<std::string>{error(c.message, "client_error")}));
    finish_ai_request(*state, *earlier);
  }
  // All four checks run before any network use, so not even a search was sent.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(QuestionTest, KnowledgeSourcesComeFirstAndFeedThePrompt) {
  server->enqueue(
      "POST", path(kSearch),
      Reply::json(200, R"({"results":[{"knowledgeBaseName":"产品库","documentName":)"
                       R"("手册.pdf","text":"保修两年","citationId":"c-1","page":4}]})"));
  // This stream closes after its delta without a "done" event, and the channel still gets a
  // closing "done".
  server->enqueue("POST", path(kChat), stream_reply({delta_block("保修两年 [1]")}));
  // " kb-1 " and "kb-1" are the same id once trimmed, so two bases are searched and the limit is
  // 8.
  ASSERT_TRUE(ask(question({" kb-1 ", "kb-1", "kb-2"})));
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{
                R"({"type":"sources","requestId":"req-1","sources":[{"index":1,)"
                R"("knowledgeBaseName":"产品库","documentName":"手册.pdf","citationId":"c-1",)"
                R"("location":"第 4 页"}]})",
                delta("保修两年 [1]"), closing("done")}));
  const auto search = requests_to(kSearch);
  ASSERT_EQ(search.size(), 1u);
  EXPECT_NE(search[0].body.find(R"("knowledgeBaseIds":["kb-1","kb-2"],"limit":8)"),
            std::string::npos);
  EXPECT_NE(search[0].body.find(R"("query":"这是什么？")"), std::string::npos);
  const std::string chat_body = requests_to(kChat).at(0).body;
  // The passage sits inside a JSON string of the chat body, so its line breaks appear there as a
  // backslash and an n.
  EXPECT_NE(chat_body.find("\\n\\n[1] 产品库 / 手册.pdf · 第 4 页\\n保修两年"), std::string::npos);
}

TEST_F(QuestionTest, KnowledgeSearchOutcomes) {
  // Nothing found: an empty "sources", then the answer.
  server->enqueue("POST", path(kSearch), Reply::json(200, R"({"results":[]})"));
  server->enqueue("POST", path(kChat), stream_reply({delta_block("答")}));
  ASSERT_TRUE(ask(question({"kb"})));
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{R"({"type":"sources","requestId":"req-1","sources":[]})",
                                      delta("答"), closing("done")}));

  // The search fails: its error, and no chat request.
  channel = std::make_shared<testing::RecordingChannel>();
  server->enqueue("POST", path(kSearch), Reply::json(429, "{}"));
  ASSERT_TRUE(ask(question({"kb"})));
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{error("请求过于频繁，请稍后重试。", "rate_limited")}));
  // The one chat request is from the first half of the test. The failed search added none.
  EXPECT_EQ(requests_to(kChat).size(), 1u);
}

TEST_F(QuestionTest, CancelledWhileSearching) {
  // The handler cancels while the client waits for the search reply. The channel then gets no
  // "sources" message, only the closing one.
  server->enqueue("POST", path(kSearch), [this](fake::Exchange& exchange) {
    (void)cancel_active_ai_request(*state, std::string("req-1"));
    exchange.wait_until_client_gone();
  });
  ASSERT_TRUE(ask(question({"kb"})));
  EXPECT_EQ(channel->texts(), (std::vector<std::string>{closing("cancelled")}));
  EXPECT_TRUE(requests_to(kChat).empty());
}

TEST_F(QuestionTest, CancelledAfterTheSearchSkipsThePreparation) {
  server->enqueue("POST", path(kSearch), Reply::json(200, "{}"));
  // Cancelling from within the delivery of "sources" places the stop exactly between the search
  // and the image preparation. Passing nullopt cancels the active request whatever its id.
  channel->on_send = [this](const Json& message) -> std::optional<std::string> {
    if (message["type"] == "sources") (void)cancel_active_ai_request(*state, std::nullopt);
    return std::nullopt;
  };
  ASSERT_TRUE(ask(question({"kb"})));
  EXPECT_EQ(channel->types(), (std::vector<std::string>{"sources", "cancelled"}));
  // An empty cache shows that the screenshot was never prepared.
  EXPECT_FALSE(state->prepared_image.lock().value()->has_value());
  EXPECT_TRUE(requests_to(kChat).empty());
}

TEST_F(QuestionTest, CancellationMidStreamIsPrompt) {
  // The second delta is held back by the server, so a relay that noticed the cancellation only at
  // the next chunk would hang here.
  Reply reply = stream_reply({delta_block("第一段"), delta_block("never")});
  reply.stall_after_parts = 1;  // until the client goes away
  server->enqueue("POST", path(kChat), reply);
  channel->on_send = [this](const Json& message) -> std::optional<std::string> {
    if (message["type"] == "delta") (void)cancel_active_ai_request(*state, std::nullopt);
    return std::nullopt;
  };
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->texts(), (std::vector<std::string>{delta("第一段"), closing("cancelled")}));
  EXPECT_FALSE(registered());
}

TEST_F(QuestionTest, ANewerRegistrationCancelsAndKeepsItsEntry) {
  Reply reply = stream_reply({delta_block("a"), delta_block("b")});
  reply.stall_after_parts = 1;
  server->enqueue("POST", path(kChat), reply);
  std::optional<AiRequestTicket> newer;
  // The newer registration happens while the running question is delivering its own delta, which
  // cancels that question in mid-stream.
  channel->on_send = [&](const Json& message) -> std::optional<std::string> {
    if (message["type"] == "delta") newer = begin_ai_request(*state, "req-1").value();
    return std::nullopt;
  };
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->types(), (std::vector<std::string>{"delta", "cancelled"}));
  // The same id, but a newer registration: it stays.
  ASSERT_TRUE(registered());
  ASSERT_TRUE(newer);
  // The first run's clean-up must leave the newer ticket alone. Comparing ids would not be enough,
  // since both are "req-1".
  EXPECT_FALSE(newer->token.stop_requested());
}

TEST_F(QuestionTest, FailedSendsAreCancelledAndAnUndeliverableCloseRejects) {
  server->enqueue("POST", path(kChat), stream_reply({delta_block("a"), delta_block("b")}));
  int sends = 0;
  channel->on_send = [&sends](const Json&) -> std::optional<std::string> {
    // Returning a text makes the send fail. The first delta gets through, the second fails and is
    // not recorded, and the third send is the "cancelled" message, which succeeds.
    return ++sends == 2 ? std::optional<std::string>("window closed") : std::nullopt;
  };
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->types(), (std::vector<std::string>{"delta", "cancelled"}));

  server->enqueue("POST", path(kChat), stream_reply({delta_block("a")}));
  // Now every send fails, the closing message included. With no way left to tell the channel, the
  // call returns the reason, and the registration is still cleared.
  channel->on_send = [](const Json&) { return std::optional<std::string>("window closed"); };
  EXPECT_EQ(ask(), std::unexpected(std::string("无法更新问答界面：window closed")));
  EXPECT_FALSE(registered());
}

TEST_F(QuestionTest, RepliesAndTheirMessages) {
  struct Case {
    std::string name;
    Reply reply;
    std::vector<std::string> messages;
  };
  // A stream holding only a comment line counts as an empty answer. An error event without a kind
  // is passed on without one, and whatever follows "done" is ignored.
  const Case cases[] = {
      {"status 299 is relayed",
       [] {
         Reply r = stream_reply({delta_block("ok")});
         // The whole 2xx range counts as success, and 299 is its last value. The next case, 300,
         // is already an error.
         r.status = 299;
         return r;
       }(),
       {delta("ok"), closing("done")}},
      {"status 300 is an error",
       Reply::json(300, "{}"),
       {error("请求失败（300）。", "invalid_request")}},
      {"an error body",
       Reply::json(402, R"({"error":{"message":"额度已用完","kind":"quota_exceeded"}})"),
       {error("额度已用完", "quota_exceeded")}},
      {"no events",
       stream_reply({": ping\n\n"}),
       {error("AI 没有返回内容，请重试。", "empty_response")}},
      {"an error event without kind",
       stream_reply({"data: {\"type\":\"error\",\"message\":\"挂了\"}\n\n"}),
       {error("挂了", std::nullopt)}},
      {"done before more events",
       stream_reply({"data: {\"type\":\"done\"}\n\n" + delta_block("x")}),
       {closing("done")}},
      {"a body cut short",
       [] {
         Reply r = stream_reply({delta_block("a"), delta_block("b")});
         // The connection drops before the first event is complete, so no delta comes ahead of the
         // network error.
         r.close_after_bytes = 30;
         return r;
       }(),
       {error("暂时无法连接 Kivo，请检查网络后重试。", "network_error")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel = std::make_shared<testing::RecordingChannel>();
    server->enqueue("POST", path(kChat), c.reply);
    ASSERT_TRUE(ask());
    EXPECT_EQ(channel->texts(), c.messages);
  }
}

// A cloud that opens one "data:" line and never ends it, writing until the
// client goes away (or, should it never, until far past any bound).
struct EndlessLine {
  // Being finite, it makes a reader that never gives up fail the test instead of blocking it for
  // good.
  static constexpr std::size_t kFarPastTheBound = 64 * kMaxStreamBlockBytes;
  // Both values are atomic because the handler writes them while the server is running and the
  // test may read them from another thread.
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> client_left{false};

  fake::Handler handler() {
    return [this](fake::Exchange& exchange) {
      exchange.send_head(200,
                         {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
      // Opens a JSON text and never closes it. No line break follows either, so the relay never
      // has a complete event to parse.
      exchange.write_chunk(R"(data: {"type":"delta","text":")");
      const std::string piece(64 * 1024, 'x');
      while (sent < kFarPastTheBound) {
        // A failed write is how the handler learns that the client has closed the connection.
        if (!exchange.write_chunk(piece)) {
          client_left = true;
          return;
        }
        sent += piece.size();
      }
      exchange.finish_chunks();
    };
  }
};

TEST_F(QuestionTest, ALineThatNeverEndsEndsTheAnswerWithAnError) {
  EndlessLine line;
  server->enqueue("POST", path(kChat), line.handler());
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{error("AI 返回了无法识别的内容。", "client_error")}));
  EXPECT_FALSE(registered());
  server->stop();  // waits for the handler to see the closed connection
  // The question must drop the connection once the bound is passed, not read the rest of the
  // stream and throw it away.
  EXPECT_TRUE(line.client_left);
}

TEST_F(QuestionTest, ALineThatNeverEndsHoldsAtMostTheBoundAndAChunk) {
  EndlessLine line;
  server->enqueue("POST", path(kChat), line.handler());
  // Sends through the plain client and feeds the relay by hand, because run_question gives no view
  // of how much the relay is holding.
  auto response = state->ai_client.send({"POST", server->url(path(kChat)), {}, "{}"}, {});
  ASSERT_TRUE(response) << response.error().text;
  AnswerRelay relay("req-1", channel);
  std::optional<QuestionOutcome> outcome;
  while (!outcome) {
    auto chunk = response->next_chunk({});
    ASSERT_TRUE(chunk) << chunk.error().text;
    // If the line did come to an end, the relay had refused nothing by then, and the loop stops
    // here.
    ASSERT_TRUE(*chunk) << "the endless line ended";
    outcome = relay.feed(**chunk);
    // Up to one whole chunk may be taken in on top of the bound. What matters is that the buffer
    // does not grow with the amount the server has sent.
    ASSERT_LE(relay.buffered_bytes(), kMaxStreamBlockBytes + 3 + (*chunk)->size());
  }
  const QuestionOutcome refused = AiError{"AI 返回了无法识别的内容。", "client_error"};
  EXPECT_EQ(*outcome, refused);
}

TEST_F(QuestionTest, ASecond401SignsOutAndFailsAsUnauthorized) {
  server->enqueue("POST", path(kChat), Reply::json(401, "{}"));
  server->enqueue("POST", path("/auth/refresh"),
                  Reply::json(200, testing::tokens_reply("token-2")));
  server->enqueue("POST", path(kChat), Reply::json(401, ""));
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{error("登录已失效，请重新登录。", "unauthorized")}));
  EXPECT_FALSE(session());

  channel = std::make_shared<testing::RecordingChannel>();
  // The user is signed out now, so the second question fails without a queued reply, and the
  // message asks for a sign-in instead of reporting an expired one.
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->texts(), (std::vector<std::string>{error("请先登录 Kivo。", "unauthorized")}));
}

TEST_F(QuestionTest, TheSerialisedBodyIsBoundedAt1850000Bytes) {
  // The cache answers for the image, so the data URL's length sets the body's.
  const auto body_size = [&](const std::string& url) {
    return support::write_json(build_chat_body({{"user", "这是什么？"}}, url, "")).size();
  };
  const std::string prefix = "data:image/png;base64,";
  // The size of a body whose image data is empty. Each further letter A adds exactly one byte, as
  // it needs no escaping in JSON.
  const std::size_t fixed = body_size(prefix);
  // Fills the cache under the current image path, so the question uses this URL instead of
  // encoding the file. For a body of 1,850,000 bytes it appends 1,850,000 minus fixed letters.
  const auto cache_url = [&](std::size_t body_bytes) {
    *state->prepared_image.lock().value() =
        PreparedImageCache{image, prefix + std::string(body_bytes - fixed, 'A')};
  };

  cache_url(1'850'000);
  server->enqueue("POST", path(kChat), stream_reply({delta_block("ok")}));
  ASSERT_TRUE(ask());
  ASSERT_EQ(requests_to(kChat).size(), 1u);
  EXPECT_EQ(requests_to(kChat)[0].body.size(), 1'850'000u);

  // The limit itself still goes out. One byte more ends in an error before sending, so the count
  // of chat requests stays at one.
  cache_url(1'850'001);
  channel = std::make_shared<testing::RecordingChannel>();
  ASSERT_TRUE(ask());
  EXPECT_EQ(
      channel->texts(),
      (std::vector<std::string>{error("截图内容过大，请缩小截图范围后重试。", "client_error")}));
  EXPECT_EQ(requests_to(kChat).size(), 1u);
}

TEST_F(QuestionTest, AnUnusableImageIsAnErrorMessage) {
  // No file exists at this path. The request is already registered when the image is read, so the
  // failure arrives as a channel message and ask() itself succeeds.
  image = file("missing.png");
  ASSERT_TRUE(ask());
  EXPECT_EQ(channel->texts(),
            (std::vector<std::string>{error("无法读取当前截图。", "client_error")}));
  EXPECT_EQ(server->request_count(), 0u);
}

}  // namespace
}  // namespace kivo::ai
