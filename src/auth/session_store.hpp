#pragma once
// The account component and its session store: the session in memory behind a
// breakable lock, and its copy in the platform credential store as compact
// JSON in UTF-16 little-endian.
//
// Every change goes to the credential store first and to memory second; a
// failure of the store step leaves memory as it was. Writers that run on
// worker threads (sign-in, the write-back and sign-out of a refresh) are
// serialised with each other. A sign-out asked for by the user runs beside
// them instead, because it runs on the main thread and must never wait for
// another thread's credential call (a keyring may be slow, or wait for an
// unlock prompt); a serialised writer whose store step overlapped such a
// sign-out puts the store back in line with memory before it lets the next
// writer in. Every change of memory moves the session generation on, which
// lets a refresh that began before a sign-in or sign-out see that it must not
// undo it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "auth/auth.hpp"
#include "auth/records.hpp"
#include "platform/credential_store.hpp"
#include "support/guarded.hpp"
#include "support/http_client.hpp"

namespace kivo::auth {

// The one entry that holds the session.
inline constexpr std::string_view kCredentialService = "com.kivo.rulo";
inline constexpr std::string_view kCredentialAccount = "kivo-cloud-session";
inline constexpr std::string_view kCredentialLabel = "kivo-cloud-session.com.kivo.rulo";
// Largest secret, in bytes of UTF-16 (1280 code units of JSON text).
inline constexpr std::size_t kMaxSecretBytes = 2560;

platform::CredentialKey session_credential_key();

// Whole seconds since 1970-01-01 UTC, rounded down; 0 when the clock reads earlier.
std::int64_t unix_now_secs();

// a + b, held at the ends of the 64-bit range instead of overflowing.
std::int64_t add_saturating(std::int64_t a, std::int64_t b);

// The session in memory and the count of changes made to it.
struct SessionSlot {
  std::optional<StoredSession> session;
  std::uint64_t generation = 0;
};

// A lock held by one refresh at a time, across its request; waiting for it
// ends early when the caller gives up.
class RefreshLock {
 public:
  // False when `stop` was requested while the lock was taken by someone else.
  bool lock(std::stop_token stop);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
};

// The sign-outs that run beside the serialised writers: how many have ended,
// and a wait until none is running.
class SignOutLedger {
 public:
  void begin();
  void end();
  // Sign-outs ended so far.
  std::uint64_t ended();
  // Waits until no sign-out is running, then answers ended().
  std::uint64_t settled();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  std::uint64_t ended_ = 0;
};

struct AuthOptions {
  // The time base of every expiry test; unix_now_secs when empty.
  std::function<std::int64_t()> clock;
  // Total time-out of every account exchange (connect to end of body).
  std::chrono::milliseconds total_timeout{20'000};
};

class AuthComponent {
 public:
  AuthComponent(platform::CredentialStore& store, support::HttpClient client,
                std::optional<StoredSession> session, std::function<std::int64_t()> clock);
  AuthComponent(const AuthComponent&) = delete;
  AuthComponent& operator=(const AuthComponent&) = delete;

  // The client of every account request; not the AI client.
  support::HttpClient http_client;
  support::Guarded<SessionSlot> session;
  RefreshLock refresh_lock;
  SignOutLedger sign_outs;

  platform::CredentialStore& store() const { return store_; }
  std::int64_t now() const { return clock_(); }
  // Held by a serialised writer across its store step and its memory step.
  std::mutex& writer_mutex() { return writer_mutex_; }

 private:
  platform::CredentialStore& store_;
  std::function<std::int64_t()> clock_;
  std::mutex writer_mutex_;
};

// As init_auth_component(store), with a clock and time-out of the caller's.
Result<std::shared_ptr<AuthComponent>> init_auth_component(platform::CredentialStore& store,
                                                           AuthOptions options);

// A deep copy of the session in memory ("登录状态暂时不可用。" on a broken lock).
Result<std::optional<StoredSession>> session_snapshot(AuthComponent& auth);

// The sign-in state as a record ("登录状态暂时不可用。" on a broken lock).
Result<AuthState> auth_state_record(AuthComponent& auth);

// Writes the session to the credential store (memory is not touched).
Result<void> persist_session(AuthComponent& auth, const StoredSession& session);

// Stores the session of a sign-in reply (store, then memory), replacing any
// earlier one, and answers the new sign-in state.
Result<AuthState> store_login_session(AuthComponent& auth, AuthSessionResponse response);

// The credential secret of a session and back; none for an odd byte count,
// invalid UTF-16 or a text that is not a valid session.
std::vector<std::uint8_t> encode_session_secret(const StoredSession& session);
std::optional<StoredSession> decode_session_secret(const std::vector<std::uint8_t>& secret);

// What the write-back of a refresh did.
enum class WriteBack {
  done,        // the change was made (store, then memory)
  superseded,  // the session changed since `generation`; nothing was touched
};

// The refresh's sign-out after a 401 and its storing of new tokens: each runs
// only while the session is still the one of `generation`.
Result<WriteBack> clear_session_at(AuthComponent& auth, std::uint64_t generation);
Result<WriteBack> replace_session_at(AuthComponent& auth, std::uint64_t generation,
                                     const StoredSession& session);

}  // namespace kivo::auth
