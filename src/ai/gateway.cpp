/*
 * Turns a GatewayCall into an HTTP POST, sends it through send_with_session, and folds
 * cancellation, account and transport failures into one StepFailure. The token is looked at before
 * a wait starts and is also handed into the wait, so a stop can be noticed at either point. A
 * reply with an error status still comes back as a success value, so callers must test the status
 * before they treat the body as an answer.
 */
#include "ai/gateway.hpp"

#include <utility>

#include "ai/authorized_send.hpp"
#include "auth/auth.hpp"
#include "support/json_write.hpp"

namespace kivo::ai {
namespace {

constexpr std::string_view kAcceptStreamOrJson = "text/event-stream, application/json";
constexpr std::string_view kCallRolePrimary = "primary";

// Cancelled and AccountFailure are tested first, which leaves HttpError for std::get; a further
// alternative in SessionSendFailure would throw std::bad_variant_access there unless it got its
// own branch.
StepFailure to_step_failure(SessionSendFailure failure) {
  if (std::holds_alternative<Cancelled>(failure)) return Cancelled{};
  if (auto* account = std::get_if<AccountFailure>(&failure)) {
    return classify_message_error(std::move(account->text));
  }
  return map_transport_error(std::get<support::HttpError>(failure));
}

}  // namespace

support::HttpRequest build_stream_request(std::string_view access_token, const GatewayCall& call) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = auth::cloud_base_url() + call.path;
  request.headers = {
      {"authorization", "Bearer " + std::string(access_token)},
      {"accept", std::string(kAcceptStreamOrJson)},
      {"x-request-id", call.request_id},
      {"x-kivo-conversation-id", call.conversation_id},
      {"x-kivo-message-id", call.request_id},
      {"x-kivo-call-purpose", call.purpose},
      {"x-kivo-call-role", std::string(kCallRolePrimary)},
      {"content-type", "application/json"},
  };
  request.body = support::write_json(call.body);
  return request;
}

StepResult<support::HttpResponse> send_authorized_request(const support::HttpClient& client,
                                                          auth::AuthComponent& account,
                                                          const GatewayCall& call,
                                                          std::stop_token stop) {
  // The request is built in the callback because the token comes from send_with_session. The ids
  // stay those of the call, which is captured by reference and must outlive the send.
  auto response = send_with_session(
      client, account,
      [&call](const std::string& token) { return build_stream_request(token, call); },
      std::move(stop));
  if (!response) return std::unexpected(to_step_failure(std::move(response.error())));
  return std::move(*response);
}

StepResult<support::HttpResponse> send_or_cancel(std::stop_token token,
                                                 const support::HttpClient& client,
                                                 auth::AuthComponent& account,
                                                 const GatewayCall& call) {
  if (token.stop_requested()) return std::unexpected(StepFailure{Cancelled{}});
  return send_authorized_request(client, account, call, std::move(token));
}

StepResult<std::optional<std::string>> next_chunk_or_cancel(std::stop_token token,
                                                            support::HttpResponse& response) {
  if (token.stop_requested()) return std::unexpected(StepFailure{Cancelled{}});
  auto chunk = response.next_chunk(token);
  if (!chunk) {
    // A stop during the wait arrives as a transport error of kind cancelled. It is sorted out
    // before map_transport_error, or the question would end with an error text instead of
    // Cancelled.
    if (chunk.error().kind == support::HttpErrorKind::cancelled) {
      return std::unexpected(StepFailure{Cancelled{}});
    }
    return std::unexpected(StepFailure{map_transport_error(chunk.error())});
  }
  return std::move(*chunk);
}

}  // namespace kivo::ai
