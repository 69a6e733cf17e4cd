/*
 * Checks the authorized send, which posts a call's JSON body with the session's token, refreshes
 * that token when it is about to expire or has been refused, and gives back the HTTP response, an
 * AiError or a cancellation. Replies are queued on a local server by method and path, and the
 * recorded requests show what was sent. The session and its store are checked as well, because a
 * refusal can sign the user out.
 */
#include "ai/gateway.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ai/authorized_send.hpp"
#include "ai_test_support.hpp"
#include "support/json_write.hpp"

namespace kivo::ai {
namespace {

using fake::Reply;

class GatewayTest : public testing::AiFixture {
 protected:
  // The body names b before a on purpose: the default nlohmann::json object sorts its keys, so the
  // sent text must start with a.
  GatewayCall call() const {
    return GatewayCall{"/model/ocr", nlohmann::json{{"b", 1}, {"a", "中"}}, "req-1", "conv-1",
                       "kivo_rulo_ocr"};
  }
  StepResult<support::HttpResponse> send(std::stop_token stop = {}) {
    return send_authorized_request(state->ai_client, *account, call(), stop);
  }
  void refresh_replies(std::string access) {
    server->enqueue("POST", path("/auth/refresh"), Reply::json(200, testing::tokens_reply(access)));
  }
  // A success or a cancellation yields an empty AiError, so the caller's comparison fails instead
  // of std::get throwing on the wrong alternative.
  static AiError error_of(const StepResult<support::HttpResponse>& result) {
    EXPECT_FALSE(result);
    if (result || is_cancelled(result.error())) return {};
    return std::get<AiError>(result.error());
  }
};

// Drops Host and content-length, which do not come from the call's own header list, and keeps the
// order of the others for exact comparison.
std::vector<fake::Header> program_headers(const fake::RecordedRequest& request) {
  std::vector<fake::Header> headers;
  for (const auto& header : request.headers) {
    if (header.name != "Host" && header.name != "content-length") headers.push_back(header);
  }
  return headers;
}

TEST_F(GatewayTest, PostsTheHeadersInOrderAndTheCompactBody) {
  server->enqueue("POST", path("/model/ocr"), Reply::json(200, "{}"));
  auto response = send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  const auto sent = requests_to("/model/ocr");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/model/ocr");
  // The request id fills both x-request-id and x-kivo-message-id. Comparing whole vectors also
  // catches a changed order or an extra header.
  EXPECT_EQ(program_headers(sent[0]),
            (std::vector<fake::Header>{{"authorization", "Bearer token-1"},
                                       {"accept", "text/event-stream, application/json"},
                                       {"x-request-id", "req-1"},
                                       {"x-kivo-conversation-id", "conv-1"},
                                       {"x-kivo-message-id", "req-1"},
                                       {"x-kivo-call-purpose", "kivo_rulo_ocr"},
                                       {"x-kivo-call-role", "primary"},
                                       {"content-type", "application/json"}}));
  EXPECT_EQ(sent[0].body, R"({"a":"中","b":1})");
}

TEST_F(GatewayTest, RefreshesFirstWhenTheTokenExpiresWithin120Seconds) {
  struct Case {
    std::int64_t expires_in;
    bool refreshes;
  };
  // The limit is inclusive: 120 seconds left refreshes first, 121 does not, and a token that
  // expired 5 seconds ago is treated like one about to expire.
  for (const Case c : {Case{120, true}, Case{121, false}, Case{-5, true}}) {
    SCOPED_TRACE(c.expires_in);
    set_session(testing::signed_in_session("token-1", now + c.expires_in));
    // The request log keeps growing over the cases, so each case compares with the count taken
    // before it.
    const std::size_t before = requests_to("/auth/refresh").size();
    if (c.refreshes) refresh_replies("token-2");
    server->enqueue("POST", path("/model/ocr"), Reply::json(200, "{}"));
    ASSERT_TRUE(send());
    EXPECT_EQ(requests_to("/auth/refresh").size(), before + (c.refreshes ? 1 : 0));
    EXPECT_EQ(requests_to("/model/ocr").back().header("authorization"),
              c.refreshes ? "Bearer token-2" : "Bearer token-1");
  }
}

TEST_F(GatewayTest, A401IsRefreshedAndSentOnceMore) {
  // Replies for one path are used in the order they were queued: the first send gets the 401, the
  // resend after the refresh gets the 200.
  server->enqueue("POST", path("/model/ocr"), Reply::json(401, "{}"));
  refresh_replies("token-2");
  server->enqueue("POST", path("/model/ocr"), Reply::json(200, R"({"text":"ok"})"));
  auto response = send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 200);
  const auto sent = requests_to("/model/ocr");
  ASSERT_EQ(sent.size(), 2u);
  // Only the token differs between the two sends.
  auto first = program_headers(sent[0]);
  auto second = program_headers(sent[1]);
  EXPECT_EQ(first[0].value, "Bearer token-1");
  EXPECT_EQ(second[0].value, "Bearer token-2");
  // The authorization header comes first in the list. With it removed, everything else must match,
  // including the request id.
  first.erase(first.begin());
  second.erase(second.begin());
  EXPECT_EQ(first, second);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(session()->access_token, "token-2");
}

TEST_F(GatewayTest, ASecond401SignsOutAndIsHandedBack) {
  server->enqueue("POST", path("/model/ocr"), Reply::json(401, "{}"));
  refresh_replies("token-2");
  server->enqueue("POST", path("/model/ocr"), Reply::json(401, R"({"message":"revoked"})"));
  auto response = send();
  // The refusal comes back as a response and not as an AiError, so the caller can still read what
  // the server said.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 401);
  // Signing out clears both the session in memory and the stored one.
  EXPECT_FALSE(session());
  EXPECT_FALSE(store.holds_session());
  // The message is taken from the body. The body names no kind, so the status 401 supplies
  // "unauthorized".
  EXPECT_EQ(read_ai_error(std::move(*response)), (AiError{"revoked", "unauthorized"}));
}

TEST_F(GatewayTest, A401Then500KeepsTheUserSignedIn) {
  server->enqueue("POST", path("/model/ocr"), Reply::json(401, "{}"));
  refresh_replies("token-2");
  // Only a 401 on the resend signs out. A 500 says nothing about whether token-2 is valid.
  server->enqueue("POST", path("/model/ocr"), Reply::json(500, ""));
  auto response = send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 500);
  EXPECT_TRUE(session());
  EXPECT_TRUE(store.holds_session());
}

TEST_F(GatewayTest, ASecond401DoesNotSignOutASessionThatChangedMeanwhile) {
  server->enqueue("POST", path("/model/ocr"), Reply::json(401, "{}"));
  refresh_replies("token-2");
  // While the resend is in flight, the user signs in again (or another call
  // refreshes): the refusal of token-2 says nothing about the new session.
  server->enqueue("POST", path("/model/ocr"), [this](fake::Exchange& exchange) {
    // The session is swapped before the 401 is written, so token-9 is already in place when the
    // client handles the refusal of token-2.
    set_session(testing::signed_in_session("token-9"));
    exchange.reply(Reply::json(401, "{}"));
  });
  auto response = send();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 401);
  ASSERT_TRUE(session());
  EXPECT_EQ(session()->access_token, "token-9");
  // Counting removals also catches a store that was cleared and then filled again.
  EXPECT_EQ(store.removals(), 0);
}

TEST_F(GatewayTest, AccountFailuresAreSortedByTheirWords) {
  set_session(std::nullopt);
  EXPECT_EQ(error_of(send()), (AiError{"请先登录 Kivo。", "unauthorized"}));
  EXPECT_EQ(server->request_count(), 0u);

  set_session(testing::signed_in_session());
  // A session that cannot be read is a different case from having none: the kind is
  // "client_error", so the user is not told to sign in.
  account->session.break_for_test();
  EXPECT_EQ(error_of(send()), (AiError{"登录状态暂时不可用。", "client_error"}));
}

TEST_F(GatewayTest, RefreshFailuresBeforeAndAfterA401) {
  // The refresh before the first send is refused: the user is signed out.
  set_session(testing::signed_in_session("token-1", now + 10));
  server->enqueue("POST", path("/auth/refresh"), Reply::json(401, "{}"));
  EXPECT_EQ(error_of(send()), (AiError{"登录已失效，请重新登录。", "unauthorized"}));
  EXPECT_TRUE(requests_to("/model/ocr").empty());

  // The forced refresh after a 401 cannot reach the cloud.
  set_session(testing::signed_in_session());
  server->enqueue("POST", path("/model/ocr"), Reply::json(401, "{}"));
  // The message is the one for a failed refresh, not the one for an unreachable model call, though
  // both have the kind "network_error".
  server->enqueue("POST", path("/auth/refresh"),
                  [](fake::Exchange& exchange) { exchange.reset(); });
  EXPECT_EQ(error_of(send()),
            (AiError{"暂时无法刷新登录状态，请检查网络后重试。", "network_error"}));
  EXPECT_EQ(requests_to("/model/ocr").size(), 1u);
}

TEST_F(GatewayTest, TransportFailuresAreNetworkErrors) {
  server->enqueue("POST", path("/model/ocr"), [](fake::Exchange& exchange) { exchange.reset(); });
  EXPECT_EQ(error_of(send()), (AiError{"暂时无法连接 Kivo，请检查网络后重试。", "network_error"}));

  // An id a header cannot carry, and an address that is no URL.
  GatewayCall bad = call();
  // A line break is not allowed in a header value, so this request cannot be sent as it stands. It
  // is reported like an unreachable server.
  bad.request_id = "a\nb";
  auto refused = send_authorized_request(state->ai_client, *account, bad, {});
  EXPECT_EQ(error_of(refused), (AiError{"暂时无法连接 Kivo，请检查网络后重试。", "network_error"}));
  testing::ScopedBaseUrl nonsense("not a url");
  EXPECT_EQ(error_of(send()), (AiError{"暂时无法连接 Kivo，请检查网络后重试。", "network_error"}));
}

TEST_F(GatewayTest, ATimeOutIsAProviderTimeout) {
  // A client with a 200 ms limit of its own keeps the wait for the timeout short.
  auto client = support::HttpClient::create({std::nullopt, std::chrono::milliseconds(200)}).value();
  Reply stalled = Reply::json(200, "{}");
  // The queued copy of the reply shares this gate through the shared_ptr, so opening it at the end
  // releases the handler that is still held.
  stalled.gate_before_head = std::make_shared<fake::Gate>();
  server->enqueue("POST", path("/model/ocr"), stalled);
  auto response = send_authorized_request(client, *account, call(), {});
  EXPECT_EQ(error_of(response), (AiError{"请求超时，请稍后重试。", "provider_timeout"}));
  stalled.gate_before_head->open();
}

TEST_F(GatewayTest, CancellationEndsTheWaitAtOnce) {
  // Cancelled before the send starts: nothing is sent.
  std::stop_source cancelled;
  cancelled.request_stop();
  auto early = send_or_cancel(cancelled.get_token(), state->ai_client, *account, call());
  ASSERT_FALSE(early);
  EXPECT_TRUE(is_cancelled(early.error()));
  EXPECT_EQ(server->request_count(), 0u);

  // Cancelled while the reply head is awaited.
  std::stop_source stop;
  // The handler stops the source itself, so the request has surely arrived by then. It never sends
  // a head, so only the cancellation can end the wait.
  server->enqueue("POST", path("/model/ocr"), [&stop](fake::Exchange& exchange) {
    stop.request_stop();
    exchange.wait_until_client_gone();
  });
  auto waiting = send_or_cancel(stop.get_token(), state->ai_client, *account, call());
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(is_cancelled(waiting.error()));
}

TEST_F(GatewayTest, CancellationDuringTheRefreshAbandonsIt) {
  // The near expiry makes the send begin with a refresh, and the stop arrives while that refresh
  // is waiting. The result must be a cancellation, not a refresh error, and the model call must
  // not follow.
  set_session(testing::signed_in_session("token-1", now + 10));
  std::stop_source stop;
  server->enqueue("POST", path("/auth/refresh"), [&stop](fake::Exchange& exchange) {
    stop.request_stop();
    exchange.wait_until_client_gone();
  });
  auto result = send(stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_cancelled(result.error()));
  EXPECT_TRUE(requests_to("/model/ocr").empty());
}

}  // namespace
}  // namespace kivo::ai
