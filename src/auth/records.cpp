/*
 * Converts the account records to and from JSON through the support record functions, reducing a
 * reader's structured error to its description string so that callers get a plain Result.
 */
#include "auth/records.hpp"

#include <utility>

namespace kivo::auth {
namespace {

// T appears only in the return type, so each caller has to name it.
template <typename T>
Result<T> parse(std::string_view text) {
  auto record = support::parse_record<T>(text);
  if (!record) return std::unexpected(std::move(record.error().description));
  // Without the move, the record's strings would be copied out of the local expected.
  return std::move(*record);
}

}  // namespace

std::string stored_session_to_json(const StoredSession& session) {
  return support::write_record(session);
}

std::string verification_send_response_to_json(const VerificationSendResponse& response) {
  return support::write_record(response);
}

std::string auth_state_to_json(const AuthState& state) { return support::write_record(state); }

void auth_user_to_json(const AuthUser& user, std::string& out) {
  support::append_record(out, user);
}

nlohmann::ordered_json auth_state_to_value(const AuthState& state) {
  return support::record_to_json(state);
}

Result<StoredSession> stored_session_from_json(std::string_view text) {
  return parse<StoredSession>(text);
}

Result<AuthSessionResponse> auth_session_response_from_json(std::string_view body) {
  return parse<AuthSessionResponse>(body);
}

Result<TokenPair> token_pair_from_json(std::string_view body) { return parse<TokenPair>(body); }

Result<VerificationSendResponse> verification_send_response_from_json(std::string_view body) {
  return parse<VerificationSendResponse>(body);
}

// The value is already parsed, so this calls read_record directly and repeats the error mapping of
// parse.
Result<AuthSessionResponse> auth_session_response_from_value(nlohmann::json value) {
  auto record = support::read_record<AuthSessionResponse>(value);
  if (!record) return std::unexpected(std::move(record.error().description));
  return std::move(*record);
}

// Returning by value copies every string, so the result stays valid when the session changes
// later.
AuthUser clone_auth_user(const AuthUser& user) { return user; }

// An empty optional copies as empty.
std::optional<StoredSession> clone_stored_session(const std::optional<StoredSession>& session) {
  return session;
}

}  // namespace kivo::auth
