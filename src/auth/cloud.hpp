#pragma once
// Small stateless pieces shared by the sign-ins, the refresh and the AI side:
// the cloud base address, the digits of a typed number or code, and the
// reading of a refused account reply.

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "support/http_client.hpp"

namespace kivo::auth {

// The base address when KIVO_CLOUD_BASE_URL is unset, unusable or blank:
// "https://<KIVO_CLOUD_DEFAULT_HOST>/v1".
std::string default_cloud_base_url();

// The characters '0' to '9' of `text`, in their order; everything else
// (full-width digits and the digits of other scripts included) is dropped.
std::string digits_only(std::string_view text);

// The 11 digits of a typed mobile number, or "请输入 11 位手机号。".
Result<std::string> normalize_phone(std::string_view text);

// The message of a cloud error body: "error" (searched first, the same shape
// nested), then "message" as a string (trimmed, non-empty) or an array (its
// first string element, as it stands).
std::optional<std::string> api_error_message(const nlohmann::json& body);

// A 2xx response is handed back with its body unread. Any other status reads
// the body (up to support::kMaxErrorBodyBytes; a longer one counts as none)
// and fails: `unauthorized_text` for 401, else the cloud's message, else
// "登录失败（{}）。" with the status.
Result<support::HttpResponse> read_auth_response(support::HttpResponse response,
                                                 std::string_view unauthorized_text,
                                                 std::stop_token stop = {});

// "登录已失效，请重新登录。"
std::string session_expired_message();

}  // namespace kivo::auth
