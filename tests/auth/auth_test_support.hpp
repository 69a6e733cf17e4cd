/*
 * Supplies the account tests with record printers, sample records, a clock and an environment
 * override. The sample builders nest through their default arguments, so a test spells out just
 * the fields it checks. FixedClock reaches the component as a callback inside AuthOptions, while
 * ScopedBaseUrl acts on the whole process until its destructor runs.
 */
#pragma once
// Shared pieces of the account tests: sample records, a fixed clock, and a
// scoped KIVO_CLOUD_BASE_URL.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "auth/records.hpp"
#include "auth/session_store.hpp"

namespace kivo::auth {

// Readable failure output for the records.
inline void PrintTo(const AuthUser& user, std::ostream* out) {
  std::string text;
  auth_user_to_json(user, text);
  *out << text;
}
// Both overloads sit in the records' own namespace because GoogleTest finds PrintTo by
// argument-dependent lookup.
inline void PrintTo(const StoredSession& session, std::ostream* out) {
  *out << stored_session_to_json(session);
}

}  // namespace kivo::auth

namespace kivo::auth::testing {

inline AuthUser sample_user(std::string id = "user-1") {
  return AuthUser{std::move(id), "a@example.com", "13800138000", "测试用户",  "member",
                  std::nullopt,  "pro",           "active",      std::nullopt};
}

inline StoredSession sample_session(std::string access = "access-1",
                                    std::string refresh = "refresh-1",
                                    std::int64_t expires_at = 1'000'000,
                                    AuthUser user = sample_user()) {
  return StoredSession{std::move(access), std::move(refresh), expires_at, std::move(user)};
}

inline AuthSessionResponse sample_reply(std::string access, std::int64_t expires_in,
                                        AuthUser user = sample_user()) {
  // Built before access is moved from below; acc-old gives refresh-of-acc-old.
  std::string refresh = "refresh-of-" + access;
  return AuthSessionResponse{std::move(user),
                             TokenPair{std::move(access), std::move(refresh), expires_in}};
}

// The test's own "now", changed at will.
struct FixedClock {
  // Atomic, since a refresh running on another thread may read it.
  std::atomic<std::int64_t> now{1'700'000'000};
  AuthOptions options() {
    AuthOptions options;
    // The callback keeps a pointer to this object, so the clock must outlive whoever holds the
    // options. A change to now shows at the next call.
    options.clock = [this] { return now.load(); };
    return options;
  }
};

// Sets KIVO_CLOUD_BASE_URL for the life of the object, restoring it after.
class ScopedBaseUrl {
 public:
  explicit ScopedBaseUrl(std::optional<std::string> value) {
    // Copied into a string before set runs, because setenv may invalidate what getenv returned.
    if (const char* old = std::getenv("KIVO_CLOUD_BASE_URL")) previous_ = old;
    set(value);
  }
  ~ScopedBaseUrl() { set(previous_); }
  ScopedBaseUrl(const ScopedBaseUrl&) = delete;
  ScopedBaseUrl& operator=(const ScopedBaseUrl&) = delete;

  // An absent value unsets the variable, while an empty string sets it to empty; the tests need
  // both. Being static, it can also change the address under a live guard, which still restores
  // the older value.
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("KIVO_CLOUD_BASE_URL", value->c_str(), 1);
    } else {
      ::unsetenv("KIVO_CLOUD_BASE_URL");
    }
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace kivo::auth::testing
