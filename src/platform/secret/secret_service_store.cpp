#include "platform/secret/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <string_view>

namespace kivo::platform::secret {
namespace {

// Items are matched by their attributes only (not by the schema name), so an
// entry made by hand with `secret-tool store service ... account ...` is found
// too.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.kivo.rulo.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ListPtr = std::unique_ptr<GList, ObjectListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The error out-parameter of a run of libsecret calls. GLib wants an empty
// slot for every call: out() frees whatever an earlier call reported before
// handing the slot over again, so no error is passed on, read after it is
// freed, or freed twice.
class CallError {
 public:
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { clear(); }

  GError** out() {
    clear();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }

 private:
  void clear() {
    if (error_ != nullptr) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

// The table borrows the key's strings; it must not outlive `key`.
HashTablePtr attributes_of(const CredentialKey& key) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(key.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(key.account.c_str()));
  return table;
}

// The service cannot be reached at all (no session bus, no Secret Service on
// it, a locked keyring that nobody can unlock) versus a failure of the service
// itself; the callers put either behind their own prefix.
std::string describe(const GError* error) {
  const std::string message = error->message != nullptr ? error->message : "unknown error";
  const bool unreachable = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                           (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  return (unreachable ? "Couldn't access platform secure storage: "
                      : "Platform secure storage failure: ") +
         message;
}

Status check_key(const CredentialKey& key) {
  if (key.service.empty() || key.account.empty()) {
    return fail("Platform secure storage failure: empty service or account name");
  }
  return ok();
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> SecretServiceStore::read(
    const CredentialKey& key) {
  if (auto checked = check_key(key); !checked) return std::unexpected(checked.error());
  auto attributes = attributes_of(key);
  CallError error;
  ValuePtr value(secret_password_lookupv_binary_sync(credential_schema(), attributes.get(), nullptr,
                                                     error.out()));
  if (error) return fail(describe(error.get()));
  if (!value) return std::optional<std::vector<std::uint8_t>>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::vector<std::uint8_t> secret(length);
  for (gsize i = 0; i < length; ++i) secret[i] = static_cast<std::uint8_t>(bytes[i]);
  return std::optional<std::vector<std::uint8_t>>(std::move(secret));
}

Status SecretServiceStore::write(const CredentialKey& key,
                                 const std::vector<std::uint8_t>& secret) {
  if (auto checked = check_key(key); !checked) return checked;
  auto attributes = attributes_of(key);
  // secret_value_new copies the bytes; an empty secret still needs a valid
  // pointer because a negative length would mean "NUL-terminated".
  static const char kEmpty = '\0';
  const char* data = secret.empty() ? &kEmpty : reinterpret_cast<const char*>(secret.data());
  ValuePtr value(
      secret_value_new(data, static_cast<gssize>(secret.size()), "application/octet-stream"));
  const std::string& label = key.label.empty() ? key.account : key.label;

  CallError error;
  ObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out()));
  if (error) return fail(describe(error.get()));

  // An entry made by another tool carries other attributes too (a schema
  // name), so a plain "store" would add a second item beside it instead of
  // replacing it, and later reads could find either. Update the existing item
  // in place instead, and drop any further duplicates.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  ListPtr found(secret_service_search_sync(service.get(), credential_schema(), attributes.get(),
                                           flags, nullptr, error.out()));
  if (error) return fail(describe(error.get()));

  if (!found) {
    const gboolean stored = secret_service_store_sync(
        service.get(), credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
        label.c_str(), value.get(), nullptr, error.out());
    if (error) return fail(describe(error.get()));
    if (!stored) return fail("Platform secure storage failure: the secret was not stored");
    return ok();
  }

  auto* item = static_cast<SecretItem*>(found.get()->data);
  if (!secret_item_set_secret_sync(item, value.get(), nullptr, error.out())) {
    return fail(error ? describe(error.get())
                      : "Platform secure storage failure: the secret was not stored");
  }
  // The label is only what a keyring manager shows; the secret is already
  // stored, so a refusal here is not a failure of the write.
  (void)secret_item_set_label_sync(item, label.c_str(), nullptr, error.out());
  for (GList* extra = found.get()->next; extra != nullptr; extra = extra->next) {
    if (!secret_item_delete_sync(static_cast<SecretItem*>(extra->data), nullptr, error.out())) {
      return fail(error ? describe(error.get())
                        : "Platform secure storage failure: a duplicate item stayed");
    }
  }
  return ok();
}

Status SecretServiceStore::remove(const CredentialKey& key) {
  if (auto checked = check_key(key); !checked) return checked;
  auto attributes = attributes_of(key);
  CallError error;
  // FALSE without an error means there was nothing to delete, which counts
  // as deleted.
  secret_password_clearv_sync(credential_schema(), attributes.get(), nullptr, error.out());
  if (error) return fail(describe(error.get()));
  return ok();
}

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace kivo::platform::secret
