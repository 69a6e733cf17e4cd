#pragma once
// A private X server for the desktop tests: every test program starts its own
// Xvfb (a free display number chosen by the server itself), points DISPLAY
// at it and gives the process private runtime and cache directories, so
// tests run side by side and never touch the user's desktop or files.

#include <filesystem>
#include <string>

namespace kivo::testing_support {

struct XvfbOptions {
  int width = 1920;
  int height = 1080;
};

// Starts the server (once per process) and sets the environment. Returns the
// display name (":N"). Ends the test program when the server cannot start.
std::string start_xvfb(XvfbOptions options = {});

// The private directories set up with the server.
std::filesystem::path test_runtime_dir();
std::filesystem::path test_cache_home();
// Where the stand-in web browser writes the address it was asked to open.
std::filesystem::path opened_uri_file();

// Registers a GoogleTest environment that starts Xvfb before the first test.
// Use once per test program: KIVO_XVFB_TEST_ENVIRONMENT(width, height).
bool register_xvfb_environment(int width, int height);

}  // namespace kivo::testing_support

#define KIVO_XVFB_TEST_ENVIRONMENT(w, h) \
  static const bool kivo_xvfb_registered_ = ::kivo::testing_support::register_xvfb_environment(w, h)
