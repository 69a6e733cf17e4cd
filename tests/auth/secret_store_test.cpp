// The Secret Service store against a real gnome-keyring in a private D-Bus
// session (run_with_keyring.sh), and without any session bus at all.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "auth/session_store.hpp"
#include "auth_test_support.hpp"
#include "platform/secret/secret_service_store.hpp"

namespace kivo::platform::secret {
namespace {

using kivo::auth::session_credential_key;

// Plain copies of one keyring item's data, so a test can go on checking them after every libsecret
// object has been released.
struct ItemInfo {
  std::string label;
  std::vector<std::uint8_t> secret;
  std::map<std::string, std::string> attributes;
};

// Every item of the default collection with the session's two attributes,
// read through libsecret directly.
std::vector<ItemInfo> items_of(const CredentialKey& key) {
  // GLib wants this slot empty before each call that takes it. Both calls below share it, and a
  // failure of the first leaves by the null service return, so the search gets an empty slot.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  // The failed expectation above has already been recorded. The empty list only keeps the rest of
  // the function from using a null service.
  if (service == nullptr) return {};
  // A table made this way owns neither keys nor values: it borrows the strings of `key`, which
  // must outlive it, and frees nothing when dropped. The casts only satisfy GLib's untyped
  // pointers.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>(key.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"),
                      const_cast<char*>(key.account.c_str()));
  // Without SECRET_SEARCH_ALL the search returns one match at most, and a duplicate item would go
  // unnoticed by the size checks. Loading the secrets here is what lets secret_item_get_secret
  // return a value later.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
  GList* found = secret_service_search_sync(service, nullptr, attributes, flags, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  std::vector<ItemInfo> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    ItemInfo info;
    gchar* label = secret_item_get_label(item);
    info.label = label;
    g_free(label);
    // The value is null when no secret was loaded, and `info.secret` then stays empty.
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Copies by length, not up to a terminator, because a secret may hold zero bytes.
      info.secret.assign(bytes, bytes + length);
      secret_value_unref(value);
    }
    GHashTable* item_attributes = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer name = nullptr;
    gpointer attribute = nullptr;
    g_hash_table_iter_init(&iter, item_attributes);
    while (g_hash_table_iter_next(&iter, &name, &attribute)) {
      info.attributes[static_cast<const char*>(name)] = static_cast<const char*>(attribute);
    }
    g_hash_table_unref(item_attributes);
    items.push_back(std::move(info));
  }
  // Drops the search's reference on each item together with the list nodes; the copied items don't
  // depend on them.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  return items;
}

TEST(SecretServiceStore, WritesOneBinaryItemWithTheKeysAttributesAndLabel) {
  SecretServiceStore store;
  const auto key = session_credential_key();
  // Starts from an empty entry, since the keyring outlives a single test and may still hold an
  // item.
  ASSERT_TRUE(store.remove(key));
  EXPECT_EQ(store.read(key).value(), std::nullopt);

  // Odd length and NUL bytes: the secret is opaque bytes, not text.
  const std::vector<std::uint8_t> first = {0x7B, 0x00, 0x00, 0xD8, 0xFF};
  // The streamed second write runs only when the first one fails, to fetch an error text for the
  // message.
  ASSERT_TRUE(store.write(key, first)) << store.write(key, first).error();
  EXPECT_EQ(store.read(key).value(), first);

  const std::vector<std::uint8_t> second = {0x01, 0x00};
  ASSERT_TRUE(store.write(key, second));
  EXPECT_EQ(store.read(key).value(), second);

  const auto items = items_of(key);
  // Two writes have happened by now, so a single item holding `second` shows that a write replaces
  // the item instead of adding one.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "kivo-cloud-session.com.kivo.rulo");
  EXPECT_EQ(items[0].secret, second);
  EXPECT_EQ(items[0].attributes.at("service"), "com.kivo.rulo");
  EXPECT_EQ(items[0].attributes.at("account"), "kivo-cloud-session");

  ASSERT_TRUE(store.remove(key));
  EXPECT_EQ(store.read(key).value(), std::nullopt);
  EXPECT_TRUE(store.remove(key)) << "a missing item counts as deleted";
}

TEST(SecretServiceStore, ItemWrittenByAnotherToolIsFoundAndReplaced) {
  const auto key = session_credential_key();
  SecretServiceStore store;
  ASSERT_TRUE(store.remove(key));
  // Uses the same two attributes as the store but another label, so the label check after the
  // sign-in shows that the item was really rewritten.
  ASSERT_EQ(std::system("printf abc | secret-tool store --label=other service com.kivo.rulo "
                        "account kivo-cloud-session"),
            0);
  EXPECT_EQ(store.read(key).value(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));

  // Three bytes is no UTF-16 text: signed out, and the item stays.
  kivo::auth::testing::FixedClock clock;
  // Unwrapping the result is part of the check: a secret that can't be decoded must not make the
  // start fail.
  auto auth = kivo::auth::init_auth_component(store, clock.options()).value();
  EXPECT_EQ(kivo::auth::is_logged_in(*auth), false);
  EXPECT_EQ(items_of(key).size(), 1u);

  ASSERT_TRUE(
      kivo::auth::store_login_session(*auth, kivo::auth::testing::sample_reply("acc", 3600)));
  const auto items = items_of(key);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "kivo-cloud-session.com.kivo.rulo");
  EXPECT_EQ(kivo::auth::decode_session_secret(items[0].secret).value().access_token, "acc");

  // A new component reads the session back from the keyring.
  auto again = kivo::auth::init_auth_component(store, clock.options()).value();
  EXPECT_EQ(kivo::auth::session_snapshot(*again).value()->access_token, "acc");
  ASSERT_TRUE(kivo::auth::logout_session(*again));
  EXPECT_TRUE(items_of(key).empty());
}

// Holds only where no Secret Service can be reached; with a keyring running these calls could
// succeed.
TEST(NoSecretService, EveryCallFailsWithLibsecretsWords) {
  SecretServiceStore store;
  const auto key = session_credential_key();
  const std::string prefix = "Couldn't access platform secure storage: ";
  auto read = store.read(key);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(prefix)) << read.error();
  // Something must follow the fixed prefix, namely the reason for the failure.
  EXPECT_GT(read.error().size(), prefix.size());
  auto written = store.write(key, {1, 2});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with(prefix)) << written.error();
  auto removed = store.remove(key);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with(prefix)) << removed.error();

  // The account side: signed out at start, and a sign-in cannot be kept.
  kivo::auth::testing::FixedClock clock;
  auto auth = kivo::auth::init_auth_component(store, clock.options()).value();
  EXPECT_EQ(kivo::auth::is_logged_in(*auth), false);
  auto state =
      kivo::auth::store_login_session(*auth, kivo::auth::testing::sample_reply("acc", 3600));
  ASSERT_FALSE(state);
  // The prefixes stack: the sign-in's own words come first, then the store's whole message,
  // starting with its prefix.
  EXPECT_TRUE(state.error().starts_with("无法安全保存登录状态：" + prefix)) << state.error();
  EXPECT_EQ(kivo::auth::is_logged_in(*auth), false);
}

}  // namespace
}  // namespace kivo::platform::secret
