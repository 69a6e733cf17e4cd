// The path operations of the shell: text arithmetic and the XDG base directories.
#include "platform/gtk/shell_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

namespace kivo::platform::gtk {
namespace {

TEST(ShellPaths, ArithmeticOnText) {
  struct Case {
    std::string_view path;
    std::string normalized, dirname, basename, extname;
  };
  // In "../a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays: "../../b". Under a root such extra steps are dropped, which makes "/a/b/../../.." just
  // "/". A leading dot, as in ".bashrc", does not start an extension.
  const Case cases[] = {
      {"", ".", ".", "", ""},
      {"/", "/", "/", "", ""},
      {"a//b/./c/", "a/b/c/", "a//b/.", "c", ""},  // the folder part stays as written
      {"/a/b/../../..", "/", "/a/b/../..", "..", ""},
      {"../a/../../b", "../../b", "../a/../..", "b", ""},
      {"/srv/x.tar.gz", "/srv/x.tar.gz", "/srv", "x.tar.gz", ".gz"},
      {"/home/u/.bashrc", "/home/u/.bashrc", "/home/u", ".bashrc", ""},
      {"name.", "name.", ".", "name.", "."},
      {"//a//", "/a/", "/", "a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path(c.path), c.normalized) << c.path;
    EXPECT_EQ(path_dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(path_basename(c.path), c.basename) << c.path;
    EXPECT_EQ(path_extname(c.path), c.extname) << c.path;
  }
  EXPECT_EQ(path_basename("/a/b.png", ".png"), "b");
  // The ending is not removed when nothing would be left of the name.
  EXPECT_EQ(path_basename("/a/.png", ".png"), ".png");
  EXPECT_EQ(join_paths(std::array<std::string, 4>{"/a", "", "../b", "c/"}), "/b/c/");
  EXPECT_EQ(join_paths(std::array<std::string, 0>{}), ".");
  // The last absolute part wins over the working directory and the parts before it; resolving also
  // drops a trailing slash, which joining keeps.
  EXPECT_EQ(resolve_paths(std::array<std::string, 3>{"x", "/y", "z/.."}, "/cwd"), "/y");
  EXPECT_EQ(resolve_paths(std::array<std::string, 2>{"a", "b/"}, "/cwd"), "/cwd/a/b");
  EXPECT_EQ(resolve_paths(std::array<std::string, 0>{}, "/cwd"), "/cwd");
}

TEST(ShellPaths, BaseDirectoriesFollowTheXdgRules) {
  // XDG_DATA_HOME and XDG_RUNTIME_DIR are left unset on purpose of the cases below: data falls
  // back to .local/share under HOME, while runtime has no fallback and fails.
  std::map<std::string, std::string> env{
      {"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/var/cache/u"}, {"XDG_CONFIG_HOME", "relative"}};
  DesktopDirs dirs;
  dirs.env = [&env](const char* name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  dirs.user_dir = [](std::string_view which) -> std::optional<std::string> {
    if (which == "PICTURES") return "/home/u/Bilder";
    return std::nullopt;
  };
  dirs.temp_dir = "/tmp";
  dirs.identifier = "com.kivo.rulo";
  // A Result holds either a path or an error, so successes and failures share one table and are
  // compared alike, error text included.
  struct Case {
    std::string_view name;
    Result<std::string> dir;
  };
  // The app directories append the identifier to their base, and appLog adds "logs" to that. Names
  // are matched by exact case, so "Cache" is unknown although "cache" works.
  const Case cases[] = {
      {"home", "/home/u"},
      {"cache", "/var/cache/u"},
      {"appCache", "/var/cache/u/com.kivo.rulo"},
      {"config", "/home/u/.config"},  // a relative XDG value does not count
      {"appData", "/home/u/.local/share/com.kivo.rulo"},
      {"appLog", "/home/u/.local/share/com.kivo.rulo/logs"},
      {"temp", "/tmp"},
      {"picture", "/home/u/Bilder"},
      {"video", fail("this desktop has no video directory")},
      {"runtime", fail("this desktop has no runtime directory")},
      {"Cache", fail("unknown base directory \"Cache\"")},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_base_directory(c.name, dirs), c.dir) << c.name;
}

}  // namespace
}  // namespace kivo::platform::gtk
