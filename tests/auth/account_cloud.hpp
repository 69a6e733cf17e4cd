/*
 * Runs the auth component against a local server instead of the real cloud. SetUp starts the
 * server, points the base address at its /v1 path and then builds the component over an in-memory
 * store. A test scripts replies with the body builders, calls the component, and compares the
 * session in memory with what reached the store.
 */
#pragma once
// The scriptable stand-in for the account endpoints: a fake HTTP server whose
// address is the cloud base address for the life of the fixture, with reply
// bodies of the shapes the account side reads.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/session_store.hpp"
#include "auth_test_support.hpp"
#include "fake/fake_http_server.hpp"
#include "memory_credential_store.hpp"

namespace kivo::auth::testing {

inline std::string user_body(std::string id = "user-1") {
  return R"({"id":")" + id +
         R"(","email":null,"phone":"13800138000","displayName":"测试","role":"member",)"
         R"("organizationId":null,"plan":"pro","billingStatus":"active","membershipExpiresAt":null})";
}

// expires_in is spliced in as raw JSON text, so a test can send spellings such as 3600.0 that an
// integer argument would lose.
inline std::string tokens_body(std::string access, std::string refresh, std::string expires_in) {
  return R"({"accessToken":")" + access + R"(","refreshToken":")" + refresh + R"(","expiresIn":)" +
         expires_in + "}";
}

inline std::string session_body(std::string access = "acc-new", std::string expires_in = "3600",
                                std::string user_id = "user-1") {
  // access is used twice and therefore not moved: acc-new is paired with ref-of-acc-new.
  return R"({"user":)" + user_body(std::move(user_id)) + R"(,"tokens":)" +
         tokens_body(access, "ref-of-" + access, std::move(expires_in)) + "}";
}

class AccountCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeHttpServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    base_url.emplace(server->url("/v1"));
    auto built = init_auth_component(store, options());
    ASSERT_TRUE(built) << built.error();
    auth = std::move(*built);
  }
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so server may still be null
  // here.
  void TearDown() override {
    if (server) server->stop();
  }
  // Called from SetUp, not from a constructor, so a derived fixture's override takes effect.
  virtual AuthOptions options() { return clock.options(); }

  // Looks into the store directly, past its call counts, hook and injected failures.
  std::optional<StoredSession> stored() const {
    auto secret = store.secret(session_credential_key());
    if (!secret) return std::nullopt;
    return decode_session_secret(*secret);
  }

  // Declared before auth and so destroyed after it: the component's clock callback points into
  // this object.
  FixedClock clock;
  MemoryCredentialStore store;
  std::unique_ptr<fake::FakeHttpServer> server;
  std::optional<ScopedBaseUrl> base_url;
  std::shared_ptr<AuthComponent> auth;
};

}  // namespace kivo::auth::testing
