#pragma once
// A CredentialStore over the freedesktop Secret Service (gnome-keyring,
// KWallet's bridge, KeePassXC, ...) through libsecret.
//
// One item per key, found by the attributes "service" and "account" alone, so
// an item written by another tool with the same attributes is the same entry.
// The secret is stored as opaque bytes ("application/octet-stream") in the
// default collection, under the key's label. There is deliberately no
// plaintext fallback: without a running Secret Service every call fails, and
// the failure text carries libsecret's own description.

#include <memory>

#include "platform/credential_store.hpp"

namespace kivo::platform::secret {

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> read(const CredentialKey& key) override;
  Status write(const CredentialKey& key, const std::vector<std::uint8_t>& secret) override;
  Status remove(const CredentialKey& key) override;
};

std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace kivo::platform::secret
