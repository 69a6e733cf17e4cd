#pragma once
// The authorised POST to the cloud's model gateway and knowledge search: the
// request with its fixed headers, sent through the session road of
// authorised_send.hpp, with every failure made an AiError. The caller reads
// the status and the body of the response it gets back.

#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "support/http_client.hpp"

namespace kivo::auth {
class AuthComponent;
}

namespace kivo::ai {

inline constexpr std::string_view kChatStreamPath = "/model/chat/stream";
inline constexpr std::string_view kOcrPath = "/model/ocr";
inline constexpr std::string_view kKnowledgeSearchPath = "/knowledge/v1/search";

inline constexpr std::string_view kPurposeChat = "kivo_rulo_chat";
inline constexpr std::string_view kPurposeOcr = "kivo_rulo_ocr";
inline constexpr std::string_view kPurposeKnowledgeSearch = "kivo_rulo_knowledge_search";

// One gateway call. The body is serialised anew for every send.
struct GatewayCall {
  std::string path;
  nlohmann::json body;
  std::string request_id;  // also the message id
  std::string conversation_id;
  std::string purpose;
};

// POST <cloud base address><path> with, in this order, "authorization",
// "accept", "x-request-id", "x-kivo-conversation-id", "x-kivo-message-id",
// "x-kivo-call-purpose", "x-kivo-call-role", then "content-type" and the
// compact JSON body.
support::HttpRequest build_stream_request(std::string_view access_token, const GatewayCall& call);

template <typename T>
using StepResult = std::expected<T, StepFailure>;

// The response of the last send (any status) or an AiError: the account
// component's failure texts sorted by their words, transport failures by
// map_transport_error. Ends as Cancelled as soon as `stop` is requested while
// it waits (refresh, connection, reply head); the abandoned exchange closes.
StepResult<support::HttpResponse> send_authorized_request(const support::HttpClient& client,
                                                          auth::AuthComponent& account,
                                                          const GatewayCall& call,
                                                          std::stop_token stop);

// The send raced against the request's cancellation: a token cancelled before
// the send starts ends it at once; one cancelled while it waits ends the wait
// at once. A send that has finished keeps its outcome even when the token is
// cancelled afterwards; the caller meets the cancellation at its next wait.
StepResult<support::HttpResponse> send_or_cancel(std::stop_token token,
                                                 const support::HttpClient& client,
                                                 auth::AuthComponent& account,
                                                 const GatewayCall& call);

// The next piece of a streamed body raced against the token: bytes, none at
// the end of the body, or the body's read failure as map_transport_error made
// it. A token cancelled before the call ends it at once, so a body that keeps
// arriving cannot hold a cancellation off.
StepResult<std::optional<std::string>> next_chunk_or_cancel(std::stop_token token,
                                                            support::HttpResponse& response);

}  // namespace kivo::ai
