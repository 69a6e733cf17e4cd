/*
 * Drives the SMS code, SMS login and password login commands against a fake HTTP server, from
 * input checks to the stored session. Input is checked and normalised first, then one JSON request
 * goes out, and the status and body of the reply decide between an error text and a session. A
 * session passes through the store before it reaches memory, so the tests look at the server's
 * requests, the store and the component together. Replies are queued before a command runs, and
 * each request uses one up.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "account_cloud.hpp"
#include "auth/auth.hpp"
#include "auth/messages.hpp"
#include "auth/session_store.hpp"
#include "support/json_record.hpp"

namespace kivo::auth {
namespace {

using testing::AccountCloudTest;
using testing::session_body;
using testing::StoreOp;

constexpr const char* kPhone = "13800138000";

// The helpers return a command instead of running it, so tests can put calls in a table or queue
// replies first. Arguments are captured by value and outlive the helper, but `this` is captured
// too, so a command must not outlive its fixture.
class SignInTest : public AccountCloudTest {
 protected:
  using Command = std::function<Result<nlohmann::ordered_json>()>;
  Command sms_send(std::string phone = kPhone) {
    return [this, phone] { return send_sms_code(*auth, phone); };
  }
  Command sms_login(std::string phone = kPhone, std::string code = "123456") {
    return [this, phone, code] { return login_with_sms_code(*auth, phone, code, "0.1.0"); };
  }
  Command password_login(std::string phone = kPhone, std::string password = "secret") {
    return [this, phone, password] {
      return login_with_phone_password(*auth, phone, password, "0.1.0");
    };
  }
};

TEST_F(SignInTest, InputIsCheckedBeforeAnythingIsSent) {
  struct Case {
    Command command;
    std::string_view text;
  };
  // Several rows have two bad inputs to fix the order of checks: phone "12345" with code "12"
  // reports the phone, and so does "123" with an empty password. Full-width digits don't count as
  // digits, while an ideographic space and a tab do count as blank.
  const Case cases[] = {
      {sms_send("+86 138 0013 8000"), kPhoneInvalid},
      {sms_send("１３８００１３８０００"), kPhoneInvalid},
      {sms_login("12345", "12"), kPhoneInvalid},
      {sms_login(kPhone, "12345"), kCodeInvalid},
      {sms_login(kPhone, "1234567"), kCodeInvalid},
      {sms_login(kPhone, "12a456"), kCodeInvalid},
      {password_login("123", ""), kPhoneInvalid},
      {password_login(kPhone, ""), kPasswordMissing},
      {password_login(kPhone, "   "), kPasswordMissing},
      {password_login(kPhone, "\u3000\t"), kPasswordMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.command().error(), c.text);
  }
  // Covers the whole table: no refused input may have reached the server.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(SignInTest, RequestsCarryExactBodiesAndOnlyTheirOwnHeaders) {
  server->on("POST", "/v1/auth/sms-code/send",
             fake::Reply::json(200, R"({"resendAfterSeconds":60})"));
  server->on("POST", "/v1/auth/sms-code/login", fake::Reply::json(200, session_body()));
  server->on("POST", "/v1/auth/phone-password/login", fake::Reply::json(200, session_body()));

  // Spaces and hyphens are dropped from the phone number, and spaces from the code, before
  // sending. The password must arrive exactly as typed, outer blanks included, with only JSON's
  // own escaping added.
  ASSERT_EQ(sms_send("138 0013-8000")()->dump(), R"({"resendAfterSeconds":60})");
  ASSERT_TRUE(sms_login("138 0013 8000", " 12 34 56 ")());
  ASSERT_TRUE(password_login(kPhone, " p\"w\\ 密码 ")());

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/auth/sms-code/send");
  EXPECT_EQ(requests[0].body, R"({"phone":"13800138000"})");
  EXPECT_EQ(requests[1].target, "/v1/auth/sms-code/login");
  // Compared as text, so the alphabetical order of the keys and the lack of whitespace are part of
  // what is checked.
  EXPECT_EQ(requests[1].body, R"({"appVersion":"0.1.0","code":"123456","deviceName":"Kivo Rulo",)"
                              R"("phone":"13800138000","platform":"windows"})");
  EXPECT_EQ(requests[2].target, "/v1/auth/phone-password/login");
  EXPECT_EQ(requests[2].body,
            R"({"appVersion":"0.1.0","deviceName":"Kivo Rulo","password":" p\"w\\ 密码 ",)"
            R"("phone":"13800138000","platform":"windows"})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    std::vector<std::string> names;
    // The HTTP layer's own headers (host, length) may be spelled its way; ours are lower case.
    for (const auto& header : request.headers) {
      std::string name = header.name;
      // These two names are left as received, so a different spelling fails the comparison below.
      // Others are lowered first, because their case belongs to the HTTP library.
      if (name != "accept" && name != "content-type") {
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      names.push_back(name);
    }
    // The list is exact and ordered: an additional header, such as a user agent, would fail here.
    EXPECT_EQ(names,
              (std::vector<std::string>{"host", "accept", "content-type", "content-length"}));
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
}

TEST_F(SignInTest, RefusalTextsPerStatus) {
  struct Case {
    int status;
    std::string body;
    std::string_view sms_send_text;
    std::string_view sms_login_text;
    std::string_view password_text;
  };
  // A 401 has a fixed text for each command and ignores the server's message. Other error statuses
  // show the message, trimmed, or a text with the status number if the body yields none. The
  // registration flag means something only to the SMS login; the password login treats that reply
  // as unrecognised.
  const Case cases[] = {
      {401, R"({"message":"ignored"})", kSmsSendUnauthorized, kSmsLoginUnauthorized,
       kPasswordLoginUnauthorized},
      {429, R"({"message":" 请求过于频繁 "})", "请求过于频繁", "请求过于频繁", "请求过于频繁"},
      {500, "", "登录失败（500）。", "登录失败（500）。", "登录失败（500）。"},
      {502, "<html/>", "登录失败（502）。", "登录失败（502）。", "登录失败（502）。"},
      // 2xx replies that are not the expected record.
      {200, "not json", kUnrecognizedVerification, kUnrecognizedLogin, kUnrecognizedLogin},
      {204, "", kUnrecognizedVerification, kUnrecognizedLogin, kUnrecognizedLogin},
      {200, "{}", kUnrecognizedVerification, kUnrecognizedLogin, kUnrecognizedLogin},
      {200, R"({"resendAfterSeconds":"60"})", kUnrecognizedVerification, kUnrecognizedLogin,
       kUnrecognizedLogin},
      {200, R"({"requiresRegistration":true})", kUnrecognizedVerification, kRequiresRegistration,
       kUnrecognizedLogin},
  };
  for (const auto& c : cases) {
    // One reply for each of the three commands below. They must be queued anew in each pass, as
    // every command uses up one.
    server->enqueue(fake::Reply::json(c.status, c.body));
    server->enqueue(fake::Reply::json(c.status, c.body));
    server->enqueue(fake::Reply::json(c.status, c.body));
    EXPECT_EQ(sms_send()().error(), c.sms_send_text) << c.status << " " << c.body;
    EXPECT_EQ(sms_login()().error(), c.sms_login_text) << c.status << " " << c.body;
    EXPECT_EQ(password_login()().error(), c.password_text) << c.status << " " << c.body;
  }
  EXPECT_EQ(is_logged_in(*auth), false);
  EXPECT_EQ(store.calls(StoreOp::write), 0);
}

TEST_F(SignInTest, ResendDelayIsAtLeastOneSecond) {
  for (const auto& [sent, shown] : {std::pair{"60", 60}, {"0", 1}, {"-5", 1}}) {
    // The value is spliced in without quotes so that the server sends a JSON number; the quoted
    // form is refused, as the table of refusals shows.
    server->enqueue(fake::Reply::json(200, std::string(R"({"resendAfterSeconds":)") + sent + "}"));
    EXPECT_EQ(sms_send()().value().dump(),
              R"({"resendAfterSeconds":)" + std::to_string(shown) + "}");
  }
}

TEST_F(SignInTest, RegistrationFlagOnlyCountsWhenLiterallyTrue) {
  const std::string valid = session_body();
  const auto with_flag = [&](std::string flag) {
    // Dropping the first character of `valid` removes its opening brace, so the flag becomes the
    // first key of an otherwise complete session reply.
    return R"({"requiresRegistration":)" + flag + "," + valid.substr(1);
  };
  // The flag wins even though the reply also carries a usable session, and nothing is stored.
  server->enqueue(fake::Reply::json(200, with_flag("true")));
  EXPECT_EQ(sms_login()().error(), kRequiresRegistration);
  EXPECT_EQ(store.calls(StoreOp::write), 0);
  // A string, a number or null in the flag's place doesn't spoil the reply either: the session
  // beside it is accepted.
  for (const char* flag : {"false", "\"true\"", "1", "null"}) {
    server->enqueue(fake::Reply::json(200, with_flag(flag)));
    EXPECT_TRUE(sms_login()()) << flag;
  }
}

TEST_F(SignInTest, RepeatedKeysKeepTheLastOnTheSmsRoadAndFailOnThePasswordRoad) {
  // `id` appears twice within `user` and everything else is complete, so the repeated key alone
  // decides the outcome. The same body is refused by the password login and accepted by the SMS
  // login with the later value.
  const std::string repeated = R"({"user":{"id":"first","id":"last","role":"m","plan":"p",)"
                               R"("billingStatus":"b"},"tokens":{"accessToken":"a",)"
                               R"("refreshToken":"r","expiresIn":60}})";
  server->enqueue(fake::Reply::json(200, repeated));
  EXPECT_EQ(password_login()().error(), kUnrecognizedLogin);
  server->enqueue(fake::Reply::json(200, repeated));
  auto state = sms_login()();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["user"]["id"], "last");
}

TEST_F(SignInTest, SuccessStoresTheSessionAndReplacesAnEarlierUser) {
  server->enqueue(fake::Reply::json(200, session_body("acc-1", "3600", "user-1")));
  ASSERT_TRUE(password_login()());
  // A lifetime of -3 is raised to one second, hence the expected expiry of clock.now + 1 below.
  server->enqueue(fake::Reply::json(200, session_body("acc-2", "-3", "user-2")));
  auto state = sms_login()();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->dump(), R"({"loggedIn":true,"user":)" + testing::user_body("user-2") + "}");
  auto user = support::parse_record<AuthUser>(testing::user_body("user-2"));
  ASSERT_TRUE(user);
  // One expected value is compared with both the store and memory, so neither may keep anything of
  // user-1.
  const StoredSession expected{"acc-2", "ref-of-acc-2", clock.now + 1, *user};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(session_snapshot(*auth).value(), expected);
}

TEST_F(SignInTest, FailedStoreWriteLeavesMemoryAlone) {
  server->enqueue(fake::Reply::json(200, session_body()));
  store.fail_next(StoreOp::write, "Couldn't access platform secure storage: no service");
  EXPECT_EQ(password_login()().error(),
            "无法安全保存登录状态：Couldn't access platform secure storage: no service");
  // The server had accepted the login, but a session that can't be saved isn't kept in memory
  // either.
  EXPECT_EQ(is_logged_in(*auth), false);
}

TEST_F(SignInTest, UnreachableOrUnusableAddressIsAConnectionFailure) {
  // Three ways to fail before any reply arrives: text that isn't a URL, a local port where no
  // server is expected to listen, and a scheme other than HTTP. All end in the same text.
  for (const char* base : {"not a url", "http://127.0.0.1:1/v1", "ftp://127.0.0.1/v1"}) {
    testing::ScopedBaseUrl env(std::string{base});
    EXPECT_EQ(sms_send()().error(), kConnectFailed) << base;
    EXPECT_EQ(sms_login()().error(), kConnectFailed) << base;
    EXPECT_EQ(password_login()().error(), kConnectFailed) << base;
  }
}

class SignInTimeoutTest : public SignInTest {
 protected:
  // Replaces the options of the base fixture, so that only the tests of this class run with the
  // short limit.
  AuthOptions options() override {
    auto options = clock.options();
    // Long enough for the reply's head to arrive on a loaded machine: the
    // time-out under test is the one that ends the body, after the head.
    options.total_timeout = std::chrono::milliseconds(1500);
    return options;
  }
};

TEST_F(SignInTimeoutTest, TimeOutWhileReadingASuccessBodyIsAnUnrecognisedReply) {
  const std::string body = session_body();
  for (int i = 0; i < 3; ++i) {
    fake::Reply reply = fake::Reply::json(200, "");
    // The server sends the first ten characters and then stalls, so the status 200 is known but
    // the body never completes before the total time-out.
    reply.body = {body.substr(0, 10), body.substr(10)};
    reply.stall_after_parts = 1;
    server->enqueue(reply);
  }
  // Since the head had arrived, the cut-off body counts as an unreadable reply and not as
  // kConnectFailed.
  EXPECT_EQ(sms_send()().error(), kUnrecognizedVerification);
  EXPECT_EQ(sms_login()().error(), kUnrecognizedLogin);
  EXPECT_EQ(password_login()().error(), kUnrecognizedLogin);
}

}  // namespace
}  // namespace kivo::auth
