/*
 * Tests when refresh_session asks the cloud for new tokens and what it leaves in memory and in the
 * credential store, which should agree afterwards. The tests with threads share a pattern: a gate
 * holds back the server's reply, the test waits until the request has been counted, acts on the
 * session, and then opens the gate. Waiting for the count is essential, since without it the
 * action could come before the refresh had started. Sessions last 10 s where a refresh should be
 * due at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "account_cloud.hpp"
#include "auth/auth.hpp"
#include "auth/messages.hpp"
#include "auth/session_store.hpp"

namespace kivo::auth {
namespace {

using testing::AccountCloudTest;
using testing::sample_reply;
using testing::sample_user;
using testing::StoreOp;
using testing::tokens_body;

// Adds a sign-in that stores its session directly and sends nothing, so a test's request count
// covers refreshes alone.
class RefreshTest : public AccountCloudTest {
 protected:
  // Signs in with a token that expires `expires_in` seconds from the fixed now.
  void sign_in(std::int64_t expires_in, std::string access = "acc-old") {
    ASSERT_TRUE(store_login_session(*auth, sample_reply(access, expires_in)));
  }
  // A reply that waits for `gate` before its head.
  static fake::Reply gated(int status, std::string body, std::shared_ptr<fake::Gate> gate) {
    auto reply = fake::Reply::json(status, std::move(body));
    // Held before the head, so the client has no status yet and the refresh stays in flight until
    // the test opens the gate.
    reply.gate_before_head = std::move(gate);
    return reply;
  }
};

TEST_F(RefreshTest, TokenIsKeptOnlyWhileValidForMoreThan120Seconds) {
  // One second above the limit: the stored token comes back without a request.
  sign_in(121);
  EXPECT_EQ(refresh_session(*auth, false), "acc-old");
  EXPECT_EQ(server->request_count(), 0u);

  clock.now += 1;  // now exactly 120 s left
  server->enqueue("POST", "/v1/auth/refresh",
                  fake::Reply::json(200, tokens_body("acc-new", "ref-new", "3600")));
  EXPECT_EQ(refresh_session(*auth, false), "acc-new");
  ASSERT_EQ(server->request_count(), 1u);
}

TEST_F(RefreshTest, ForcedRefreshSendsTheRefreshTokenAloneAndKeepsTheUser) {
  // Ten hours left, so only the force flag can cause the request.
  sign_in(36000);
  server->enqueue(fake::Reply::json(200, tokens_body("acc-new", "ref-new", "0")));
  EXPECT_EQ(refresh_session(*auth, true), "acc-new");

  const auto request = server->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/auth/refresh");
  // The refresh token is the one sample_reply derived from acc-old.
  EXPECT_EQ(request.body, R"({"refreshToken":"refresh-of-acc-old"})");
  EXPECT_FALSE(request.header("authorization"));
  EXPECT_EQ(request.header("content-type"), "application/json");

  // expiresIn 0 counts as one second, so the next call refreshes again.
  const StoredSession expected{"acc-new", "ref-new", clock.now + 1, sample_user()};
  // The reply carries tokens only, so finding sample_user in both places shows that the user was
  // kept from the old session.
  EXPECT_EQ(session_snapshot(*auth).value(), expected);
  EXPECT_EQ(stored(), expected);
}

TEST_F(RefreshTest, NoSessionMeansNoRequest) {
  EXPECT_EQ(refresh_session(*auth, false).error(), kNotSignedIn);
  EXPECT_EQ(refresh_session(*auth, true).error(), kNotSignedIn);
  EXPECT_EQ(server->request_count(), 0u);
  // An unusable session state must be told apart from being signed out, hence a different error
  // from the two above.
  auth->session.break_for_test();
  EXPECT_EQ(refresh_session(*auth, true).error(), kSessionUnavailable);
}

TEST_F(RefreshTest, FailuresLeaveTheSessionAsItWas) {
  struct Case {
    int status;
    std::string body;
    std::string_view text;
  };
  // Refusals speak through the cloud's message or the status text. A 200 that cannot be read as a
  // token pair, a repeated key included, fails with one fixed text.
  const Case cases[] = {
      {500, R"({"message":"维护中"})", "维护中"},
      {503, "", "登录失败（503）。"},
      {200, "not json", kUnrecognizedLogin},
      {200, tokens_body("a", "r", "3600.0"), kUnrecognizedLogin},
      {200, R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresIn":1})",
       kUnrecognizedLogin},
  };
  // 10 s is under the 120 s limit, so even the unforced calls below send a request. As each
  // failure leaves the session alone, every row starts from the same state.
  sign_in(10);
  const auto before = stored();
  for (const auto& c : cases) {
    server->enqueue(fake::Reply::json(c.status, c.body));
    EXPECT_EQ(refresh_session(*auth, false).error(), c.text) << c.body;
    EXPECT_EQ(session_snapshot(*auth).value(), before);
    EXPECT_EQ(stored(), before);
  }
  {
    // Moves the address away for this block only; the guard's end brings back the fixture's server
    // for the write failure below.
    testing::ScopedBaseUrl env(std::string("http://127.0.0.1:1/v1"));
    EXPECT_EQ(refresh_session(*auth, false).error(), kRefreshNetworkFailed);
  }
  // The cloud's reply is good and just the write fails. The new tokens must then stay out of
  // memory too, or memory would hold a session the store does not.
  store.fail_next(StoreOp::write, "Platform secure storage failure: full");
  server->enqueue(fake::Reply::json(200, tokens_body("acc-new", "ref-new", "3600")));
  EXPECT_EQ(refresh_session(*auth, false).error(),
            "无法安全保存登录状态：Platform secure storage failure: full");
  EXPECT_EQ(session_snapshot(*auth).value(), before);
}

TEST_F(RefreshTest, RefusalWith401SignsOut) {
  sign_in(10);
  server->enqueue(fake::Reply::json(401, R"({"message":"whatever"})"));
  // A 401 means the refresh token itself was refused, so unlike the failures above it clears the
  // session. The body's message is ignored.
  EXPECT_EQ(refresh_session(*auth, false).error(), kSessionExpired);
  EXPECT_EQ(auth_state(*auth)->dump(), R"({"loggedIn":false,"user":null})");
  EXPECT_FALSE(stored());
}

TEST_F(RefreshTest, RefusalWith401WhenTheDeleteFailsKeepsTheUserSignedIn) {
  sign_in(10);
  server->enqueue(fake::Reply::json(401, ""));
  // If the credential cannot be deleted, memory keeps the session as well. Clearing memory alone
  // would look like a sign-out that the next start, reading the credential, would undo.
  store.fail_next(StoreOp::remove, "Platform secure storage failure: busy");
  EXPECT_EQ(refresh_session(*auth, false).error(),
            "无法清除登录凭据：Platform secure storage failure: busy");
  EXPECT_EQ(is_logged_in(*auth), true);
  EXPECT_TRUE(stored());
}

TEST_F(RefreshTest, ConcurrentCallersShareOneRequest) {
  sign_in(10);
  auto gate = std::make_shared<fake::Gate>();
  server->on("POST", "/v1/auth/refresh",
             gated(200, tokens_body("acc-new", "ref-new", "3600"), gate));
  auto first = std::async(std::launch::async, [&] { return refresh_session(*auth, false); });
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(10)));
  // This caller gets acc-new whether it waits behind the first or starts after it has finished:
  // the new token has 3600 s left, so no second request is due.
  auto second = std::async(std::launch::async, [&] { return refresh_session(*auth, false); });
  gate->open();
  EXPECT_EQ(first.get(), "acc-new");
  EXPECT_EQ(second.get(), "acc-new");
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(RefreshTest, SignOutDuringTheRequestIsNotUndone) {
  // The late reply is tried both as a success, which must not store its tokens, and as a refusal,
  // which must not clear anything again.
  for (int status : {200, 401}) {
    sign_in(10);
    auto gate = std::make_shared<fake::Gate>();
    server->enqueue(gated(status, tokens_body("acc-new", "ref-new", "3600"), gate));
    // Both counts are taken after the sign-in, because they carry over from one round of the loop
    // to the next.
    const int removes = store.calls(StoreOp::remove);
    const auto requests = server->request_count();
    auto refresh = std::async(std::launch::async, [&] { return refresh_session(*auth, true); });
    ASSERT_TRUE(server->wait_for_requests(requests + 1, std::chrono::seconds(10)));
    // Returns while the reply is still held, so signing out does not wait for the network.
    ASSERT_TRUE(logout_session(*auth));
    gate->open();
    EXPECT_EQ(refresh.get().error(), kNotSignedIn) << status;
    EXPECT_EQ(is_logged_in(*auth), false) << status;
    EXPECT_FALSE(stored()) << status;
    // The one extra removal is the sign-out's own; the refresh adds none.
    EXPECT_EQ(store.calls(StoreOp::remove), removes + 1) << status;
  }
}

TEST_F(RefreshTest, NewerSignInDuringTheRequestStaysInForce) {
  // With 200 the late reply brings tokens for the old session, with 401 it refuses the old refresh
  // token. Neither may touch the session of u2.
  for (int status : {200, 401}) {
    sign_in(10);
    auto gate = std::make_shared<fake::Gate>();
    server->enqueue(gated(status, tokens_body("acc-refreshed", "ref-refreshed", "3600"), gate));
    const auto requests = server->request_count();
    auto refresh = std::async(std::launch::async, [&] { return refresh_session(*auth, true); });
    ASSERT_TRUE(server->wait_for_requests(requests + 1, std::chrono::seconds(10)));
    ASSERT_TRUE(store_login_session(*auth, sample_reply("acc-newer", 3600, sample_user("u2"))));
    gate->open();
    // The newer session's token is fresh; the refreshed copy of the old one is dropped.
    EXPECT_EQ(refresh.get(), "acc-newer") << status;
    EXPECT_EQ(session_snapshot(*auth).value()->user.id, "u2") << status;
    EXPECT_EQ(stored()->access_token, "acc-newer") << status;
  }
}

TEST_F(RefreshTest, SignOutDoesNotWaitForAnotherThreadsKeyringWrite) {
  // The keyring write of a refresh or of a sign-in is held inside the store
  // until sign-out has returned (for at most 10 s, so a sign-out that waits
  // for the write shows as a failure instead of a hang).
  for (const bool by_sign_in : {false, true}) {
    // Comes before the hook is set, as this sign-in writes to the store too and would otherwise be
    // the write that is held.
    sign_in(10);
    std::promise<void> write_entered;
    std::promise<void> sign_out_returned;
    auto returned = sign_out_returned.get_future().share();
    std::atomic<bool> first_write{true};
    std::atomic<bool> held_until_sign_out{false};
    // Only the first write is held; exchange lets later ones through. The store runs the hook
    // outside its own lock, so the removal made by the sign-out can get in meanwhile.
    store.set_hook([&](StoreOp op) {
      if (op != StoreOp::write || !first_write.exchange(false)) return;
      write_entered.set_value();
      held_until_sign_out =
          returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    if (!by_sign_in) server->enqueue(fake::Reply::json(200, tokens_body("a", "r", "3600")));
    // Yields true when the writer ends as it should: the sign-in succeeds, while the refresh finds
    // its session gone.
    auto writer = std::async(std::launch::async, [&] {
      if (by_sign_in) return store_login_session(*auth, sample_reply("acc-in", 3600)).has_value();
      return refresh_session(*auth, true).error() == kNotSignedIn;
    });
    // Makes sure the write is already inside the store before the sign-out starts.
    write_entered.get_future().wait();
    EXPECT_TRUE(logout_session(*auth)) << by_sign_in;
    sign_out_returned.set_value();
    EXPECT_TRUE(writer.get()) << by_sign_in;
    // The hook refers to this round's local variables and has to go before they do.
    store.set_hook(nullptr);
    EXPECT_TRUE(held_until_sign_out) << by_sign_in;
    // The sign-in ended last and stays; the refresh does not undo the
    // sign-out. Either way the keyring ends on what memory holds.
    EXPECT_EQ(is_logged_in(*auth), by_sign_in) << by_sign_in;
    EXPECT_EQ(stored().has_value(), by_sign_in) << by_sign_in;
    if (by_sign_in) {
      EXPECT_EQ(stored(), session_snapshot(*auth).value());
    }
  }
}

TEST_F(RefreshTest, BrokenSessionLockDuringTheRequestDoesNotUndoASignOut) {
  sign_in(10);
  auto gate = std::make_shared<fake::Gate>();
  server->enqueue(gated(200, tokens_body("acc-new", "ref-new", "3600"), gate));
  auto refresh = std::async(std::launch::async, [&] { return refresh_session(*auth, true); });
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(10)));
  // From here the session in memory cannot be used, while the refresh still waits for its reply.
  auth->session.break_for_test();
  // The credential goes; memory can no longer be changed.
  EXPECT_EQ(logout_session(*auth).error(), kSessionUpdateFailed);
  gate->open();
  // The good reply arrives but cannot be checked against the session, so its tokens must not be
  // written to the store.
  EXPECT_EQ(refresh.get().error(), kSessionUnavailable);
  // The next start reads the credential alone: still signed out.
  EXPECT_FALSE(stored());
}

TEST_F(RefreshTest, AbandonedRefreshChangesNothingAndFreesTheLock) {
  sign_in(10);
  const auto before = stored();
  auto gate = std::make_shared<fake::Gate>();
  server->enqueue(gated(200, tokens_body("acc-new", "ref-new", "3600"), gate));
  std::stop_source stop;
  auto refresh = std::async(std::launch::async,
                            [&] { return refresh_session(*auth, false, stop.get_token()); });
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(10)));
  stop.request_stop();
  // Read before the gate opens, so it is the stop request and not the reply that ends the call.
  EXPECT_FALSE(refresh.get());
  gate->open();
  EXPECT_EQ(session_snapshot(*auth).value(), before);
  EXPECT_EQ(stored(), before);

  // The lock is free again at once.
  server->enqueue(fake::Reply::json(200, tokens_body("acc-next", "ref-next", "3600")));
  EXPECT_EQ(refresh_session(*auth, false), "acc-next");
}

TEST_F(RefreshTest, CallerWaitingForTheLockCanGiveUp) {
  sign_in(10);
  auto gate = std::make_shared<fake::Gate>();
  server->enqueue(gated(200, tokens_body("acc-new", "ref-new", "3600"), gate));
  auto holder = std::async(std::launch::async, [&] { return refresh_session(*auth, false); });
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(10)));
  std::stop_source stop;
  // The holder's request has been counted, so it has the lock. The waiter gives up with the same
  // error whether the stop comes before or during its wait.
  auto waiter = std::async(std::launch::async,
                           [&] { return refresh_session(*auth, true, stop.get_token()); });
  stop.request_stop();
  // The gate is still shut here, so the waiter ended without ever getting the lock; the holder
  // then finishes undisturbed.
  EXPECT_EQ(waiter.get().error(), kRefreshCancelled);
  gate->open();
  EXPECT_EQ(holder.get(), "acc-new");
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(RefreshTest, HugeLifetimeSaturates) {
  sign_in(10);
  // Adding this lifetime to a now of 1700000000 would overflow 64 signed bits, so the expiry stops
  // at INT64_MAX.
  server->enqueue(fake::Reply::json(200, tokens_body("a", "r", "9223372036854775807")));
  ASSERT_TRUE(refresh_session(*auth, false));
  EXPECT_EQ(session_snapshot(*auth).value()->expires_at, INT64_MAX);
}

}  // namespace
}  // namespace kivo::auth
