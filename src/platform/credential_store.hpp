#pragma once
// The system's secret store: one secret per (service, account).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace kivo::platform {

struct CredentialKey {
  std::string service;  // "com.kivo.rulo"
  std::string account;  // "kivo-cloud-session"
  std::string label;    // what a keyring manager shows
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt: no entry. A failure is an error of the store (locked, absent…).
  virtual Result<std::optional<std::vector<std::uint8_t>>> read(const CredentialKey& key) = 0;
  virtual Status write(const CredentialKey& key, const std::vector<std::uint8_t>& secret) = 0;
  // A missing entry counts as deleted.
  virtual Status remove(const CredentialKey& key) = 0;
};

}  // namespace kivo::platform
