/*
 * Pins the JSON of the account records in both directions: the exact text the writers produce, and
 * which texts the readers accept. Inputs are put together as strings, not through a JSON library,
 * so repeated keys, number spellings and stray bytes reach the reader as typed. The rules for a
 * user are tested through a stored session wrapped round it. A sign-in reply can also be read from
 * an already parsed value, and that path is held to its own expectations.
 */
#include "auth/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json_parse.hpp"

namespace kivo::auth {
namespace {

// The four keys a user cannot do without; the other five may be missing.
constexpr std::string_view kMinimalUser =
    R"({"id":"u1","role":"member","plan":"pro","billingStatus":"active"})";
// The same user as the writer gives it back: nine keys in a fixed order, with null for each one
// that was missing.
constexpr std::string_view kMinimalUserWritten =
    R"({"id":"u1","email":null,"phone":null,"displayName":null,"role":"member",)"
    R"("organizationId":null,"plan":"pro","billingStatus":"active","membershipExpiresAt":null})";

// The user text goes in unchecked, so callers can pass a broken record, an array or a bare null.
// The fields around it are valid, which leaves the user as the only reason for a refusal.
std::string session_with_user(std::string_view user) {
  return R"({"accessToken":"a","refreshToken":"r","expiresAt":5,"user":)" + std::string(user) + "}";
}

TEST(AuthRecords, MinimalUserReadsWithNonesAndWritesAllNineKeys) {
  auto session = stored_session_from_json(session_with_user(kMinimalUser));
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE(session->user.email);
  EXPECT_FALSE(session->user.display_name);
  EXPECT_FALSE(session->user.membership_expires_at);
  std::string written;
  auth_user_to_json(session->user, written);
  EXPECT_EQ(written, kMinimalUserWritten);
}

TEST(AuthRecords, WritersAreCompactInFieldOrderWithMinimalEscaping) {
  StoredSession session{"acc/ess", "re\"fr\\esh", -42,
                        AuthUser{"", "a@b.c", std::nullopt, "张三\n\t\x1f", "member", "org", "pro",
                                 "active", "2030-01-01T00:00:00Z"}};
  EXPECT_EQ(stored_session_to_json(session),
            R"({"accessToken":"acc/ess","refreshToken":"re\"fr\\esh","expiresAt":-42,"user":)"
            R"({"id":"","email":"a@b.c","phone":null,"displayName":"张三\n\t\u001f",)"
            R"("role":"member","organizationId":"org","plan":"pro","billingStatus":"active",)"
            R"("membershipExpiresAt":"2030-01-01T00:00:00Z"}})");

  EXPECT_EQ(auth_state_to_json(AuthState{}), R"({"loggedIn":false,"user":null})");
  AuthUser minimal{"u1", {}, {}, {}, "member", {}, "pro", "active", {}};
  EXPECT_EQ(auth_state_to_json(AuthState{true, minimal}),
            R"({"loggedIn":true,"user":)" + std::string(kMinimalUserWritten) + "}");
  EXPECT_EQ(verification_send_response_to_json({60}), R"({"resendAfterSeconds":60})");
}

TEST(AuthRecords, UnknownKeysAreSkippedAndNotKeptOnRewrite) {
  auto session = stored_session_from_json(
      R"({"extra":[1,{"x":null}],"accessToken":"a","refreshToken":"r","expiresAt":5,)"
      R"("user":{"id":"u1","role":"member","plan":"pro","billingStatus":"active","more":true}})");
  ASSERT_TRUE(session) << session.error();
  // The rewrite drops extra and more, and gains null for the optional keys the input left out.
  EXPECT_EQ(stored_session_to_json(*session), session_with_user(kMinimalUserWritten));
}

TEST(AuthRecords, TokenPairReaderTable) {
  struct Case {
    std::string body;
    bool reads;
    // Compared only on rows that read; refused rows leave it at 0.
    std::int64_t expires_in = 0;
  };
  // Takes the number as text, so a row can hold 36e2, -0 or a value beyond 64 bits.
  const auto pair = [](std::string expires) {
    return R"({"accessToken":"a","refreshToken":"r","expiresIn":)" + expires + "}";
  };
  // A lifetime must be written as a plain integer that fits in 64 signed bits: 9223372036854775807
  // reads, one more does not, and 3600.0 and 36e2 are refused although they are whole. An array is
  // read by position and must have exactly three items. A known key may appear once, even if its
  // first value was null, while an unknown key may repeat. White space may surround the record,
  // but a byte order mark or further text may not.
  const Case cases[] = {
      {pair("3600"), true, 3600},
      {pair("-5"), true, -5},
      {pair("9223372036854775807"), true, INT64_MAX},
      {pair("-9223372036854775808"), true, INT64_MIN},
      {pair("9223372036854775808"), false},
      {pair("3600.0"), false},
      {pair("36e2"), false},
      {pair("\"3600\""), false},
      {pair("-0"), false},
      {pair("null"), false},
      {" \t\r\n" + pair("1") + "\n ", true, 1},
      {pair("1") + ",", false},
      {pair("1") + pair("1"), false},
      {"\xEF\xBB\xBF" + pair("1"), false},
      {"", false},
      {"   ", false},
      {"null", false},
      {"\"text\"", false},
      {R"(["a","r",7])", true, 7},
      {R"(["a","r"])", false},
      {R"(["a","r",7,8])", false},
      {R"({"accessToken":"a","refreshToken":"r"})", false},
      {R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresIn":1})", false},
      {R"({"accessToken":null,"accessToken":"b","refreshToken":"r","expiresIn":1})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1,"x":1,"x":2})", true, 1},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1,})", false},
      {R"({"accessToken":"\ud800","refreshToken":"r","expiresIn":1})", false},
      {"{\"accessToken\":\"a\x01\",\"refreshToken\":\"r\",\"expiresIn\":1}", false},
  };
  for (const auto& c : cases) {
    auto read = token_pair_from_json(c.body);
    EXPECT_EQ(read.has_value(), c.reads) << c.body;
    // A row that read when it should not is already reported above; the value is checked only
    // where one is expected and present.
    if (read && c.reads) {
      EXPECT_EQ(read->expires_in, c.expires_in) << c.body;
    }
  }
}

TEST(AuthRecords, UserFieldRules) {
  struct Case {
    std::string user;
    bool reads;
  };
  // For an optional field null means the same as leaving it out, but a value of the wrong type is
  // an error and is not treated as null. The array form is stricter than the object form: all nine
  // positions must be there, so eight or ten items fail even if the odd one is null.
  const Case cases[] = {
      {R"({"id":"u1","email":null,"role":"m","plan":"p","billingStatus":"b"})", true},
      {R"({"id":null,"role":"m","plan":"p","billingStatus":"b"})", false},
      {R"({"id":"u1","plan":"p","billingStatus":"b"})", false},
      {R"({"id":"u1","role":"m","plan":3,"billingStatus":"b"})", false},
      {R"({"id":"u1","email":5,"role":"m","plan":"p","billingStatus":"b"})", false},
      {R"({"id":"u1","email":"a","email":"b","role":"m","plan":"p","billingStatus":"b"})", false},
      {R"(["u1",null,null,null,"m",null,"p","b",null])", true},
      {R"(["u1",null,null,null,"m",null,"p","b"])", false},
      {R"(["u1",null,null,null,"m",null,"p","b",null,null])", false},
      {"null", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_session_from_json(session_with_user(c.user)).has_value(), c.reads) << c.user;
  }
}

TEST(AuthRecords, SignInReplyFromTextAndFromValue) {
  const std::string tokens = R"({"accessToken":"a","refreshToken":"r","expiresIn":60})";
  const std::string object =
      R"({"user":)" + std::string(kMinimalUser) + R"(,"tokens":)" + tokens + "}";
  // Only the outer record is an array here; the user and tokens inside stay objects, so the two
  // forms can be mixed from level to level.
  const std::string array = "[" + std::string(kMinimalUser) + "," + tokens + "]";
  auto from_object = auth_session_response_from_json(object);
  auto from_array = auth_session_response_from_json(array);
  ASSERT_TRUE(from_object) << from_object.error();
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_object, *from_array);

  // A repeated key fails when the record reads the text, and keeps its last
  // value when the text went through a generic value first.
  const std::string repeated =
      R"({"user":{"id":"u1","email":"first","email":"last","role":"m","plan":"p",)"
      R"("billingStatus":"b"},"tokens":)" +
      tokens + "}";
  EXPECT_FALSE(auth_session_response_from_json(repeated));
  auto value = support::parse_json(repeated);
  ASSERT_TRUE(value);
  auto from_value = auth_session_response_from_value(std::move(*value));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(from_value->user.email, "last");

  // The exact length of the array form also holds on the path through a parsed value.
  auto too_long = support::parse_json("[" + std::string(kMinimalUser) + "," + tokens + ",1]");
  ASSERT_TRUE(too_long);
  EXPECT_FALSE(auth_session_response_from_value(std::move(*too_long)));
  // A reply without user and tokens is no sign-in reply, even if it is valid JSON with a meaning
  // of its own.
  EXPECT_FALSE(auth_session_response_from_json(R"({"requiresRegistration":true})"));
}

TEST(AuthRecords, VerificationReplyTakesAnyIntegerAndNothingElse) {
  EXPECT_EQ(
      verification_send_response_from_json(R"({"resendAfterSeconds":0})")->resend_after_seconds, 0);
  // The one-item array form is accepted, and the reader sets no lower limit: -5 comes through
  // unchanged, so any range check is up to the caller.
  EXPECT_EQ(verification_send_response_from_json("[-5]")->resend_after_seconds, -5);
  EXPECT_FALSE(verification_send_response_from_json("{}"));
  EXPECT_FALSE(verification_send_response_from_json(R"({"resendAfterSeconds":"60"})"));
  // A fraction is refused, not rounded.
  EXPECT_FALSE(verification_send_response_from_json(R"({"resendAfterSeconds":1.5})"));
}

}  // namespace
}  // namespace kivo::auth
