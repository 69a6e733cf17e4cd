// The three sign-in requests of the settings view. Each checks its input in a
// fixed order before anything leaves the machine, posts one compact JSON body
// (keys in ascending byte order) and turns every outcome into one text.

#include <utility>

#include "auth/auth.hpp"
#include "auth/cloud.hpp"
#include "auth/messages.hpp"
#include "auth/records.hpp"
#include "auth/session_store.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"
#include "support/unicode.hpp"

namespace kivo::auth {
namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Posts `body` to the endpoint and hands back a 2xx reply with its body unread.
Result<support::HttpResponse> post(AuthComponent& auth, std::string_view path,
                                   const nlohmann::json& body, std::string_view unauthorized_text,
                                   const std::stop_token& stop) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = cloud_base_url() + std::string(path);
  request.headers = {{"content-type", "application/json"}};
  request.body = support::write_json(body);
  auto response = auth.http_client.send(request, stop);
  if (!response) {
    if (response.error().kind == support::HttpErrorKind::cancelled) {
      return fail(kAccountRequestCancelled);
    }
    return fail(kConnectFailed);
  }
  return read_auth_response(std::move(*response), unauthorized_text, stop);
}

// The whole 2xx body, or the command's unrecognised-reply text when it cannot
// be read (the time-out included).
Result<std::string> read_body(support::HttpResponse& response, std::string_view unrecognized,
                              const std::stop_token& stop) {
  auto body = response.read_all(stop);
  if (body) return std::move(*body);
  if (body.error().kind == support::HttpErrorKind::cancelled) {
    return fail(kAccountRequestCancelled);
  }
  return fail(unrecognized);
}

Result<nlohmann::ordered_json> finish_sign_in(AuthComponent& auth, AuthSessionResponse response,
                                              const std::stop_token& stop) {
  // The last moment to give up: from here on the session is written whole.
  if (stop.stop_requested()) return fail(kAccountRequestCancelled);
  auto state = store_login_session(auth, std::move(response));
  if (!state) return std::unexpected(std::move(state.error()));
  return auth_state_to_value(*state);
}

}  // namespace

Result<nlohmann::ordered_json> send_sms_code(AuthComponent& auth, const std::string& phone,
                                             std::stop_token stop) {
  auto digits = normalize_phone(phone);
  if (!digits) return std::unexpected(std::move(digits.error()));

  nlohmann::json body;
  body["phone"] = *digits;
  auto response = post(auth, "/auth/sms-code/send", body, kSmsSendUnauthorized, stop);
  if (!response) return std::unexpected(std::move(response.error()));

  auto text = read_body(*response, kUnrecognizedVerification, stop);
  if (!text) return std::unexpected(std::move(text.error()));
  auto reply = verification_send_response_from_json(*text);
  if (!reply) return fail(kUnrecognizedVerification);
  // The page counts down from this; never less than one second.
  reply->resend_after_seconds = std::max<std::int64_t>(reply->resend_after_seconds, 1);
  return support::record_to_json(*reply);
}

Result<nlohmann::ordered_json> login_with_sms_code(AuthComponent& auth, const std::string& phone,
                                                   const std::string& code,
                                                   const std::string& app_version,
                                                   std::stop_token stop) {
  auto digits = normalize_phone(phone);
  if (!digits) return std::unexpected(std::move(digits.error()));
  const std::string code_digits = digits_only(code);
  if (code_digits.size() != 6) return fail(kCodeInvalid);

  nlohmann::json body;
  body["appVersion"] = app_version;
  body["code"] = code_digits;
  body["deviceName"] = kDeviceName;
  body["phone"] = *digits;
  body["platform"] = kPlatformName;
  auto response = post(auth, "/auth/sms-code/login", body, kSmsLoginUnauthorized, stop);
  if (!response) return std::unexpected(std::move(response.error()));

  // Parsed once as a generic value (a repeated key keeps its last value) so
  // that "requiresRegistration" can be looked at before the record is read.
  auto text = read_body(*response, kUnrecognizedLogin, stop);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = support::parse_json(*text);
  if (!value) return fail(kUnrecognizedLogin);
  if (value->is_object()) {
    const auto it = value->find("requiresRegistration");
    if (it != value->end() && it->is_boolean() && it->get<bool>()) {
      return fail(kRequiresRegistration);
    }
  }
  auto reply = auth_session_response_from_value(std::move(*value));
  if (!reply) return fail(kUnrecognizedLogin);
  return finish_sign_in(auth, std::move(*reply), stop);
}

Result<nlohmann::ordered_json> login_with_phone_password(AuthComponent& auth,
                                                         const std::string& phone,
                                                         const std::string& password,
                                                         const std::string& app_version,
                                                         std::stop_token stop) {
  auto digits = normalize_phone(phone);
  if (!digits) return std::unexpected(std::move(digits.error()));
  // Checked trimmed, sent exactly as typed.
  if (support::trim_white_space(password).empty()) return fail(kPasswordMissing);

  nlohmann::json body;
  body["appVersion"] = app_version;
  body["deviceName"] = kDeviceName;
  body["password"] = password;
  body["phone"] = *digits;
  body["platform"] = kPlatformName;
  auto response = post(auth, "/auth/phone-password/login", body, kPasswordLoginUnauthorized, stop);
  if (!response) return std::unexpected(std::move(response.error()));

  auto text = read_body(*response, kUnrecognizedLogin, stop);
  if (!text) return std::unexpected(std::move(text.error()));
  auto reply = auth_session_response_from_json(*text);
  if (!reply) return fail(kUnrecognizedLogin);
  return finish_sign_in(auth, std::move(*reply), stop);
}

}  // namespace kivo::auth
