#include "auth/session_store.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "auth/messages.hpp"
#include "auth/text_codec.hpp"

namespace kivo::auth {
namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// "Opening" the entry only checks its names; there is no handle to keep.
Result<platform::CredentialKey> open_entry() {
  auto key = session_credential_key();
  if (key.service.empty() || key.account.empty()) {
    return fail(fill(kCredentialStoreUnavailable, "empty credential name"));
  }
  return key;
}

std::string secret_too_long_description() {
  return fill(fill(kSecretTooLong, kSecretTooLongAttribute), std::to_string(kMaxSecretBytes));
}

// Store step and memory step of a sign-out; the caller holds the writer mutex.
Result<void> clear_locked(AuthComponent& auth) {
  auto key = open_entry();
  if (!key) return fail(key.error());
  if (auto removed = auth.store().remove(*key); !removed) {
    return fail(fill(kCredentialClearFailed, removed.error()));
  }
  auto slot = auth.session.lock();
  if (!slot) return fail(kSessionUpdateFailed);
  (*slot)->session.reset();
  ++(*slot)->generation;
  return {};
}

// Whether memory still holds the session of `generation`. A broken lock counts
// as "still current": the write path then reports the broken lock itself.
bool is_current(AuthComponent& auth, std::uint64_t generation) {
  auto slot = auth.session.lock();
  return !slot || (*slot)->generation == generation;
}

}  // namespace

platform::CredentialKey session_credential_key() {
  return {std::string(kCredentialService), std::string(kCredentialAccount),
          std::string(kCredentialLabel)};
}

std::int64_t unix_now_secs() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

bool RefreshLock::lock(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!released_.wait(lock, stop, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void RefreshLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

AuthComponent::AuthComponent(platform::CredentialStore& store, support::HttpClient client,
                             std::optional<StoredSession> initial,
                             std::function<std::int64_t()> clock)
    : http_client(std::move(client)),
      session(SessionSlot{std::move(initial), 0}),
      store_(store),
      clock_(clock ? std::move(clock) : std::function<std::int64_t()>(unix_now_secs)) {}

std::vector<std::uint8_t> encode_session_secret(const StoredSession& session) {
  return utf8_to_utf16le(stored_session_to_json(session));
}

std::optional<StoredSession> decode_session_secret(const std::vector<std::uint8_t>& secret) {
  auto text = utf16le_to_utf8(secret);
  if (!text) return std::nullopt;
  auto session = stored_session_from_json(*text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

Result<std::shared_ptr<AuthComponent>> init_auth_component(platform::CredentialStore& store,
                                                           AuthOptions options) {
  // A missing, unreadable or invalid entry only means "signed out"; the entry
  // stays as it is until a sign-in overwrites it or a sign-out deletes it.
  std::optional<StoredSession> loaded;
  if (auto key = open_entry()) {
    if (auto secret = store.read(*key); secret && secret->has_value()) {
      loaded = decode_session_secret(**secret);
    }
  }
  auto client = support::HttpClient::create(
      {.connect_timeout = std::nullopt, .total_timeout = options.total_timeout});
  if (!client) return fail(fill(kInitClientFailed, client.error()));
  return std::make_shared<AuthComponent>(store, std::move(*client), std::move(loaded),
                                         std::move(options.clock));
}

Result<std::shared_ptr<AuthComponent>> init_auth_component(platform::CredentialStore& store) {
  return init_auth_component(store, AuthOptions{});
}

Result<std::optional<StoredSession>> session_snapshot(AuthComponent& auth) {
  auto slot = auth.session.lock();
  if (!slot) return fail(kSessionUnavailable);
  return clone_stored_session((*slot)->session);
}

Result<AuthState> auth_state_record(AuthComponent& auth) {
  auto slot = auth.session.lock();
  if (!slot) return fail(kSessionUnavailable);
  const auto& session = (*slot)->session;
  if (!session) return AuthState{};
  return AuthState{true, clone_auth_user(session->user)};
}

Result<nlohmann::ordered_json> auth_state(AuthComponent& auth) {
  auto state = auth_state_record(auth);
  if (!state) return fail(state.error());
  return auth_state_to_value(*state);
}

Result<bool> is_logged_in(AuthComponent& auth) {
  auto slot = auth.session.lock();
  if (!slot) return fail(kSessionUnavailable);
  return (*slot)->session.has_value();
}

Result<void> persist_session(AuthComponent& auth, const StoredSession& session) {
  auto secret = encode_session_secret(session);
  auto key = open_entry();
  if (!key) return fail(key.error());
  // The limit is the credential store's own on Windows; it is kept on every
  // platform so that a session stored here can be stored everywhere.
  if (secret.size() > kMaxSecretBytes) {
    return fail(fill(kCredentialSaveFailed, secret_too_long_description()));
  }
  if (auto written = auth.store().write(*key, secret); !written) {
    return fail(fill(kCredentialSaveFailed, written.error()));
  }
  return {};
}

Result<AuthState> store_login_session(AuthComponent& auth, AuthSessionResponse response) {
  std::lock_guard writer(auth.writer_mutex());
  StoredSession session{
      std::move(response.tokens.access_token), std::move(response.tokens.refresh_token),
      add_saturating(auth.now(), std::max<std::int64_t>(response.tokens.expires_in, 1)),
      std::move(response.user)};
  if (auto persisted = persist_session(auth, session); !persisted) {
    return fail(persisted.error());
  }
  auto slot = auth.session.lock();
  if (!slot) return fail(kSessionUpdateFailed);
  AuthState state{true, clone_auth_user(session.user)};
  (*slot)->session = std::move(session);
  ++(*slot)->generation;
  return state;
}

Result<void> clear_session(AuthComponent& auth) {
  std::lock_guard writer(auth.writer_mutex());
  return clear_locked(auth);
}

Result<nlohmann::ordered_json> logout_session(AuthComponent& auth) {
  if (auto cleared = clear_session(auth); !cleared) return fail(cleared.error());
  return auth_state(auth);
}

Result<WriteBack> clear_session_at(AuthComponent& auth, std::uint64_t generation) {
  std::lock_guard writer(auth.writer_mutex());
  if (!is_current(auth, generation)) return WriteBack::superseded;
  if (auto cleared = clear_locked(auth); !cleared) return fail(cleared.error());
  return WriteBack::done;
}

Result<WriteBack> replace_session_at(AuthComponent& auth, std::uint64_t generation,
                                     const StoredSession& session) {
  std::lock_guard writer(auth.writer_mutex());
  if (!is_current(auth, generation)) return WriteBack::superseded;
  if (auto persisted = persist_session(auth, session); !persisted) {
    return fail(persisted.error());
  }
  auto slot = auth.session.lock();
  if (!slot) return fail(kSessionUpdateFailed);
  (*slot)->session = session;
  ++(*slot)->generation;
  return WriteBack::done;
}

}  // namespace kivo::auth
