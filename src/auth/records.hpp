#pragma once
// The records exchanged with the cloud's account endpoints, the session kept in
// the credential store, and the sign-in state handed to the pages, with their
// JSON forms.
//
// Writers give compact JSON with every key in declared order (null for a none
// optional). Readers accept the object form or the array form (values in field
// order), skip unknown keys, and fail on a missing required key, on a wrong
// kind and, when they read text, on a repeated known key. A reader's failure
// wording is for diagnostics only: callers replace it with a fixed text.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "auth/auth.hpp"
#include "support/json_record.hpp"

namespace kivo::auth {

struct AuthUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> display_name;
  std::string role;
  std::optional<std::string> organization_id;
  std::string plan;
  std::string billing_status;
  // Kept as the cloud writes it; nothing here parses it.
  std::optional<std::string> membership_expires_at;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

struct StoredSession {
  std::string access_token;
  std::string refresh_token;
  // Unix seconds.
  std::int64_t expires_at = 0;
  AuthUser user;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  // Any value reads; users count values below 1 as 1.
  std::int64_t expires_in = 0;
  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

struct AuthSessionResponse {
  AuthUser user;
  TokenPair tokens;
  friend bool operator==(const AuthSessionResponse&, const AuthSessionResponse&) = default;
};

struct VerificationSendResponse {
  std::int64_t resend_after_seconds = 0;
  friend bool operator==(const VerificationSendResponse&,
                         const VerificationSendResponse&) = default;
};

// Built only with `user` present exactly when `logged_in` is true.
struct AuthState {
  bool logged_in = false;
  std::optional<AuthUser> user;
  friend bool operator==(const AuthState&, const AuthState&) = default;
};

constexpr auto json_fields(std::type_identity<AuthUser>) {
  using support::optional_field;
  using support::required_field;
  return std::tuple{required_field("id", &AuthUser::id),
                    optional_field("email", &AuthUser::email),
                    optional_field("phone", &AuthUser::phone),
                    optional_field("displayName", &AuthUser::display_name),
                    required_field("role", &AuthUser::role),
                    optional_field("organizationId", &AuthUser::organization_id),
                    required_field("plan", &AuthUser::plan),
                    required_field("billingStatus", &AuthUser::billing_status),
                    optional_field("membershipExpiresAt", &AuthUser::membership_expires_at)};
}

constexpr auto json_fields(std::type_identity<StoredSession>) {
  using support::required_field;
  return std::tuple{required_field("accessToken", &StoredSession::access_token),
                    required_field("refreshToken", &StoredSession::refresh_token),
                    required_field("expiresAt", &StoredSession::expires_at),
                    required_field("user", &StoredSession::user)};
}

constexpr auto json_fields(std::type_identity<TokenPair>) {
  using support::required_field;
  return std::tuple{required_field("accessToken", &TokenPair::access_token),
                    required_field("refreshToken", &TokenPair::refresh_token),
                    required_field("expiresIn", &TokenPair::expires_in)};
}

constexpr auto json_fields(std::type_identity<AuthSessionResponse>) {
  using support::required_field;
  return std::tuple{required_field("user", &AuthSessionResponse::user),
                    required_field("tokens", &AuthSessionResponse::tokens)};
}

constexpr auto json_fields(std::type_identity<VerificationSendResponse>) {
  using support::required_field;
  return std::tuple{
      required_field("resendAfterSeconds", &VerificationSendResponse::resend_after_seconds)};
}

constexpr auto json_fields(std::type_identity<AuthState>) {
  using support::required_field;
  return std::tuple{required_field("loggedIn", &AuthState::logged_in),
                    required_field("user", &AuthState::user)};
}

// Writers: compact JSON, every key present, in declared order.
std::string stored_session_to_json(const StoredSession& session);
std::string verification_send_response_to_json(const VerificationSendResponse& response);
std::string auth_state_to_json(const AuthState& state);
// Appends the user's object to `out`.
void auth_user_to_json(const AuthUser& user, std::string& out);
// The AuthState as an ordered value (keys in declared order), for callers that
// hand it on as JSON.
nlohmann::ordered_json auth_state_to_value(const AuthState& state);

// Readers of whole texts (strict JSON, one value, only blanks around it).
Result<StoredSession> stored_session_from_json(std::string_view text);
Result<AuthSessionResponse> auth_session_response_from_json(std::string_view body);
Result<TokenPair> token_pair_from_json(std::string_view body);
Result<VerificationSendResponse> verification_send_response_from_json(std::string_view body);
// Reads from a value the caller parsed already; a repeated key in the text has
// kept its last value there, so it cannot fail this read.
Result<AuthSessionResponse> auth_session_response_from_value(nlohmann::json value);

// Deep copies taken under the session lock and used after it is released.
AuthUser clone_auth_user(const AuthUser& user);
std::optional<StoredSession> clone_stored_session(const std::optional<StoredSession>& session);

}  // namespace kivo::auth
