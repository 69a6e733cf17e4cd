/*
 * Runs a private Xvfb for the life of a test program. The registered environment calls start_xvfb,
 * which creates a temporary directory tree, points the XDG variables at it, forks the server and
 * reads the display number it chose from a pipe. DISPLAY is set last, so toolkits must be
 * initialised after this. The process id, display name and root directory are shared file-level
 * state that stop_server uses to clean up.
 */
#include "xvfb_environment.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo::testing_support {
namespace {

pid_t g_server = -1;
std::string g_display;
std::filesystem::path g_root;

// Runs from TearDown and again at exit. Resetting g_server prevents a second kill of a process id
// that may have been reused, and removing a directory that is already gone does nothing.
void stop_server() {
  if (g_server > 0) {
    kill(g_server, SIGTERM);
    waitpid(g_server, nullptr, 0);
    g_server = -1;
  }
  if (!g_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
}

class XvfbEnvironment : public ::testing::Environment {
 public:
  XvfbEnvironment(int width, int height) : options_{width, height} {}
  void SetUp() override { start_xvfb(options_); }
  void TearDown() override { stop_server(); }

 private:
  XvfbOptions options_;
};

}  // namespace

std::string start_xvfb(XvfbOptions options) {
  if (!g_display.empty()) return g_display;
  char root_template[] = "/tmp/kivo-gtk-test-XXXXXX";
  if (!mkdtemp(root_template)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  g_root = root_template;
  std::filesystem::create_directories(g_root / "runtime");
  std::filesystem::permissions(g_root / "runtime", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(g_root / "cache");
  setenv("XDG_RUNTIME_DIR", (g_root / "runtime").c_str(), 1);
  setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
  // A stand-in web browser: it writes the address it was given to a file.
  std::filesystem::create_directories(g_root / "data" / "applications");
  std::filesystem::create_directories(g_root / "config");
  {
    std::FILE* desktop =
        std::fopen((g_root / "data" / "applications" / "kivo-test-browser.desktop").c_str(), "w");
    // In sh -c the word after the script becomes $0, so "browser" fills that place and the address
    // given for %u arrives as $1.
    std::fprintf(desktop,
                 "[Desktop Entry]\nType=Application\nName=Test browser\n"
                 "Exec=sh -c 'printf %%s \"$1\" > %s' browser %%u\n"
                 "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                 (g_root / "opened-uri").c_str());
    std::fclose(desktop);
    std::FILE* mime = std::fopen((g_root / "config" / "mimeapps.list").c_str(), "w");
    std::fprintf(mime,
                 "[Default Applications]\nx-scheme-handler/http=kivo-test-browser.desktop\n"
                 "x-scheme-handler/https=kivo-test-browser.desktop\n");
    std::fclose(mime);
  }
  setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  // Otherwise GTK could pick the user's Wayland session over the private X server.
  unsetenv("WAYLAND_DISPLAY");
  // No accessibility bus in a private session.
  setenv("NO_AT_BRIDGE", "1", 1);

  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    // -noreset: monitors defined by a test stay when its clients disconnect.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-noreset", "+extension", "RANDR", static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or the read below would never see end of file
  // if the server dies early.
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (child < 0 || number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  g_server = child;
  g_display = ":" + number;
  setenv("DISPLAY", g_display.c_str(), 1);
  // Covers a program that exits without reaching TearDown.
  std::atexit(stop_server);
  return g_display;
}

std::filesystem::path test_runtime_dir() { return g_root / "runtime"; }
std::filesystem::path test_cache_home() { return g_root / "cache"; }
std::filesystem::path opened_uri_file() { return g_root / "opened-uri"; }

// Returns a value so that the macro can call it from a static initialiser, before main runs the
// tests.
bool register_xvfb_environment(int width, int height) {
  ::testing::AddGlobalTestEnvironment(new XvfbEnvironment(width, height));
  return true;
}

}  // namespace kivo::testing_support
