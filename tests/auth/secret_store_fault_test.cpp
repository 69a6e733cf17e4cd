// The Secret Service store when item calls fail part-way through a write,
// against a real gnome-keyring (run_with_keyring.sh). The two item calls that
// a keyring rarely refuses are replaced at link time (--wrap) by versions
// that can be told to fail; every other call is libsecret's own.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "auth/session_store.hpp"
#include "platform/secret/secret_service_store.hpp"

namespace {

std::atomic<bool> refuse_item_calls{false};
// Calls handed an error slot that already held an error: GLib requires an empty one.
std::atomic<int> calls_with_a_used_error_slot{0};

gboolean refuse(GError** error, const char* what) {
  if (error != nullptr && *error != nullptr) {
    ++calls_with_a_used_error_slot;
    return FALSE;
  }
  g_set_error(error, SECRET_ERROR, SECRET_ERROR_PROTOCOL, "%s refused", what);
  return FALSE;
}

}  // namespace

extern "C" {
gboolean __real_secret_item_set_label_sync(SecretItem* item, const gchar* label,
                                           GCancellable* cancellable, GError** error);
gboolean __real_secret_item_delete_sync(SecretItem* item, GCancellable* cancellable,
                                        GError** error);

gboolean __wrap_secret_item_set_label_sync(SecretItem* item, const gchar* label,
                                           GCancellable* cancellable, GError** error) {
  if (refuse_item_calls) return refuse(error, "label");
  return __real_secret_item_set_label_sync(item, label, cancellable, error);
}

gboolean __wrap_secret_item_delete_sync(SecretItem* item, GCancellable* cancellable,
                                        GError** error) {
  if (refuse_item_calls) return refuse(error, "delete");
  return __real_secret_item_delete_sync(item, cancellable, error);
}
}

namespace kivo::platform::secret {
namespace {

TEST(SecretServiceStoreFaults, RefusedLabelAndDuplicateDeleteReportTheDelete) {
  const auto key = kivo::auth::session_credential_key();
  SecretServiceStore store;
  ASSERT_TRUE(store.remove(key));
  // Two items answer to the session's attributes: an extra attribute keeps the
  // second one apart, so the write has a duplicate to delete.
  ASSERT_EQ(std::system("printf abc | secret-tool store --label=one service com.kivo.rulo "
                        "account kivo-cloud-session"),
            0);
  ASSERT_EQ(std::system("printf def | secret-tool store --label=two service com.kivo.rulo "
                        "account kivo-cloud-session origin other"),
            0);

  refuse_item_calls = true;
  auto written = store.write(key, {1, 2});
  refuse_item_calls = false;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Platform secure storage failure: delete refused");
  EXPECT_EQ(calls_with_a_used_error_slot, 0);

  // The secret itself went in before the refusals.
  EXPECT_TRUE(store.write(key, {3, 4}));
  EXPECT_EQ(store.read(key).value(), (std::vector<std::uint8_t>{3, 4}));
  ASSERT_TRUE(store.remove(key));
}

}  // namespace
}  // namespace kivo::platform::secret
