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
// as superseded: memory can no longer tell whether a sign-out or a sign-in
// came in between, and writing back could undo one (a sign-out that deleted
// the credential would be undone at the next start).
bool is_current(AuthComponent& auth, std::uint64_t generation) {
  auto slot = auth.session.lock();
  return slot && (*slot)->generation == generation;
}

// Brings the credential back in line with memory after a sign-out ran beside
// the caller's store step: their two credential calls may have reached the
// store in either order. With the lock broken memory says nothing any more,
// and the sign-out is the side to keep. Failures are not reported: the
// caller's own change is made, and there is nothing further to fall back to.
void realign_store(AuthComponent& auth) {
  std::optional<StoredSession> session;
  if (auto slot = auth.session.lock()) session = (*slot)->session;
  auto key = open_entry();
  if (!key) return;
  if (session) {
    (void)persist_session(auth, *session);
  } else {
    (void)auth.store().remove(*key);
  }
}

// Marks a sign-out as running for its whole scope.
class SignOutRun {
 public:
  explicit SignOutRun(SignOutLedger& ledger) : ledger_(ledger) { ledger_.begin(); }
  SignOutRun(const SignOutRun&) = delete;
  SignOutRun& operator=(const SignOutRun&) = delete;
  ~SignOutRun() { ledger_.end(); }

 private:
  SignOutLedger& ledger_;
};

// Runs one serialised writer: the writer mutex across `steps` (its store step
// and memory step), and afterwards, still under the mutex, the realignment for
// every sign-out that overlapped it. Only worker threads come here; waiting
// for a sign-out's own credential call is their part, never the main thread's.
template <typename Steps>
auto serialised_write(AuthComponent& auth, Steps steps) {
  std::lock_guard writer(auth.writer_mutex());
  std::uint64_t seen = auth.sign_outs.ended();
  auto result = steps();
  for (std::uint64_t now = auth.sign_outs.settled(); now != seen; now = auth.sign_outs.settled()) {
    seen = now;
    realign_store(auth);
  }
  return result;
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

void SignOutLedger::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void SignOutLedger::end() {
  {
    std::lock_guard lock(mutex_);
    --running_;
    ++ended_;
  }
  idle_.notify_all();
}

std::uint64_t SignOutLedger::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::uint64_t SignOutLedger::settled() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
  return ended_;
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
  StoredSession session{
      std::move(response.tokens.access_token), std::move(response.tokens.refresh_token),
      add_saturating(auth.now(), std::max<std::int64_t>(response.tokens.expires_in, 1)),
      std::move(response.user)};
  return serialised_write(auth, [&]() -> Result<AuthState> {
    if (auto persisted = persist_session(auth, session); !persisted) {
      return fail(persisted.error());
    }
    auto slot = auth.session.lock();
    if (!slot) return fail(kSessionUpdateFailed);
    AuthState state{true, clone_auth_user(session.user)};
    (*slot)->session = std::move(session);
    ++(*slot)->generation;
    return state;
  });
}

Result<void> clear_session(AuthComponent& auth) {
  // No writer mutex: the user's sign-out runs on the main thread and must not
  // wait for a refresh's or a sign-in's credential call. The ledger tells such
  // a writer that its store step may have crossed this one.
  SignOutRun run(auth.sign_outs);
  return clear_locked(auth);
}

Result<nlohmann::ordered_json> logout_session(AuthComponent& auth) {
  if (auto cleared = clear_session(auth); !cleared) return fail(cleared.error());
  return auth_state(auth);
}

Result<WriteBack> clear_session_at(AuthComponent& auth, std::uint64_t generation) {
  return serialised_write(auth, [&]() -> Result<WriteBack> {
    if (!is_current(auth, generation)) return WriteBack::superseded;
    if (auto cleared = clear_locked(auth); !cleared) return fail(cleared.error());
    return WriteBack::done;
  });
}

Result<WriteBack> replace_session_at(AuthComponent& auth, std::uint64_t generation,
                                     const StoredSession& session) {
  return serialised_write(auth, [&]() -> Result<WriteBack> {
    if (!is_current(auth, generation)) return WriteBack::superseded;
    if (auto persisted = persist_session(auth, session); !persisted) {
      return fail(persisted.error());
    }
    auto slot = auth.session.lock();
    if (!slot) return fail(kSessionUpdateFailed);
    // A sign-out may have landed during the store step; memory then stays
    // signed out, and the realignment takes the written session out again.
    if ((*slot)->generation != generation) return WriteBack::superseded;
    (*slot)->session = session;
    ++(*slot)->generation;
    return WriteBack::done;
  });
}

}  // namespace kivo::auth
