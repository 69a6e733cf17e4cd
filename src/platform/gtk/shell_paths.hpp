#pragma once
// The path area of the shell's page operations: POSIX path arithmetic on text
// and the user's base directories after the XDG rules. No GTK here, so every
// rule is testable without a display.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/types.hpp"

namespace kivo::platform::gtk {

// "." and ".." resolved as text, repeated "/" folded; a trailing "/" is kept.
// "" gives ".".
std::string normalize_path(std::string_view path);
// The parts joined with "/" and normalised; empty parts are skipped; none gives ".".
std::string join_paths(std::span<const std::string> parts);
// The parts resolved from the right until one is absolute, on top of `cwd`,
// normalised, without a trailing "/".
std::string resolve_paths(std::span<const std::string> parts, std::string_view cwd);
// Everything before the last component ("/a/b/" -> "/a"; "a" -> "."; "/" -> "/").
std::string path_dirname(std::string_view path);
// The last component, trailing "/" ignored; `ext` is cut off its end when the
// component ends with it and is longer than it.
std::string path_basename(std::string_view path, std::string_view ext = {});
// The last component's extension from its last "." (not a leading one); "" if none.
std::string path_extname(std::string_view path);
inline bool path_is_absolute(std::string_view path) { return path.starts_with('/'); }

// Where the desktop keeps what: everything the base directories are made from.
struct DesktopDirs {
  std::function<std::optional<std::string>(const char* name)> env;  // an environment variable
  // A user directory of xdg-user-dirs ("DESKTOP", "DOCUMENTS", ...); none when unset.
  std::function<std::optional<std::string>(std::string_view which)> user_dir;
  std::string temp_dir;
  std::string executable_dir;
  std::string identifier;  // the application's, for the app* directories
};

// The base directory a page names ("cache", "appData", "home", ...), after the
// XDG base-directory rules: an absolute XDG_* variable, else its default below
// $HOME. Fails with a text for an unknown name or one this desktop has not got.
Result<std::string> resolve_base_directory(std::string_view name, const DesktopDirs& dirs);

}  // namespace kivo::platform::gtk
