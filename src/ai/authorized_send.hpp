#pragma once
// The road of every AI call to the cloud: the signed-in session's access
// token (refreshed first when it expires within 120 s), the request, and after
// a 401 one forced refresh and one resend; a second 401 signs the user out
// locally. The gateway POSTs (gateway.hpp) and the knowledge-base list GET
// share it and differ only in how they word its failures.

#include <functional>
#include <stop_token>
#include <string>
#include <variant>

#include "ai/ai_error.hpp"
#include "support/http_client.hpp"

namespace kivo::auth {
class AuthComponent;
}

namespace kivo::ai {

// A failure text of the account component: the broken session lock, no
// session, or a failed refresh, as that component words it.
struct AccountFailure {
  std::string text;
};

using SessionSendFailure = std::variant<Cancelled, AccountFailure, support::HttpError>;

// Builds the request for one access token; called once per send.
using RequestBuilder = std::function<support::HttpRequest(const std::string& access_token)>;

// The access token a call should use, refreshing first when the session
// expires within 120 s. Ends as Cancelled when `stop` is requested while a
// refresh runs.
std::expected<std::string, SessionSendFailure> access_token_for_call(auth::AuthComponent& account,
                                                                     std::stop_token stop);

// Sends with the access token, and once more with a forced refresh after a
// 401; returns the last response whatever its status. After a second 401 the
// session is signed out locally, but only while it still holds the token the
// cloud refused: a session that changed meanwhile (another sign-in, or a
// refresh made by a concurrent call) is not signed out for it. `stop` ends
// every wait at once as Cancelled.
std::expected<support::HttpResponse, SessionSendFailure> send_with_session(
    const support::HttpClient& client, auth::AuthComponent& account, const RequestBuilder& build,
    std::stop_token stop);

}  // namespace kivo::ai
