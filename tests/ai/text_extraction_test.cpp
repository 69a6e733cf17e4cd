/*
 * Runs run_text_extraction against a fake server. A call checks and trims the id, registers the
 * request, gets the image's data URL, posts it with a fixed prompt, and trims the text of the
 * reply. Each test queues a reply, then looks at the result, at what the server received and at
 * the active request slot, which must be empty again after both success and failure.
 */
#include "ai/text_extraction.hpp"

#include <gtest/gtest.h>

#include "ai/request_registry.hpp"
#include "ai/screenshot.hpp"
#include "ai_test_support.hpp"
#include "support/json_write.hpp"

namespace kivo::ai {
namespace {

using fake::Reply;

constexpr std::string_view kOcr = "/model/ocr";

class TextExtractionTest : public testing::AiFixture {
 protected:
  void SetUp() override {
    // An override replaces the base version, so it has to be called explicitly, and first, before
    // the fixture's helpers are used.
    AiFixture::SetUp();
    image = file("capture-1.png");
    testing::write_file(image, testing::make_png(16, 12, testing::gradient));
  }
  // The default id has an ideographic space in front and a plain one behind, so trimming must
  // handle both before the id goes into a header.
  std::expected<std::string, AiError> extract(std::string_view id = "\u3000ocr-1 ") {
    return run_text_extraction(*state, image, id);
  }
  bool registered() { return state->active_ai_request.lock().value()->has_value(); }

  std::filesystem::path image;
};

TEST_F(TextExtractionTest, SendsTheImageWithTheInstructionAndTrimsTheText) {
  server->enqueue("POST", path(kOcr),
                  Reply::json(200, R"({"text":" \n第一行\n第二行\t\n","x":1})"));
  // Only the ends are trimmed; the line break between the two lines stays.
  EXPECT_EQ(extract(), std::string("第一行\n第二行"));
  EXPECT_FALSE(registered());

  const auto sent = requests_to(kOcr);
  ASSERT_EQ(sent.size(), 1u);
  for (const char* header : {"x-request-id", "x-kivo-conversation-id", "x-kivo-message-id"}) {
    EXPECT_EQ(sent[0].header(header), "ocr-1") << header;
  }
  EXPECT_EQ(sent[0].header("x-kivo-call-purpose"), "kivo_rulo_ocr");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream, application/json");
  const std::string prompt =
      "请完整提取截图中的所有可见文字，按原始阅读顺序输出，保留段落和表格结构；"
      "不要解释、总结或添加说明。";
  // The prompt has 49 characters of three UTF-8 bytes each, 147 in all, which catches an
  // accidental edit or a wrong source encoding.
  EXPECT_EQ(prompt.size(), 147u);
  EXPECT_EQ(sent[0].body, R"({"image":{"dataUrl":")" + prepare_image_data_url(image).value() +
                              R"("},"prompt":")" + prompt + R"("})");
}

TEST_F(TextExtractionTest, FailuresWithTheirKinds) {
  struct Case {
    std::string name;
    Reply reply;
    AiError expected;
  };
  Reply cut = Reply::json(200, R"({"text":"long enough to be cut"})");
  // The status line still says 200, so the failure shows only while the body is read, and it is
  // reported like an unreadable result.
  cut.close_after_bytes = 4;
  const Case cases[] = {
      {"blank text",
       Reply::json(200, R"({"text":" \u3000\n"})"),
       {"没有识别到文字。", "empty_response"}},
      {"empty text", Reply::json(200, R"({"text":""})"), {"没有识别到文字。", "empty_response"}},
      {"not json", Reply::json(200, "text"), {"无法读取文字提取结果。", "client_error"}},
      {"no text", Reply::json(200, "{}"), {"无法读取文字提取结果。", "client_error"}},
      {"text is a number",
       Reply::json(200, R"({"text":3})"),
       {"无法读取文字提取结果。", "client_error"}},
      {"body cut short", cut, {"无法读取文字提取结果。", "client_error"}},
      {"413", Reply::json(413, ""), {"截图内容过大，请缩小截图范围后重试。", "image_too_large"}},
      {"300", Reply::json(300, ""), {"请求失败（300）。", "invalid_request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->enqueue("POST", path(kOcr), c.reply);
    EXPECT_EQ(extract(), std::unexpected(c.expected));
    EXPECT_FALSE(registered());
  }
  // Together with the 300 case this fixes the upper edge of success: 299 is still read as a normal
  // reply.
  server->enqueue("POST", path(kOcr), Reply::json(299, R"({"text":"ok"})"));
  EXPECT_EQ(extract(), std::string("ok"));
}

TEST_F(TextExtractionTest, RefusalsBeforeRegistrationLeaveTheRunningRequest) {
  auto running = begin_ai_request(*state, "running");
  ASSERT_TRUE(running);
  // Two spaces trim down to an empty id, and 201 characters are too many.
  for (const std::string& id : {std::string("  "), std::string(201, 'x')}) {
    EXPECT_EQ(extract(id), std::unexpected(AiError{"请求标识无效。", "client_error"}));
  }
  // Registering would have stopped this request, so an untouched token proves the id is checked
  // first.
  EXPECT_FALSE(running->token.stop_requested());

  state->active_ai_request.break_for_test();
  EXPECT_EQ(extract(), std::unexpected(AiError{"AI 请求状态暂时不可用。", "client_error"}));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(TextExtractionTest, CancelledWhileWaitingForTheReply) {
  server->enqueue("POST", path(kOcr), [this](fake::Exchange& exchange) {
    (void)cancel_active_ai_request(*state, std::nullopt);
    // The handler never replies. The call can return only because the cancel interrupts its wait.
    exchange.wait_until_client_gone();
  });
  EXPECT_EQ(extract(), std::unexpected(AiError{"已取消提取文字。", "cancelled"}));
  EXPECT_FALSE(registered());
}

TEST_F(TextExtractionTest, TheBodyBoundAndTheSession) {
  const std::string prefix = "data:image/png;base64,";
  // Measures the JSON around an empty payload. Each added 'A' needs no escape and costs one byte,
  // so the body below is exactly 1,850,001 bytes, one over the bound. Planting the URL in the
  // cache avoids the image size limits, which would never allow one this long.
  const std::size_t fixed = support::write_json(build_ocr_body(prefix)).size();
  *state->prepared_image.lock().value() =
      PreparedImageCache{image, prefix + std::string(1'850'001 - fixed, 'A')};
  // The message equals that of a 413 reply, but the kind is client_error, because the body is
  // refused before anything is sent.
  EXPECT_EQ(extract(),
            std::unexpected(AiError{"截图内容过大，请缩小截图范围后重试。", "client_error"}));
  EXPECT_EQ(server->request_count(), 0u);

  *state->prepared_image.lock().value() =
      PreparedImageCache{image, prefix + std::string(1'850'000 - fixed, 'A')};
  server->enqueue("POST", path(kOcr), Reply::json(200, R"({"text":"x"})"));
  EXPECT_EQ(extract(), std::string("x"));
  EXPECT_EQ(requests_to(kOcr).at(0).body.size(), 1'850'000u);

  set_session(std::nullopt);
  // The image is still cached and valid, so the missing session alone causes this error.
  EXPECT_EQ(extract(), std::unexpected(AiError{"请先登录 Kivo。", "unauthorized"}));
}

}  // namespace
}  // namespace kivo::ai
