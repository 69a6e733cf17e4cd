/*
 * Checks how the login session moves between an AuthComponent's memory and a credential store,
 * with an in-memory store and a settable clock in place of the real ones. A sign-in is encoded and
 * written to the store before memory changes, and a logout deletes the entry before memory is
 * emptied, so a failed store call leaves the earlier state in both. At start the stored secret is
 * decoded, and a missing, unreadable or malformed one means signed out. The tests compare three
 * views of one session: the component's snapshot, its JSON state and the decoded store entry.
 */
#include "auth/session_store.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "auth/messages.hpp"
#include "auth/text_codec.hpp"
#include "auth_test_support.hpp"
#include "memory_credential_store.hpp"

namespace kivo::auth {
namespace {

using testing::FixedClock;
using testing::MemoryCredentialStore;
using testing::sample_reply;
using testing::sample_session;
using testing::sample_user;
using testing::StoreOp;

// Copies bytes without conversion, so UTF-8 text stays UTF-8, unlike what utf8_to_utf16le
// produces.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The store and the clock belong to the fixture, not to the component, so a second start() in one
// test sees whatever the first component left behind, like a restarted program.
class SessionStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<AuthComponent> start() {
    auto auth = init_auth_component(store, clock.options());
    EXPECT_TRUE(auth) << auth.error();
    return *auth;
  }
  // Decodes the store's entry without asking the component, so a test can tell what was persisted
  // from what is in memory.
  std::optional<StoredSession> stored() const {
    auto secret = store.secret(session_credential_key());
    if (!secret) return std::nullopt;
    return decode_session_secret(*secret);
  }
  std::string state_json(AuthComponent& auth) {
    auto state = auth_state_record(auth);
    EXPECT_TRUE(state) << state.error();
    return state ? auth_state_to_json(*state) : std::string();
  }

  MemoryCredentialStore store;
  FixedClock clock;
};

TEST_F(SessionStoreTest, SecretIsCompactJsonInUtf16LittleEndian) {
  // "张" is U+5F20; the emoji takes a surrogate pair.
  StoredSession session = sample_session(
      "a", "r", 7, AuthUser{"\xE5\xBC\xA0\xF0\x9F\x98\x80", {}, {}, {}, "m", {}, "p", "b", {}});
  const std::string json = stored_session_to_json(session);
  std::vector<std::uint8_t> expected;
  // Builds the expected bytes by hand so that the encoder isn't checked against itself. The two
  // non-ASCII characters are matched as whole UTF-8 sequences; all else in this JSON is ASCII and
  // becomes its byte followed by a zero.
  for (std::size_t i = 0; i < json.size();) {
    if (json.compare(i, 3, "\xE5\xBC\xA0") == 0) {
      expected.insert(expected.end(), {0x20, 0x5F});
      i += 3;
    } else if (json.compare(i, 4, "\xF0\x9F\x98\x80") == 0) {
      // The emoji is U+1F600. Less 0x10000 that is 0xF600: the top ten bits, 0x3D, give the high
      // surrogate D83D, the low ten, 0x200, give DE00, each stored low byte first.
      expected.insert(expected.end(), {0x3D, 0xD8, 0x00, 0xDE});
      i += 4;
    } else {
      expected.insert(expected.end(), {static_cast<std::uint8_t>(json[i]), 0});
      ++i;
    }
  }
  EXPECT_EQ(encode_session_secret(session), expected);
  EXPECT_EQ(decode_session_secret(expected), session);
}

// An expiry of 5 comes back unchanged: the start neither compares it with the clock nor drops the
// session because of it.
TEST_F(SessionStoreTest, StartsSignedInWithAValidSecretWhateverItsExpiry) {
  store.put(session_credential_key(), encode_session_secret(sample_session("a", "r", 5)));
  auto auth = start();
  EXPECT_EQ(is_logged_in(*auth), true);
  EXPECT_EQ(session_snapshot(*auth).value(), sample_session("a", "r", 5));
}

TEST_F(SessionStoreTest, UnusableSecretsLeaveTheUserSignedOutAndTheEntryInPlace) {
  const std::string valid = stored_session_to_json(sample_session());
  // The cases fail at different stages: no bytes at all, sound UTF-16 that isn't one complete
  // session record (trailing text, two records, a null user), and bytes that aren't valid UTF-16.
  std::vector<std::vector<std::uint8_t>> secrets = {
      {},
      utf8_to_utf16le("{}"),
      utf8_to_utf16le("not json"),
      utf8_to_utf16le(valid + "x"),
      utf8_to_utf16le(valid + valid),
      utf8_to_utf16le(R"({"accessToken":"a","refreshToken":"r","expiresAt":1,"user":null})"),
      bytes_of(valid),                       // UTF-8, so an odd count here
      {0x7B, 0x00, 0x7D},                    // odd byte count
      {0x7B, 0x00, 0x00, 0xD8, 0x7D, 0x00},  // lone high surrogate
      {0x00, 0xDC},                          // lone low surrogate
  };
  for (const auto& secret : secrets) {
    // A new store for each secret keeps the call counts below limited to this one start.
    MemoryCredentialStore fresh;
    fresh.put(session_credential_key(), secret);
    auto auth = init_auth_component(fresh, clock.options());
    ASSERT_TRUE(auth);
    EXPECT_EQ(is_logged_in(**auth), false);
    EXPECT_EQ(fresh.secret(session_credential_key()), secret);
    EXPECT_EQ(fresh.calls(StoreOp::write) + fresh.calls(StoreOp::remove), 0);
  }
}

TEST_F(SessionStoreTest, MissingEntryOrFailedReadMeansSignedOut) {
  auto auth = start();
  EXPECT_EQ(state_json(*auth), R"({"loggedIn":false,"user":null})");
  // Armed before start(), because the read happens while the component is being set up.
  store.fail_next(StoreOp::read, "Platform secure storage failure: locked");
  auto again = start();
  EXPECT_EQ(is_logged_in(*again), false);
}

TEST_F(SessionStoreTest, SignInGoesToTheStoreFirstAndToMemorySecond) {
  auto auth = start();
  // Stays empty if the hook never sees a write, so the comparison with false also proves that the
  // write took place.
  std::optional<bool> signed_in_during_write;
  store.set_hook([&](StoreOp op) {
    // Asks the component from inside the store call, so the session must remain readable while a
    // write is in progress.
    if (op == StoreOp::write) signed_in_during_write = is_logged_in(*auth).value();
  });
  auto state = store_login_session(*auth, sample_reply("access-2", 3600));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(signed_in_during_write, false);
  EXPECT_EQ(auth_state_to_json(*state), state_json(*auth));
  const StoredSession expected{"access-2", "refresh-of-access-2", clock.now + 3600, sample_user()};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(session_snapshot(*auth).value(), expected);
  EXPECT_EQ(store.label(session_credential_key()), "kivo-cloud-session.com.kivo.rulo");
}

TEST_F(SessionStoreTest, ExpiryIsNowPlusAtLeastOneSecondAndSaturates) {
  struct Case {
    std::int64_t expires_in;
    std::int64_t now;
    std::int64_t expires_at;
  };
  // The lifetime is raised to at least 1 before it is added: -5 at time 100 gives 100 + 1 = 101.
  // INT64_MAX + 100 would overflow and stops at INT64_MAX.
  const Case cases[] = {
      {0, 100, 101},
      {-5, 100, 101},
      {INT64_MIN, 100, 101},
      {60, 0, 60},
      {INT64_MAX, 100, INT64_MAX},
  };
  auto auth = start();
  for (const auto& c : cases) {
    clock.now = c.now;
    ASSERT_TRUE(store_login_session(*auth, sample_reply("a", c.expires_in)));
    EXPECT_EQ(session_snapshot(*auth).value()->expires_at, c.expires_at) << c.expires_in;
  }
}

TEST_F(SessionStoreTest, FailedWriteKeepsTheEarlierSession) {
  auto auth = start();
  ASSERT_TRUE(store_login_session(*auth, sample_reply("first", 3600)));
  const auto before = stored();
  store.fail_next(StoreOp::write, "Platform secure storage failure: denied");
  auto state = store_login_session(*auth, sample_reply("second", 3600, sample_user("other")));
  EXPECT_EQ(state.error(), "无法安全保存登录状态：Platform secure storage failure: denied");
  EXPECT_EQ(session_snapshot(*auth).value()->access_token, "first");
  EXPECT_EQ(stored(), before);
}

TEST_F(SessionStoreTest, SecretsUpTo2560BytesAreStoredAndLongerOnesRefused) {
  auto auth = start();
  // Pad the display name so the whole JSON text has exactly `units` code units.
  const auto reply_of_length = [&](std::size_t units) {
    auto reply = sample_reply("a", 3600);
    reply.user.display_name = "";
    clock.now = 1'700'000'000;
    const std::size_t base =
        utf8_to_utf16le(stored_session_to_json(
                            StoredSession{"a", "refresh-of-a", clock.now + 3600, reply.user}))
            .size() /
        2;
    reply.user.display_name = std::string(units - base, 'x');
    return reply;
  };
  // 1280 code units are 2560 bytes, the largest size accepted. One more unit makes 2562 bytes and
  // is refused below.
  ASSERT_TRUE(store_login_session(*auth, reply_of_length(1280)));
  EXPECT_EQ(store.secret(session_credential_key())->size(), 2560u);
  const auto kept = stored();

  auto refused = store_login_session(*auth, reply_of_length(1281));
  EXPECT_EQ(refused.error(),
            "无法安全保存登录状态：Attribute 'password encoded as UTF-16' is longer than "
            "platform limit of 2560 chars");
  EXPECT_EQ(stored(), kept);
  EXPECT_EQ(session_snapshot(*auth).value(), kept);
}

TEST_F(SessionStoreTest, LogoutDeletesTheEntryThenEmptiesMemory) {
  auto auth = start();
  ASSERT_TRUE(store_login_session(*auth, sample_reply("a", 3600)));
  // Expected to be true: the user still counts as signed in while the entry is being deleted, as
  // memory is emptied only afterwards.
  std::optional<bool> signed_in_during_remove;
  store.set_hook([&](StoreOp op) {
    if (op == StoreOp::remove) signed_in_during_remove = is_logged_in(*auth).value();
  });
  auto state = logout_session(*auth);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->dump(), R"({"loggedIn":false,"user":null})");
  EXPECT_EQ(signed_in_during_remove, true);
  EXPECT_FALSE(store.secret(session_credential_key()));
  // Signed out already: the missing entry counts as deleted.
  EXPECT_TRUE(logout_session(*auth));
}

TEST_F(SessionStoreTest, FailedDeleteKeepsTheUserSignedIn) {
  auto auth = start();
  ASSERT_TRUE(store_login_session(*auth, sample_reply("a", 3600)));
  store.fail_next(StoreOp::remove, "Platform secure storage failure: busy");
  EXPECT_EQ(logout_session(*auth).error(),
            "无法清除登录凭据：Platform secure storage failure: busy");
  // Memory follows the store: as the entry is still there, the user must not appear signed out.
  EXPECT_EQ(is_logged_in(*auth), true);
  EXPECT_TRUE(stored());
}

TEST_F(SessionStoreTest, UnreadableEntryIsOverwrittenBySignInAndDeletedBySignOut) {
  // Three bytes can't be UTF-16, so the component starts signed out with the entry still present.
  store.put(session_credential_key(), {0x01, 0x02, 0x03});
  auto auth = start();
  ASSERT_TRUE(store_login_session(*auth, sample_reply("a", 3600)));
  EXPECT_TRUE(stored());
  ASSERT_TRUE(logout_session(*auth));
  EXPECT_FALSE(store.secret(session_credential_key()));
}

TEST_F(SessionStoreTest, BrokenLockFailsReadsAndWritesAfterTheStoreStep) {
  auto auth = start();
  ASSERT_TRUE(store_login_session(*auth, sample_reply("a", 3600)));
  // From here on access to the in-memory session fails while the store keeps working, which makes
  // the order of the two steps visible.
  auth->session.break_for_test();

  EXPECT_EQ(is_logged_in(*auth).error(), kSessionUnavailable);
  EXPECT_EQ(auth_state(*auth).error(), kSessionUnavailable);
  EXPECT_EQ(session_snapshot(*auth).error(), kSessionUnavailable);

  // The call reports failure although the store already holds "b": the write isn't rolled back
  // when the memory step fails. clear_session below likewise deletes the entry and then reports
  // the failed update.
  EXPECT_EQ(store_login_session(*auth, sample_reply("b", 3600)).error(), kSessionUpdateFailed);
  EXPECT_EQ(stored()->access_token, "b");

  EXPECT_EQ(clear_session(*auth).error(), kSessionUpdateFailed);
  EXPECT_FALSE(store.secret(session_credential_key()));
}

TEST(SessionClock, UnixSecondsAreWholeAndNotNegative) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = unix_now_secs();
  EXPECT_GE(now, before);
  // Allows one second, since the clock may tick between the two readings.
  EXPECT_LE(now, before + 1);
  EXPECT_EQ(add_saturating(INT64_MAX - 1, 5), INT64_MAX);
  EXPECT_EQ(add_saturating(INT64_MIN + 1, -5), INT64_MIN);
}

}  // namespace
}  // namespace kivo::auth
