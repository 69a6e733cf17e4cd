/*
 * Turns a text such as "ctrl+SHIFT+a" into a Shortcut in one pass over the parts between plus
 * signs, where each part sets a modifier or, in last place, the key, and the first bad part ends
 * the parse.
 */
#include <algorithm>
#include <cctype>

#include "platform/shortcut.hpp"

namespace kivo::platform {
namespace {

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<Shortcut> parse_shortcut(const std::string& text) {
  Shortcut shortcut;
  shortcut.text = text;
  std::size_t start = 0;
  bool have_key = false;
  // The bound includes size() so that a trailing plus is seen: "Ctrl+" leaves start at 5, the part
  // is empty and the parse fails.
  while (start <= text.size()) {
    const std::size_t plus = text.find('+', start);
    const std::string part =
        text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (part.empty()) return fail("empty shortcut part in \"" + text + "\"");
    if (have_key) return fail("key must come last in \"" + text + "\"");
    const std::string name = lower(part);
    if (name == "ctrl" || name == "control") {
      shortcut.ctrl = true;
    } else if (name == "shift") {
      shortcut.shift = true;
    } else if (name == "alt" || name == "option") {
      shortcut.alt = true;
    } else if (name == "super" || name == "meta" || name == "cmd" || name == "command") {
      shortcut.super = true;
    } else {
      bool valid = part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]));
      // The size limits leave one or two digits, so stoi cannot overflow: "F12" gives 12 and
      // passes, "F25" is refused.
      if (!valid && (name[0] == 'f') && name.size() <= 3 && name.size() >= 2 &&
          std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(c); })) {
        const int n = std::stoi(name.substr(1));
        valid = n >= 1 && n <= 24;
      }
      if (!valid) return fail("unknown key \"" + part + "\"");
      // Upper case makes "a" and "A" the same key when shortcuts are compared.
      shortcut.key = part.size() == 1
                         ? std::string(1, static_cast<char>(std::toupper(
                                              static_cast<unsigned char>(part[0]))))
                         : "F" + name.substr(1);
      have_key = true;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (!have_key) return fail("no key in \"" + text + "\"");
  return shortcut;
}

}  // namespace kivo::platform
