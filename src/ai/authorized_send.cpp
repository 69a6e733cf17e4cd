#include "ai/authorized_send.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "ai/messages.hpp"
#include "auth/auth.hpp"
#include "auth/session_store.hpp"

namespace kivo::ai {
namespace {

// A token expiring this close is refreshed before it is used.
constexpr std::int64_t kExpiryMarginSecs = 120;

std::unexpected<SessionSendFailure> account_failure(std::string text, const std::stop_token& stop) {
  // A refresh abandoned because the request was cancelled reports a text of
  // its own; the caller only needs to know that it was cancelled.
  if (stop.stop_requested()) return std::unexpected(SessionSendFailure{Cancelled{}});
  return std::unexpected(SessionSendFailure{AccountFailure{std::move(text)}});
}

std::expected<support::HttpResponse, SessionSendFailure> send_once(
    const support::HttpClient& client, const support::HttpRequest& request,
    const std::stop_token& stop) {
  auto response = client.send(request, stop);
  if (!response) {
    if (response.error().kind == support::HttpErrorKind::cancelled) {
      return std::unexpected(SessionSendFailure{Cancelled{}});
    }
    return std::unexpected(SessionSendFailure{std::move(response.error())});
  }
  return std::move(*response);
}

void sign_out_after_refusal(auth::AuthComponent& account, const std::string& refused_token) {
  std::optional<std::uint64_t> generation;
  {
    auto slot = account.session.lock();
    if (!slot) {
      // Nothing can be compared; sign out as asked. The result is dropped.
      (void)auth::logout_session(account);
      return;
    }
    const auto& current = (*slot)->session;
    if (current && current->access_token == refused_token) generation = (*slot)->generation;
  }
  // The store and memory change only while the session is still that one.
  if (generation) (void)auth::clear_session_at(account, *generation);
}

}  // namespace

std::expected<std::string, SessionSendFailure> access_token_for_call(auth::AuthComponent& account,
                                                                     std::stop_token stop) {
  auto snapshot = auth::session_snapshot(account);
  if (!snapshot) return account_failure(std::string(kSessionUnavailable), {});
  if (!*snapshot) return account_failure(std::string(kNotSignedIn), {});
  const std::int64_t bound = auth::add_saturating(account.now(), kExpiryMarginSecs);
  if ((*snapshot)->expires_at > bound) return std::move((*snapshot)->access_token);
  auto refreshed = auth::refresh_session(account, false, stop);
  if (!refreshed) return account_failure(std::move(refreshed.error()), stop);
  return std::move(*refreshed);
}

std::expected<support::HttpResponse, SessionSendFailure> send_with_session(
    const support::HttpClient& client, auth::AuthComponent& account, const RequestBuilder& build,
    std::stop_token stop) {
  auto token = access_token_for_call(account, stop);
  if (!token) return std::unexpected(std::move(token.error()));

  auto first = send_once(client, build(*token), stop);
  if (!first || first->status() != 401) return first;

  // The refused reply stays open, unread, until the resend has an outcome.
  auto refreshed = auth::refresh_session(account, true, stop);
  if (!refreshed) return account_failure(std::move(refreshed.error()), stop);
  auto second = send_once(client, build(*refreshed), stop);
  if (second && second->status() == 401) sign_out_after_refusal(account, *refreshed);
  return second;
}

}  // namespace kivo::ai
