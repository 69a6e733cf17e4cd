/*
 * Checks the helpers beneath the account calls: cleaning the base address, reducing typed phone
 * numbers to digits, finding the message in an error body, and turning an HTTP response into
 * either itself or a failure text. Tables carry the rules, one row per edge case, and each failed
 * row prints its input or status. The response tests send real requests to a local fake server,
 * because read_auth_response takes over a live response whose body may still be unread.
 */
#include "auth/cloud.hpp"

#include <gtest/gtest.h>

#include <string>

#include "account_cloud.hpp"
#include "auth/messages.hpp"
#include "auth_test_support.hpp"
#include "fake/fake_http_server.hpp"
#include "support/json_parse.hpp"

namespace kivo::auth {
namespace {

using testing::ScopedBaseUrl;

TEST(CloudBaseUrl, EnvironmentTable) {
  const std::string fallback = default_cloud_base_url();
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n", fallback},
      {"/", fallback},
      {"\u3000///\u00A0", fallback},
      {"\xFF"
       "http://bad",
       fallback},
      {"  http://127.0.0.1:9/v1///  ", "http://127.0.0.1:9/v1"},
      {"\u3000https://x.example/v2\u2028", "https://x.example/v2"},
      {"https://x.example/a / ", "https://x.example/a "},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    // The guard lives for one row, so no row sees the address of the row before.
    ScopedBaseUrl env(c.env);
    EXPECT_EQ(cloud_base_url(), c.expected) << c.env.value_or("(unset)");
  }
  // Pins only the shape of the built-in address, leaving its host free to change.
  EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
  EXPECT_TRUE(fallback.ends_with("/v1")) << fallback;
}

TEST(CloudBaseUrl, IsReadAnewEachTime) {
  ScopedBaseUrl env("http://one.example/v1");
  EXPECT_EQ(cloud_base_url(), "http://one.example/v1");
  // Changes the variable while env is alive; a cloud_base_url that cached its first answer would
  // fail the next check.
  ScopedBaseUrl::set("http://two.example/v1/");
  EXPECT_EQ(cloud_base_url(), "http://two.example/v1");
}

TEST(TypedDigits, PhoneAndDigitTable) {
  EXPECT_EQ(digits_only("a1b2 c3-"), "123");
  // Full-width and Arabic-Indic digits are not ASCII digits and are dropped, not converted.
  EXPECT_EQ(digits_only("\uFF11\uFF12\u0661"), "");
  struct Case {
    std::string typed;
    std::optional<std::string> phone;
  };
  // Separators are dropped and exactly eleven digits must remain. "+86 138 0013 8000" leaves
  // thirteen, and is refused because the country code is not stripped.
  const Case cases[] = {
      {"13800138000", "13800138000"},
      {"138 0013 8000", "13800138000"},
      {"138-0013-8000", "13800138000"},
      {"(138)0013\t8000", "13800138000"},
      {"+86 138 0013 8000", std::nullopt},
      {"1380013800", std::nullopt},
      {"138001380001", std::nullopt},
      {"\uFF11\uFF13\uFF18\uFF10\uFF10\uFF11\uFF13\uFF18\uFF10\uFF10\uFF10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto phone = normalize_phone(c.typed);
    if (c.phone) {
      EXPECT_EQ(phone, *c.phone) << c.typed;
    } else {
      EXPECT_EQ(phone.error(), kPhoneInvalid) << c.typed;
    }
  }
}

TEST(ApiErrorMessage, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  // A nested error object is searched before the message beside it, and a blank message counts as
  // absent, so the search moves outward. A string message is trimmed. In an array the first string
  // is taken as it stands, even when empty: [1, null, " x "] gives " x " with its spaces.
  const Case cases[] = {
      {R"({"error":{"message":"  inner  "},"message":"outer"})", "inner"},
      {R"({"error":"bad","message":" outer "})", "outer"},
      {R"({"error":{"message":"   "},"message":"outer"})", "outer"},
      {R"({"error":{"error":{"message":"deep"}},"message":"outer"})", "deep"},
      {R"({"message":"\u3000"})", std::nullopt},
      {R"({"message":["", "later"]})", ""},
      {R"({"message":[1, null, " x "]})", " x "},
      {R"({"message":[1, 2]})", std::nullopt},
      {R"({"message":42})", std::nullopt},
      {R"(["message"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto body = support::parse_json(c.body);
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(api_error_message(*body), c.message) << c.body;
  }
  // A deeply nested body must not exhaust the stack.
  nlohmann::json deep = {{"message", "bottom"}};
  for (int i = 0; i < 20000; ++i) deep = nlohmann::json{{"error", std::move(deep)}};
  // No shallower level has a message to fall back on, so the answer must come from beneath 20000
  // error objects.
  EXPECT_EQ(api_error_message(deep), "bottom");
}

TEST(ReadAuthResponse, StatusTable) {
  auto server = fake::FakeHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  auto client = support::HttpClient::create({});
  ASSERT_TRUE(client);
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> failure;  // none: handed back
  };
  // Only 2xx is handed back, so 300 is already a failure. A 401 speaks with the caller's text even
  // when the body has a message; other failures use the body's trimmed message, or the status text
  // when none can be read.
  const Case cases[] = {
      {200, "{}", std::nullopt},
      {204, "", std::nullopt},
      {299, "x", std::nullopt},
      {300, R"({"message":"moved"})", "moved"},
      {401, R"({"message":"cloud words"})", "given 401 text"},
      {429, R"({"message":"  too many  "})", "too many"},
      {500, "", "登录失败（500）。"},
      {500, "<html>oops</html>", "登录失败（500）。"},
      {503, R"({"error":{"message":"down"}})", "down"},
  };
  for (const auto& c : cases) {
    (*server)->enqueue(fake::Reply::json(c.status, c.body));
    support::HttpRequest request{"POST", (*server)->url("/v1/x"), {}, "{}"};
    auto response = client->send(request, {});
    ASSERT_TRUE(response) << response.error().text;
    auto read = read_auth_response(std::move(*response), "given 401 text");
    if (c.failure) {
      EXPECT_EQ(read.error(), *c.failure) << c.status;
    } else {
      ASSERT_TRUE(read) << c.status;
      EXPECT_EQ(read->read_all({}).value(), c.body) << "the body stays unread for the caller";
    }
  }
  EXPECT_EQ(session_expired_message(), "登录已失效，请重新登录。");
}

TEST(ReadAuthResponse, ARefusalWhoseBodyNeverEndsSpeaksByItsStatus) {
  auto server = fake::FakeHttpServer::start();
  ASSERT_TRUE(server) << server.error();
  // Without a total time-out only the bound ends the read.
  auto client = support::HttpClient::create({});
  ASSERT_TRUE(client);
  (*server)->enqueue(fake::endless_json(500, R"({"message":"never ends"})"));
  auto response = client->send({"POST", (*server)->url("/v1/x"), {}, "{}"}, {});
  ASSERT_TRUE(response) << response.error().text;
  auto read = read_auth_response(std::move(*response), "given 401 text");
  ASSERT_FALSE(read);
  // The message given to the endless reply is not used; the text is the one for a 500 without a
  // readable body.
  EXPECT_EQ(read.error(), "登录失败（500）。");
}

}  // namespace
}  // namespace kivo::auth
