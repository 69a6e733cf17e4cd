// The stand-in cloud against the real account side: what a developer sees
// when trying the program by hand.

#include "dev-cloud/dev_cloud.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "auth/auth.hpp"
#include "auth/messages.hpp"
#include "auth/session_store.hpp"
#include "auth_test_support.hpp"
#include "memory_credential_store.hpp"

namespace kivo::auth {
namespace {

// Joins DevCloud and the auth component through a real local connection. Both read the same
// FixedClock, so moving it ages the tokens on the two sides together.
class DevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_cloud::DevCloudOptions options;
    // Just this number has its own password; 13800138000 is left on the default so both cases can
    // be tested.
    options.passwords["13900139000"] = "own password";
    options.on_code_sent = [this](const std::string& phone, const std::string& code) {
      // Pairs with the lock in code_for: the code is recorded while the server handles a request
      // and read from the test's thread.
      std::lock_guard lock(mutex);
      codes[phone] = code;
    };
    options.clock = [this] { return clock.now.load(); };
    cloud = std::make_unique<dev_cloud::DevCloud>(std::move(options));
    auto started = fake::FakeHttpServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The handlers go in before the base address is set and the component built, so no account
    // call can meet a server without them.
    cloud->install(*server);
    base_url.emplace(server->url("/v1"));
    auth = init_auth_component(store, clock.options()).value();
  }
  void TearDown() override { server->stop(); }

  std::string code_for(const std::string& phone) {
    std::lock_guard lock(mutex);
    // The key is the number as digits only, without the spaces a user typed. An unknown number
    // yields an empty string, which the size check in the test catches.
    return codes[phone];
  }

  // Declaration order matters: the mutex, codes and clock are destroyed after the cloud whose
  // callbacks use them, and the cloud after the server it is installed on.
  std::mutex mutex;
  std::map<std::string, std::string> codes;
  testing::FixedClock clock;
  testing::MemoryCredentialStore store;
  std::unique_ptr<dev_cloud::DevCloud> cloud;
  std::unique_ptr<fake::FakeHttpServer> server;
  std::optional<testing::ScopedBaseUrl> base_url;
  std::shared_ptr<AuthComponent> auth;
};

TEST_F(DevCloudTest, SmsSignInThenRefreshRotatesTokens) {
  ASSERT_EQ(send_sms_code(*auth, "138 0013 8000")->dump(), R"({"resendAfterSeconds":60})");
  const std::string code = code_for("13800138000");
  ASSERT_EQ(code.size(), 6u);
  // Picks a guess that is sure to differ from the real code. The refused guess does not use the
  // code up, as the sign-in below shows.
  EXPECT_EQ(
      login_with_sms_code(*auth, "13800138000", "000000" == code ? "111111" : "000000", "0.1.0")
          .error(),
      kSmsLoginUnauthorized);
  auto state = login_with_sms_code(*auth, "13800138000", code, "0.1.0");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["user"]["phone"], "13800138000");
  // A code signs in once.
  EXPECT_EQ(login_with_sms_code(*auth, "13800138000", code, "0.1.0").error(),
            kSmsLoginUnauthorized);

  const auto first = session_snapshot(*auth).value().value();
  EXPECT_EQ(first.expires_at, clock.now + 150);
  EXPECT_TRUE(cloud->user_of_access_token(first.access_token));
  // 150 s tokens are handed out for 30 s, then refreshed.
  EXPECT_EQ(refresh_session(*auth, false), first.access_token);
  // 150 - 30 leaves exactly 120 s, the first moment at which the token no longer counts as fresh
  // enough.
  clock.now += 30;
  auto refreshed = refresh_session(*auth, false);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_NE(*refreshed, first.access_token);
  EXPECT_EQ(cloud->user_of_access_token(*refreshed), "13800138000");

  // The refresh token that was used is gone: replaying it signs out.
  ASSERT_TRUE(store_login_session(
      *auth,
      AuthSessionResponse{first.user, TokenPair{first.access_token, first.refresh_token, 1}}));
  // Forced, so the result depends on the replayed refresh token and not on the lifetime left.
  EXPECT_EQ(refresh_session(*auth, true).error(), kSessionExpired);
  EXPECT_EQ(is_logged_in(*auth), false);
}

TEST_F(DevCloudTest, PasswordsPerNumberOrTheDefault) {
  EXPECT_TRUE(login_with_phone_password(*auth, "13800138000", "kivo-dev-password", "0.1.0"));
  // An own password replaces the default for that number instead of adding to it.
  EXPECT_EQ(login_with_phone_password(*auth, "13900139000", "kivo-dev-password", "0.1.0").error(),
            kPasswordLoginUnauthorized);
  EXPECT_TRUE(login_with_phone_password(*auth, "13900139000", "own password", "0.1.0"));
  // The later sign-in has taken the place of the session for 13800138000.
  EXPECT_EQ(session_snapshot(*auth).value()->user.phone, "13900139000");
}

}  // namespace
}  // namespace kivo::auth
