/*
 * The path functions work on text alone and never ask the file system, so a ".." after a symbolic
 * link is folded away like after any other name. Joining and resolving build one raw string,
 * doubled slashes included, and leave the clean-up to normalize_path. The base directory lookup
 * reads its surroundings only through the callbacks and strings of DesktopDirs and makes its
 * subfolders with join_paths. No state is kept between calls.
 */
#include "platform/gtk/shell_paths.hpp"

#include <array>
#include <vector>

#include "platform/gtk/messages.hpp"

namespace kivo::platform::gtk {
namespace {

// The parts are views into `path` and must not outlive its text. Empty parts are skipped, so
// "/a//b/" gives "a" and "b"; callers read a leading or trailing slash from `path` itself.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    // Without a further slash, find gives npos, which is cut to the size; `at` then moves past the
    // size and ends the loop.
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The size check keeps the root: "///" becomes "/", not an empty text.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path_is_absolute(path);
  std::vector<std::string_view> kept;
  for (const std::string_view part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // Only a real name is taken back: "../../a" keeps both "..", while "/a/../../b" drops "a",
      // ignores the second ".." and gives "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // above the start of a relative path; nothing above "/"
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // "a/../" folds to nothing and gives "." without a slash; returning here also keeps out.back()
  // below off an empty string.
  if (out.empty()) return ".";
  if (path.back() == '/' && out.back() != '/') out += '/';
  return out;
}

std::string join_paths(std::span<const std::string> parts) {
  std::string joined;
  // A later part's leading slash does not start over as it does in resolve_paths: "a" and "/b"
  // give "a/b".
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize_path(joined);
}

std::string resolve_paths(std::span<const std::string> parts, std::string_view cwd) {
  std::string resolved;
  // With "a", "/b", "c" this builds "c", then "/b/c", and stops before "a".
  for (auto it = parts.rbegin(); it != parts.rend() && !path_is_absolute(resolved); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
  }
  if (!path_is_absolute(resolved)) {
    // A relative `cwd` leaves the result relative.
    resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
  }
  return std::string(without_trailing_slashes(normalize_path(resolved)));
}

std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = without_trailing_slashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Stripped again for doubled slashes: "a//b" leaves "a/" here, then "a". An empty head means the
  // slash was the root's, as in "/a".
  const std::string_view head = without_trailing_slashes(path.substr(0, slash));
  return head.empty() ? "/" : std::string(head);
}

std::string path_basename(std::string_view path, std::string_view ext) {
  path = without_trailing_slashes(path);
  if (path == "/") return "";
  const std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

std::string path_extname(std::string_view path) {
  const std::string base = path_basename(path);
  // Its last dot is not at index 0, so the check below would let "." through as an extension.
  if (base == "..") return "";
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

Result<std::string> resolve_base_directory(std::string_view name, const DesktopDirs& dirs) {
  const auto env_dir = [&dirs](const char* variable) -> std::optional<std::string> {
    // Either callback of DesktopDirs may be unset; that counts as having no value.
    auto value = dirs.env ? dirs.env(variable) : std::nullopt;
    // The XDG rules ignore a relative value.
    if (value && path_is_absolute(*value)) return value;
    return std::nullopt;
  };
  const std::optional<std::string> home = env_dir("HOME");
  const auto xdg = [&](const char* variable, std::string_view below_home) {
    // A set variable works even without a usable HOME and is returned as written, not normalised.
    if (auto value = env_dir(variable)) return value;
    if (!home) return std::optional<std::string>();
    return std::optional<std::string>(join_paths(std::array{*home, std::string(below_home)}));
  };
  const auto below = [](std::optional<std::string> base, std::string_view part) {
    // A missing base stays missing, so no path is made from the subfolder alone.
    if (!base) return base;
    return std::optional<std::string>(join_paths(std::array{*base, std::string(part)}));
  };
  const auto user = [&dirs](std::string_view which) {
    return dirs.user_dir ? dirs.user_dir(which) : std::nullopt;
  };

  std::optional<std::string> dir;
  bool known = true;
  if (name == "home") {
    dir = home;
  } else if (name == "cache") {
    dir = xdg("XDG_CACHE_HOME", ".cache");
  } else if (name == "config") {
    dir = xdg("XDG_CONFIG_HOME", ".config");
  } else if (name == "data" || name == "localData") {
    dir = xdg("XDG_DATA_HOME", ".local/share");
  } else if (name == "runtime") {
    // There is no default below home for this one.
    dir = env_dir("XDG_RUNTIME_DIR");
  } else if (name == "temp") {
    dir = dirs.temp_dir;
  } else if (name == "executable") {
    dir = xdg("XDG_BIN_HOME", ".local/bin");
  } else if (name == "font") {
    dir = below(xdg("XDG_DATA_HOME", ".local/share"), "fonts");
  } else if (name == "resource") {
    dir = dirs.executable_dir;
  } else if (name == "appCache") {
    dir = below(xdg("XDG_CACHE_HOME", ".cache"), dirs.identifier);
  } else if (name == "appConfig") {
    dir = below(xdg("XDG_CONFIG_HOME", ".config"), dirs.identifier);
  } else if (name == "appData" || name == "appLocalData") {
    dir = below(xdg("XDG_DATA_HOME", ".local/share"), dirs.identifier);
  } else if (name == "appLog") {
    dir = below(below(xdg("XDG_DATA_HOME", ".local/share"), dirs.identifier), "logs");
  } else {
    // The user directories of xdg-user-dirs.
    struct UserDir {
      std::string_view name;
      std::string_view which;
    };
    static constexpr std::array<UserDir, 8> kUserDirs{{{"desktop", "DESKTOP"},
                                                       {"document", "DOCUMENTS"},
                                                       {"download", "DOWNLOAD"},
                                                       {"picture", "PICTURES"},
                                                       {"video", "VIDEOS"},
                                                       {"audio", "MUSIC"},
                                                       {"public", "PUBLICSHARE"},
                                                       {"template", "TEMPLATES"}}};
    // A listed name stays known even when its directory is unset, which picks the second error
    // below instead of the first.
    known = false;
    for (const UserDir& entry : kUserDirs) {
      if (entry.name != name) continue;
      known = true;
      dir = user(entry.which);
    }
  }
  if (!known) return fail(fill(kUnknownBaseDirectory, {name}));
  if (!dir || dir->empty()) return fail(fill(kNoBaseDirectory, {name}));
  return *dir;
}

}  // namespace kivo::platform::gtk
