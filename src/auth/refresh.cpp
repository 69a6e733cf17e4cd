// The token refresh: one at a time under the refresh lock, from a snapshot of
// the session, never undoing a sign-in or sign-out that landed meanwhile.

#include <utility>

#include "auth/auth.hpp"
#include "auth/cloud.hpp"
#include "auth/messages.hpp"
#include "auth/records.hpp"
#include "auth/session_store.hpp"
#include "support/json_write.hpp"

namespace kivo::auth {
namespace {

// Seconds before expiry at which a token is no longer handed out.
constexpr std::int64_t kExpiryMarginSecs = 120;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

class RefreshLockHold {
 public:
  explicit RefreshLockHold(RefreshLock& lock) : lock_(lock) {}
  RefreshLockHold(const RefreshLockHold&) = delete;
  RefreshLockHold& operator=(const RefreshLockHold&) = delete;
  ~RefreshLockHold() { lock_.unlock(); }

 private:
  RefreshLock& lock_;
};

struct Snapshot {
  StoredSession session;
  std::uint64_t generation = 0;
};

Result<Snapshot> take_snapshot(AuthComponent& auth) {
  auto slot = auth.session.lock();
  if (!slot) return fail(kSessionUnavailable);
  if (!(*slot)->session) return fail(kNotSignedIn);
  return Snapshot{*clone_stored_session((*slot)->session), (*slot)->generation};
}

}  // namespace

Result<std::string> refresh_session(AuthComponent& auth, bool force, std::stop_token stop) {
  if (!auth.refresh_lock.lock(stop)) return fail(kRefreshCancelled);
  RefreshLockHold hold(auth.refresh_lock);

  // Runs again only when a sign-in landed while the request was in flight:
  // the refreshed copy of the older session is dropped and the newer session
  // decides. Its token has not been tried by the caller yet, so the rerun
  // does not force.
  for (;;) {
    auto snapshot = take_snapshot(auth);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    const StoredSession& current = snapshot->session;

    if (!force) {
      const std::int64_t bound = add_saturating(auth.now(), kExpiryMarginSecs);
      if (current.expires_at > bound) return current.access_token;
    }

    nlohmann::json body;
    body["refreshToken"] = current.refresh_token;
    support::HttpRequest request;
    request.method = "POST";
    request.url = cloud_base_url() + "/auth/refresh";
    request.headers = {{"content-type", "application/json"}};
    request.body = support::write_json(body);
    auto response = auth.http_client.send(request, stop);
    if (!response) {
      if (response.error().kind == support::HttpErrorKind::cancelled) {
        return fail(kRefreshCancelled);
      }
      return fail(kRefreshNetworkFailed);
    }

    if (response->status() == 401) {
      auto cleared = clear_session_at(auth, snapshot->generation);
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      if (*cleared == WriteBack::superseded) {
        force = false;
        continue;
      }
      return std::unexpected(session_expired_message());
    }

    auto accepted = read_auth_response(std::move(*response), kSessionExpired, stop);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    auto text = accepted->read_all(stop);
    if (!text) {
      if (text.error().kind == support::HttpErrorKind::cancelled) {
        return fail(kRefreshCancelled);
      }
      return fail(kUnrecognizedLogin);
    }
    auto pair = token_pair_from_json(*text);
    if (!pair) return fail(kUnrecognizedLogin);

    // From here on nothing waits any more: the reply is complete.
    StoredSession refreshed{std::move(pair->access_token), std::move(pair->refresh_token),
                            add_saturating(auth.now(), std::max<std::int64_t>(pair->expires_in, 1)),
                            clone_auth_user(current.user)};
    auto written = replace_session_at(auth, snapshot->generation, refreshed);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == WriteBack::superseded) {
      force = false;
      continue;
    }
    return std::move(refreshed.access_token);
  }
}

}  // namespace kivo::auth
