#include "auth/cloud.hpp"

#include <cstdlib>
#include <vector>

#include "auth/messages.hpp"
#include "auth/text_codec.hpp"
#include "support/json_parse.hpp"
#include "support/unicode.hpp"

#ifndef KIVO_CLOUD_DEFAULT_HOST
#define KIVO_CLOUD_DEFAULT_HOST "api.kivo.example"
#endif

namespace kivo::auth {
namespace {

std::optional<std::string> message_member(const nlohmann::json& object) {
  const auto it = object.find("message");
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) {
    std::string trimmed = support::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (it->is_array()) {
    for (const auto& element : *it) {
      if (element.is_string()) return element.get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string default_cloud_base_url() {
  return std::string("https://") + KIVO_CLOUD_DEFAULT_HOST + "/v1";
}

std::string cloud_base_url() {
  // Read anew every time, so a change of the environment applies to the next request.
  if (const char* raw = std::getenv("KIVO_CLOUD_BASE_URL"); raw != nullptr) {
    const std::string_view value(raw);
    if (support::is_valid_utf8(value)) {
      std::string base = support::trim_white_space(value);
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) return base;
    }
  }
  return default_cloud_base_url();
}

std::string digits_only(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

Result<std::string> normalize_phone(std::string_view text) {
  std::string digits = digits_only(text);
  if (digits.size() != 11) return std::unexpected(std::string(kPhoneInvalid));
  return digits;
}

std::optional<std::string> api_error_message(const nlohmann::json& body) {
  // The chain of nested "error" objects, walked without recursion so that a
  // deeply nested body cannot exhaust the stack; the innermost message wins,
  // and each level falls back to its own "message".
  std::vector<const nlohmann::json*> chain;
  for (const nlohmann::json* level = &body; level->is_object();) {
    chain.push_back(level);
    const auto it = level->find("error");
    if (it == level->end()) break;
    level = &*it;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto message = message_member(**it)) return message;
  }
  return std::nullopt;
}

Result<support::HttpResponse> read_auth_response(support::HttpResponse response,
                                                 std::string_view unauthorized_text,
                                                 std::stop_token stop) {
  const int status = response.status();
  if (status >= 200 && status <= 299) return response;
  // The body is read for every refusal, 401 included, so the exchange ends
  // cleanly; a body that cannot be read or is not JSON counts as null.
  nlohmann::json body;
  if (auto text = response.read_all(stop, support::kMaxErrorBodyBytes)) {
    if (auto parsed = support::parse_json(*text)) body = std::move(*parsed);
  }
  if (status == 401) return std::unexpected(std::string(unauthorized_text));
  if (auto message = api_error_message(body)) return std::unexpected(std::move(*message));
  return std::unexpected(fill(kLoginFailedStatus, std::to_string(status)));
}

std::string session_expired_message() { return std::string(kSessionExpired); }

}  // namespace kivo::auth
