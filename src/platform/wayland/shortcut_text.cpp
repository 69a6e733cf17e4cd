#include "platform/wayland/shortcut_text.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "platform/gtk/single_instance.hpp"

namespace kivo::platform::wayland {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The keysym name of a normalised key: letters by their lower-case keysym,
// the one the key gives without Shift.
std::string keysym_of(const std::string& key) { return key.size() == 1 ? lower(key) : key; }

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A combination as a set of modifier words and a key, both in one spelling.
struct Combo {
  std::set<std::string> modifiers;
  std::string key;
  friend bool operator==(const Combo&, const Combo&) = default;
};

Combo combo_of(const Shortcut& shortcut) {
  Combo combo;
  if (shortcut.ctrl) combo.modifiers.insert("ctrl");
  if (shortcut.shift) combo.modifiers.insert("shift");
  if (shortcut.alt) combo.modifiers.insert("alt");
  if (shortcut.super) combo.modifiers.insert("super");
  combo.key = lower(shortcut.key);
  return combo;
}

std::string modifier_word(const std::string& word) {
  static const std::map<std::string, std::string> kWords = {
      {"ctrl", "ctrl"},  {"control", "ctrl"}, {"primary", "ctrl"}, {"shift", "shift"},
      {"alt", "alt"},    {"mod1", "alt"},     {"super", "super"},  {"mod4", "super"},
      {"logo", "super"}, {"meta", "super"},
  };
  const auto found = kWords.find(lower(word));
  return found == kWords.end() ? std::string() : found->second;
}

// "<Control><Shift>1" → its combination; a key is what follows the last '>'.
Combo gnome_combo(std::string_view text) {
  Combo combo;
  std::size_t at = 0;
  while (at < text.size() && text[at] == '<') {
    const auto close = text.find('>', at);
    if (close == std::string_view::npos) break;
    const std::string word = modifier_word(std::string(text.substr(at + 1, close - at - 1)));
    combo.modifiers.insert(word.empty() ? lower(text.substr(at + 1, close - at - 1)) : word);
    at = close + 1;
  }
  combo.key = lower(text.substr(at));
  return combo;
}

// "ctrl+Shift+1" (after $variables) → its combination.
Combo sway_combo_of(const std::string& text) {
  Combo combo;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    // A '+' at the very end is the key itself.
    if (plus == std::string::npos || plus + 1 == text.size()) {
      combo.key = lower(text.substr(start));
      break;
    }
    const std::string part = text.substr(start, plus - start);
    const std::string word = modifier_word(part);
    combo.modifiers.insert(word.empty() ? lower(part) : word);
    start = plus + 1;
  }
  return combo;
}

std::string expand(const std::string& text, const std::map<std::string, std::string>& vars) {
  std::string out = text;
  // Longest names first, so that $mod does not eat the start of $modifier.
  std::vector<std::pair<std::string, std::string>> ordered(vars.begin(), vars.end());
  std::ranges::sort(ordered,
                    [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [name, value] : ordered) {
    for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at)) {
      out.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return out;
}

}  // namespace

std::string portal_shortcut_id(const Shortcut& shortcut) { return sway_combo(shortcut); }

std::string portal_trigger(const Shortcut& shortcut, std::string_view shifted_key) {
  const bool use_shifted = shortcut.shift && !shifted_key.empty();
  std::string out;
  if (shortcut.ctrl) out += "CTRL+";
  if (shortcut.alt) out += "ALT+";
  if (shortcut.shift && !use_shifted) out += "SHIFT+";
  if (shortcut.super) out += "LOGO+";
  out += use_shifted ? std::string(shifted_key) : keysym_of(shortcut.key);
  return out;
}

std::string gnome_accelerator(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.ctrl) out += "<Control>";
  if (shortcut.shift) out += "<Shift>";
  if (shortcut.alt) out += "<Alt>";
  if (shortcut.super) out += "<Super>";
  return out + keysym_of(shortcut.key);
}

bool same_gnome_accelerator(std::string_view a, std::string_view b) {
  const Combo first = gnome_combo(a);
  return !first.key.empty() && first == gnome_combo(b);
}

std::vector<std::string> with_keybinding(std::vector<std::string> list, const std::string& path) {
  if (std::ranges::find(list, path) == list.end()) list.push_back(path);
  return list;
}

std::vector<std::string> without_keybinding(std::vector<std::string> list,
                                            const std::string& path) {
  std::erase(list, path);
  return list;
}

std::string sway_combo(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.ctrl) out += "ctrl+";
  if (shortcut.shift) out += "shift+";
  if (shortcut.alt) out += "alt+";
  if (shortcut.super) out += "super+";
  return out + keysym_of(shortcut.key);
}

std::string sway_binding_marker(const std::string& app_id) {
  return "nop " + app_id + " shortcut";
}

bool is_sway_binding_marker(std::string_view command, const std::string& app_id) {
  return trim(command) == sway_binding_marker(app_id);
}

std::string sway_bind_command(const Shortcut& shortcut, const std::string& command) {
  return "bindsym " + sway_combo(shortcut) + " " + command;
}

std::string sway_unbind_command(const Shortcut& shortcut) {
  return "unbindsym " + sway_combo(shortcut);
}

std::optional<std::string> sway_config_binding(std::string_view config, const Shortcut& shortcut) {
  const Combo wanted = combo_of(shortcut);
  std::map<std::string, std::string> vars;
  int depth = 0;          // braces of blocks other than a bindsym block
  bool in_binds = false;  // inside "bindsym { ... }" of the default mode
  // The command when the words from `from` on bind the combination.
  const auto binds = [&](const std::vector<std::string>& words,
                         std::size_t from) -> std::optional<std::string> {
    // Flags (--release, --locked, ...) come before the combination.
    while (from < words.size() && words[from].starts_with("--")) ++from;
    if (from >= words.size() || sway_combo_of(expand(words[from], vars)) != wanted) {
      return std::nullopt;
    }
    std::string command;
    for (std::size_t i = from + 1; i < words.size(); ++i) {
      command += (command.empty() ? "" : " ") + expand(words[i], vars);
    }
    return command;
  };
  std::size_t start = 0;
  while (start <= config.size()) {
    const auto end = config.find('\n', start);
    const std::string line = trim(
        config.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? config.size() + 1 : end + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto words = words_of(line);
    if (in_binds) {
      if (line == "}") {
        in_binds = false;
      } else if (auto command = binds(words, 0)) {
        return command;
      }
      continue;
    }
    if (words[0] == "set" && words.size() >= 3 && words[1].starts_with("$")) {
      vars[words[1]] = words[2];
      continue;
    }
    if (words[0] == "}") {
      depth = std::max(0, depth - 1);
      continue;
    }
    if (words[0] == "bindsym" && depth == 0) {
      if (words.back() == "{") {
        in_binds = true;
        continue;
      }
      if (auto command = binds(words, 1)) return command;
      continue;
    }
    if (words.back() == "{") ++depth;
  }
  return std::nullopt;
}

bool runs_forwarding_start(std::string_view command, const std::string& program) {
  std::string text(trim(command));
  // sway's exec and its flag come before the command itself.
  for (const std::string_view lead : {"exec ", "--no-startup-id "}) {
    if (text.starts_with(lead)) text = trim(std::string_view(text).substr(lead.size()));
  }
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(text.c_str(), nullptr, &argv, nullptr)) return false;
  bool ours = false;
  if (argv[0]) {
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    ours = name == std::filesystem::path(program).filename().string();
    bool flag = false;
    for (gchar** arg = argv + 1; *arg; ++arg) flag = flag || *arg == gtk::kShortcutFlag;
    ours = ours && flag;
  }
  g_strfreev(argv);
  return ours;
}

std::string forwarding_command(const std::string& program) {
  gchar* quoted = g_shell_quote(program.c_str());
  std::string out = std::string(quoted) + " " + std::string(gtk::kShortcutFlag);
  g_free(quoted);
  return out;
}

}  // namespace kivo::platform::wayland
