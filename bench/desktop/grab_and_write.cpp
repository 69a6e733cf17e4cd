// Times the two halves of a capture apart: reading one monitor from the X
// server (the backend's capture) and writing it as the capture PNG (the
// program's encoder), each over several runs. One line per run:
//   grab_ms=<ms> png_ms=<ms> bytes=<file size> method=<shm|getimage>
//
// With "watch X Y" it instead waits until the screen pixel at (X, Y) changes
// and prints "changed at=<CLOCK_MONOTONIC ms>": when something became
// visible there, as a user would see it.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/png_codec.hpp"
#include "platform/x11/x11_screen_capture.hpp"

namespace {

double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

int watch(int x, int y) {
  kivo::platform::x11::X11ScreenCapture capture;
  const kivo::platform::CaptureMonitor spot{x, y, 1, 1, 0};
  auto first = capture.capture(spot);
  if (!first) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    auto now = capture.capture(spot);
    if (!now) return 1;
    if (now->pixels != first->pixels) {
      std::printf("changed at=%.3f\n", monotonic_ms());
      return 0;
    }
    usleep(500);
  }
}

// The overlay's dim layer, as the program tints its curtain.
constexpr kivo::platform::Tint kTint{0x09, 0x0d, 0x0b, 0x57};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "watch")
    return watch(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS OUTPUT.png [curtain]\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const bool under_curtain = argc > 3 && std::string(argv[3]) == "curtain";
  const std::filesystem::path output = argv[2];
  kivo::platform::x11::X11ScreenCapture capture;
  auto monitor = capture.monitor_at(0, 0);
  if (!monitor) {
    std::fprintf(stderr, "%s\n", monitor.error().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto image =
        under_curtain ? capture.capture_under_curtain(*monitor, kTint) : capture.capture(*monitor);
    const auto grabbed = Clock::now();
    if (under_curtain) capture.lower_curtain();
    if (!image) {
      std::fprintf(stderr, "%s\n", image.error().c_str());
      return 1;
    }
    auto written = kivo::image::write_png_file(output, kivo::image::view_of(*image));
    const auto done = Clock::now();
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    const std::chrono::duration<double, std::milli> grab = grabbed - start;
    const std::chrono::duration<double, std::milli> png = done - grabbed;
    std::printf("grab_ms=%.3f png_ms=%.3f bytes=%ju method=%s\n", grab.count(), png.count(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(output)),
                capture.last_capture_used_shm() ? "shm" : "getimage");
  }
  return 0;
}
