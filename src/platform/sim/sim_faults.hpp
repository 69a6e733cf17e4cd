#pragma once
// Failure injection: a table of (operation key → failure text, how many more
// calls fail). Thread-safe, because workers call the simulated facilities too.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kivo::platform::sim {

// Times value meaning "every call from now on".
inline constexpr int kAlways = -1;

template <typename Key>
class FaultTable {
 public:
  // The next `times` calls of `key` fail with `text` (kAlways: every call).
  void set(Key key, std::string text, int times = kAlways) {
    std::lock_guard lock(mutex_);
    if (times == 0) {
      faults_.erase(key);
      return;
    }
    faults_.insert_or_assign(std::move(key), Fault{std::move(text), times});
  }
  void clear(const Key& key) {
    std::lock_guard lock(mutex_);
    faults_.erase(key);
  }
  void clear_all() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }
  // The failure text for this call, if it is to fail (consumes one count).
  std::optional<std::string> take(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(key);
    if (it == faults_.end()) return std::nullopt;
    std::string text = it->second.text;
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    return text;
  }

 private:
  struct Fault {
    std::string text;
    int remaining;  // kAlways or the calls still to fail
  };
  std::mutex mutex_;
  std::map<Key, Fault> faults_;
};

}  // namespace kivo::platform::sim
