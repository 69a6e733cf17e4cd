/*
 * Checks how AI failures become a message with an optional kind, from sources such as an HTTP
 * status with its parsed JSON body, a plain account text, a transport error or a live reply. The
 * functions that need no network run over tables of cases first; the ReadAiErrorTest fixture then
 * sends requests through the HTTP client to a fake server. Expected AiError values are written
 * with the message before the kind, the reverse of their JSON form.
 */
#include "ai/ai_error.hpp"

#include <gtest/gtest.h>

#include "ai_test_support.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"

namespace kivo::ai {
namespace {

// Text that fails to parse becomes a JSON null, the same value the status table test passes for a
// missing body.
nlohmann::json body_of(std::string_view text) {
  auto value = support::parse_json(text);
  return value ? std::move(*value) : nlohmann::json();
}

// The cases probe the edges of the ranges: 500 and 599 share the service message, while 199, 302
// and 600 get the generic text with their number. 504 takes the 5xx message but the time-out kind,
// so one range check cannot decide both.
TEST(StatusTables, KindAndMessageByStatus) {
  struct Case {
    std::uint16_t status;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {401, "unauthorized", "登录已失效，请重新登录。"},
      {402, "quota_exceeded", "请求失败（402）。"},
      {403, "forbidden", "当前账号暂时无法使用该功能。"},
      {404, "invalid_request", "请求失败（404）。"},
      {408, "provider_timeout", "请求失败（408）。"},
      {413, "image_too_large", "截图内容过大，请缩小截图范围后重试。"},
      {429, "rate_limited", "请求过于频繁，请稍后重试。"},
      {500, "internal_error", "AI 服务暂时不可用，请稍后重试。"},
      {503, "internal_error", "AI 服务暂时不可用，请稍后重试。"},
      {504, "provider_timeout", "AI 服务暂时不可用，请稍后重试。"},
      {599, "internal_error", "AI 服务暂时不可用，请稍后重试。"},
      {600, "invalid_request", "请求失败（600）。"},
      {302, "invalid_request", "请求失败（302）。"},
      {199, "invalid_request", "请求失败（199）。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(kind_for_status(c.status), c.kind);
    EXPECT_EQ(message_for_status(c.status), c.message);
    // Without a body the tables decide.
    EXPECT_EQ(ai_error_from_reply(c.status, nullptr), (AiError{c.message, c.kind}));
  }
}

// Kind and message fall back separately: with status 429, a body whose kind is 7 and whose message
// is usable keeps that message and takes rate_limited from the table.
TEST(AiErrorFromReply, TheBodyNamesKindAndMessage) {
  struct Case {
    std::uint16_t status;
    std::string body;
    AiError expected;
  };
  const Case cases[] = {
      // The error object's kind and trimmed message win whatever the status.
      {500,
       R"({"error":{"kind":"model_overloaded","message":"  忙碌中 \n"}})",
       {"忙碌中", "model_overloaded"}},
      // A kind that is not a string is ignored.
      {429, R"({"error":{"kind":7,"message":"稍等"}})", {"稍等", "rate_limited"}},
      {429, R"({"error":{"kind":null}})", {"请求过于频繁，请稍后重试。", "rate_limited"}},
      {429, R"({"error":{"kind":{"a":1}}})", {"请求过于频繁，请稍后重试。", "rate_limited"}},
      // An empty kind passes through; a blank error message is not replaced by
      // the top-level one.
      {403,
       R"({"message":"顶层","error":{"kind":"","message":" \u3000 "}})",
       {"当前账号暂时无法使用该功能。", ""}},
      // An error member that is a string gives nothing; the top-level message is used.
      {400, R"({"error":"bad","message":"  顶层说明 "})", {"顶层说明", "invalid_request"}},
      {400, R"({"message":"   "})", {"请求失败（400）。", "invalid_request"}},
      {401, R"({"message":["a"]})", {"登录已失效，请重新登录。", "unauthorized"}},
      // A body that is not an object.
      {502, R"(["error"])", {"AI 服务暂时不可用，请稍后重试。", "internal_error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ai_error_from_reply(c.status, body_of(c.body)), c.expected);
  }
}

// The input text is expected back unchanged as the message, whatever kind is found. The two texts
// that end as client_error mention signing in as well, so the mere word for it must not be enough
// for unauthorized.
TEST(ClassifyMessageError, SortsAccountTextsByTheirWords) {
  struct Case {
    std::string text;
    std::string kind;
  };
  const Case cases[] = {
      {"登录已失效，请重新登录。", "unauthorized"},
      {"请先登录 Kivo。", "unauthorized"},
      {"暂时无法刷新登录状态，请检查网络后重试。", "network_error"},
      {"暂时无法连接 Kivo。", "network_error"},
      {"登录状态暂时不可用。", "client_error"},
      {"无法清除登录凭据：boom", "client_error"},
      // The sign-in words are tested first.
      {"网络不通，登录已失效", "unauthorized"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_message_error(c.text), (AiError{c.text, c.kind})) << c.text;
  }
}

TEST(MapTransportError, OnlyATimeOutIsProviderTimeout) {
  using support::HttpErrorKind;
  EXPECT_EQ(map_transport_error({HttpErrorKind::timeout, "Operation timed out"}),
            (AiError{"请求超时，请稍后重试。", "provider_timeout"}));
  // These four kinds give the same network text, so the transport's English wording must not reach
  // the result, not even for a cancelled or invalid request.
  for (const auto kind : {HttpErrorKind::connect, HttpErrorKind::transport,
                          HttpErrorKind::invalid_request, HttpErrorKind::cancelled}) {
    EXPECT_EQ(map_transport_error({kind, "Couldn't connect to server"}),
              (AiError{"暂时无法连接 Kivo，请检查网络后重试。", "network_error"}));
  }
}

// The comparison is on exact text, so an absent kind must appear as null rather than be left out,
// and the newline and quotes in the message must come out escaped.
TEST(WriteAiError, KindFirstAndNullWhenAbsent) {
  EXPECT_EQ(support::write_json(write_ai_error({"没有识别到文字。", "empty_response"})),
            R"({"kind":"empty_response","message":"没有识别到文字。"})");
  EXPECT_EQ(support::write_json(write_ai_error({"x\n\"y\"", std::nullopt})),
            R"({"kind":null,"message":"x\n\"y\""})");
}

// A body that was serialised passes through unchanged; a failure has its cause swapped for a fixed
// client_error text.
TEST(ChatBodyError, DropsTheSerialisersWords) {
  EXPECT_EQ(chat_body_error(std::string("{}")), std::string("{}"));
  auto failed = chat_body_error(std::unexpected(std::string("invalid UTF-8 byte")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (AiError{"无法生成 AI 请求。", "client_error"}));
}

class ReadAiErrorTest : public testing::AiFixture {};

// Text after the JSON object discards the whole body, so the message x is not used, while white
// space around the object is accepted.
TEST_F(ReadAiErrorTest, ReadsTheBodyOrFallsBackToTheTables) {
  struct Case {
    int status;
    std::string body;
    AiError expected;
  };
  const Case cases[] = {
      {403,
       R"({"error":{"message":"套餐已到期","kind":"plan_expired"}})",
       {"套餐已到期", "plan_expired"}},
      {413, "", {"截图内容过大，请缩小截图范围后重试。", "image_too_large"}},
      {502, "<html>Bad Gateway</html>", {"AI 服务暂时不可用，请稍后重试。", "internal_error"}},
      {400, R"({"message":"x"} trailing)", {"请求失败（400）。", "invalid_request"}},
      {400, " \r\n{\"message\":\"有空白\"}\t\n", {"有空白", "invalid_request"}},
  };
  auto client = support::HttpClient::create({}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server->enqueue("GET", "/e", fake::Reply::text(c.status, c.body));
    auto response = client.send({"GET", server->url("/e"), {}, ""}, {});
    // An error status still counts as a successful exchange; send must yield a response before
    // there is a body for read_ai_error to consume.
    ASSERT_TRUE(response);
    EXPECT_EQ(read_ai_error(std::move(*response)), c.expected);
  }
}

TEST_F(ReadAiErrorTest, ABodyCutShortCountsAsNone) {
  fake::Reply reply = fake::Reply::json(429, R"({"error":{"message":"very long"}})");
  // The reply is set to close after 5 bytes, too few to hold the message. The exchange itself must
  // still succeed, and the result then comes from the 429 entries of the tables.
  reply.close_after_bytes = 5;
  server->enqueue("GET", "/e", reply);
  auto client = support::HttpClient::create({}).value();
  auto response = client.send({"GET", server->url("/e"), {}, ""}, {});
  ASSERT_TRUE(response);
  EXPECT_EQ(read_ai_error(std::move(*response)),
            (AiError{"请求过于频繁，请稍后重试。", "rate_limited"}));
}

TEST_F(ReadAiErrorTest, ABodyThatNeverEndsCountsAsNone) {
  // Without a total time-out only the bound ends the read.
  server->enqueue("GET", "/e", fake::endless_json(429, R"({"error":{"message":"never ends"}})"));
  auto client = support::HttpClient::create({}).value();
  auto response = client.send({"GET", server->url("/e"), {}, ""}, {});
  ASSERT_TRUE(response);
  // The message given to the endless body must not appear in the result: a body is used whole or
  // not at all.
  EXPECT_EQ(read_ai_error(std::move(*response)),
            (AiError{"请求过于频繁，请稍后重试。", "rate_limited"}));
}

}  // namespace
}  // namespace kivo::ai
