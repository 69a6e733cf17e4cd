#pragma once
// The one failure record of the AI services, the mappings that turn failures
// of other layers into it, and its JSON object.
//
// The pages choose how to present a failure by its kind and, when the kind is
// absent or unknown to them, by words of its message; both are therefore
// fixed texts (messages.hpp). A kind received from the cloud is kept exactly
// as it came, an empty one included.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "support/http_client.hpp"

namespace kivo::ai {

struct AiError {
  std::string message;
  // Every failure this program makes has one; an "error" event of the answer
  // stream may come without.
  std::optional<std::string> kind;
  friend bool operator==(const AiError&, const AiError&) = default;
};

// A cancellable step that did not succeed ended either as cancelled or with an
// error. Cancellation is not an AiError: each command reports it its own way.
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
using StepFailure = std::variant<Cancelled, AiError>;

inline bool is_cancelled(const StepFailure& failure) {
  return std::holds_alternative<Cancelled>(failure);
}

AiError ai_error_new(std::string_view kind, std::string_view message);
AiError client_error_from_string(std::string message);
AiError client_error_from_str(std::string_view message);

// A failure text of the account component, sorted by its words: the sign-in
// words first ("unauthorized"), then the network words ("network_error"),
// else "client_error". The text stays the message unchanged.
AiError classify_message_error(std::string message);

// A transport failure of the HTTP client: a time-out gives "provider_timeout",
// anything else "network_error"; the client's own description is dropped.
AiError map_transport_error(const support::HttpError& error);

// The status tables of a failed cloud reply.
std::string kind_for_status(std::uint16_t status);
std::string message_for_status(std::uint16_t status);

// A status code as the HTTP client reports it, held within 0..65535.
std::uint16_t status_code(int status);

// A failed cloud reply: the kind and message the body names (in its "error"
// object, or a top-level "message"), else the status tables. `body` is null
// when there was none or it was not JSON.
AiError ai_error_from_reply(std::uint16_t status, const nlohmann::json& body);

// A refusal's body as one JSON value, null when it cannot be read or parsed,
// or goes past support::kMaxErrorBodyBytes. Read to its end, bounded by the
// total time-out; only `stop` (given where the program's quitting must end
// the read) cuts it short.
nlohmann::json read_reply_body_value(support::HttpResponse& response, std::stop_token stop = {});

// ai_error_from_reply of a reply whose status is not a success; never fails.
AiError read_ai_error(support::HttpResponse response);

// {"kind": kind or null, "message": message}: the rejection object of
// extract_text. Its members are in byte order of their keys, as every map the
// program writes.
nlohmann::ordered_json write_ai_error(AiError error);

// The serialised chat body, or {"无法生成 AI 请求。", "client_error"} for a body
// that could not be serialised (the serialiser's own words are dropped).
std::expected<std::string, AiError> chat_body_error(std::expected<std::string, std::string> text);

}  // namespace kivo::ai
