/*
 * Turns the failures of other layers into AiError records and writes such a record as JSON. For a
 * refused cloud reply, read_ai_error clamps the status, reads the body as JSON or null and hands
 * both to ai_error_from_reply, which takes the kind and message the body names and fills each gap
 * from the status tables. The remaining functions start from a plain text, a transport error or a
 * failed serialisation. Nothing is kept between calls.
 */
#include "ai/ai_error.hpp"

#include <limits>
#include <utility>

#include "ai/messages.hpp"
#include "ai/text_util.hpp"
#include "support/json_parse.hpp"
#include "support/unicode.hpp"

namespace kivo::ai {

AiError ai_error_new(std::string_view kind, std::string_view message) {
  return AiError{std::string(message), std::string(kind)};
}

AiError client_error_from_string(std::string message) {
  return AiError{std::move(message), std::string(kKindClientError)};
}

AiError client_error_from_str(std::string_view message) {
  return AiError{std::string(message), std::string(kKindClientError)};
}

// The words are matched as exact, case-sensitive substrings anywhere in the text. The kind never
// points into the message, so moving the message out at the end leaves it intact.
AiError classify_message_error(std::string message) {
  std::string_view kind = kKindClientError;
  // The sign-in words come first: a text that also mentions the network is
  // still about the session.
  if (message.find(kWordSessionExpired) != std::string::npos ||
      message.find(kWordSignInFirst) != std::string::npos) {
    kind = kKindUnauthorized;
  } else if (message.find(kWordNetwork) != std::string::npos ||
             message.find(kWordConnection) != std::string::npos) {
    kind = kKindNetworkError;
  }
  return AiError{std::move(message), std::string(kind)};
}

AiError map_transport_error(const support::HttpError& error) {
  if (error.is_timeout()) return ai_error_new(kKindProviderTimeout, kRequestTimedOut);
  return ai_error_new(kKindNetworkError, kCannotConnect);
}

std::string kind_for_status(std::uint16_t status) {
  switch (status) {
    case 401:
      return std::string(kKindUnauthorized);
    case 402:
      return std::string(kKindQuotaExceeded);
    case 403:
      return std::string(kKindForbidden);
    case 408:
    case 504:
      return std::string(kKindProviderTimeout);
    case 413:
      return std::string(kKindImageTooLarge);
    case 429:
      return std::string(kKindRateLimited);
    default:
      break;
  }
  // Server errors without a case of their own end here: 503 counts as internal, while 504 has
  // already returned as a time-out. What is left, such as 404, is an invalid request.
  if (status >= 500 && status <= 599) return std::string(kKindInternalError);
  return std::string(kKindInvalidRequest);
}

// This table has fewer cases than kind_for_status, so the two can differ in detail: 402 and 408
// get the generic text with the number filled in, and 504 gets the service-unavailable text
// although its kind is a time-out.
std::string message_for_status(std::uint16_t status) {
  switch (status) {
    case 401:
      return std::string(kSessionExpired);
    case 403:
      return std::string(kAccountForbidden);
    case 413:
      return std::string(kImageTooLarge);
    case 429:
      return std::string(kRateLimited);
    default:
      break;
  }
  if (status >= 500 && status <= 599) return std::string(kServiceUnavailable);
  return fill(kRequestFailedStatus, std::to_string(status));
}

// Clamping comes before the narrowing cast, which would otherwise wrap: 65937 would turn into 401
// and read as an expired session. Here it becomes 65535, and -1 becomes 0.
std::uint16_t status_code(int status) {
  if (status < 0) return 0;
  if (status > std::numeric_limits<std::uint16_t>::max()) {
    return std::numeric_limits<std::uint16_t>::max();
  }
  return static_cast<std::uint16_t>(status);
}

// Kind and message are settled separately, so one may come from the body and the other from the
// status: a 429 whose error object holds only a kind keeps that kind and gets the rate-limit text.
// The pointers used on the way refer into the body, and nothing is copied from it until a value is
// chosen.
AiError ai_error_from_reply(std::uint16_t status, const nlohmann::json& body) {
  const nlohmann::json* err = nullptr;
  if (body.is_object()) {
    if (const auto it = body.find("error"); it != body.end()) err = &*it;
  }
  const bool err_is_object = err != nullptr && err->is_object();

  std::string kind = kind_for_status(status);
  if (err_is_object) {
    if (const auto it = err->find("kind"); it != err->end() && it->is_string()) {
      kind = it->get<std::string>();
    }
  }

  // The error object's message wins even when blank: then the status decides,
  // not the body's top-level message.
  const std::string* found = nullptr;
  if (err_is_object) {
    if (const auto it = err->find("message"); it != err->end() && it->is_string()) {
      found = &it->get_ref<const std::string&>();
    }
  }
  if (found == nullptr && body.is_object()) {
    if (const auto it = body.find("message"); it != body.end() && it->is_string()) {
      found = &it->get_ref<const std::string&>();
    }
  }
  std::string message = found != nullptr ? support::trim_white_space(*found) : std::string();
  if (message.empty()) message = message_for_status(status);
  return AiError{std::move(message), std::move(kind)};
}

nlohmann::json read_reply_body_value(support::HttpResponse& response, std::stop_token stop) {
  auto bytes = response.read_all(stop, support::kMaxErrorBodyBytes);
  if (!bytes) return nullptr;
  auto value = support::parse_json(*bytes);
  if (!value) return nullptr;
  return std::move(*value);
}

AiError read_ai_error(support::HttpResponse response) {
  const std::uint16_t status = status_code(response.status());
  const nlohmann::json body = read_reply_body_value(response);
  return ai_error_from_reply(status, body);
}

nlohmann::ordered_json write_ai_error(AiError error) {
  // The ordered object keeps insertion order, so "kind" has to be assigned before "message", in
  // both branches, for the keys to come out in byte order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (error.kind) {
    object["kind"] = std::move(*error.kind);
  } else {
    object["kind"] = nullptr;
  }
  object["message"] = std::move(error.message);
  return object;
}

std::expected<std::string, AiError> chat_body_error(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(client_error_from_str(kChatBodyFailed));
  return std::move(*text);
}

}  // namespace kivo::ai
