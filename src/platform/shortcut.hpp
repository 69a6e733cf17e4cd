#pragma once
// System-wide keyboard shortcuts.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.hpp"

namespace kivo::platform {

struct Shortcut {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // normalised key name, e.g. "1", "A", "F5"
  std::string text;  // as parsed
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { kPressed, kReleased };
using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;

// Parses texts such as "Ctrl+Shift+1" (modifier names case-insensitive).
// Shared by every backend; the error text is the parser's own.
Result<Shortcut> parse_shortcut(const std::string& text);

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Claims the key combination system-wide. Fails with the system's text when
  // another program holds it. The handler runs on the main thread for a
  // press; a held key fires one press.
  virtual Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
};

}  // namespace kivo::platform
