#pragma once
// An in-memory CredentialStore for the account tests: one map of entries,
// failures injected per operation, and a hook that runs inside each call so a
// test can look at the session in memory while the store is being changed.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"

namespace kivo::auth::testing {

enum class StoreOp { read, write, remove };

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  void put(const platform::CredentialKey& key, std::vector<std::uint8_t> secret) {
    std::lock_guard lock(mutex_);
    entries_[{key.service, key.account}] = Entry{key.label, std::move(secret)};
  }
  std::optional<std::vector<std::uint8_t>> secret(const platform::CredentialKey& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({key.service, key.account});
    if (it == entries_.end()) return std::nullopt;
    return it->second.secret;
  }
  std::optional<std::string> label(const platform::CredentialKey& key) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({key.service, key.account});
    if (it == entries_.end()) return std::nullopt;
    return it->second.label;
  }
  // The next call of `op` (every call when `always`) fails with `text`.
  void fail_next(StoreOp op, std::string text, bool always = false) {
    std::lock_guard lock(mutex_);
    failures_[op] = Failure{std::move(text), always};
  }
  // Runs at the start of every call, outside the store's own lock.
  void set_hook(std::function<void(StoreOp)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  int calls(StoreOp op) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

  platform::Result<std::optional<std::vector<std::uint8_t>>> read(
      const platform::CredentialKey& key) override {
    if (auto failure = begin(StoreOp::read)) return std::unexpected(*failure);
    return secret(key);
  }
  platform::Status write(const platform::CredentialKey& key,
                         const std::vector<std::uint8_t>& secret) override {
    if (auto failure = begin(StoreOp::write)) return std::unexpected(*failure);
    put(key, secret);
    return {};
  }
  platform::Status remove(const platform::CredentialKey& key) override {
    if (auto failure = begin(StoreOp::remove)) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    entries_.erase({key.service, key.account});
    return {};
  }

 private:
  struct Entry {
    std::string label;
    std::vector<std::uint8_t> secret;
  };
  struct Failure {
    std::string text;
    bool always = false;
  };

  std::optional<std::string> begin(StoreOp op) {
    std::function<void(StoreOp)> hook;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      ++counts_[op];
      hook = hook_;
      if (const auto it = failures_.find(op); it != failures_.end()) {
        failure = it->second.text;
        if (!it->second.always) failures_.erase(it);
      }
    }
    if (hook) hook(op);
    return failure;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
  std::map<StoreOp, Failure> failures_;
  std::map<StoreOp, int> counts_;
  std::function<void(StoreOp)> hook_;
};

}  // namespace kivo::auth::testing
