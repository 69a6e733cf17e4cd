// The outside view of the overlay for the desktop benchmark: what a person
// sees on the screen, read from the X server, with no help from the program.
//
//   kivo-bench-overlay-probe key X Y [WATCH_MS]
//   kivo-bench-overlay-probe run X Y [WATCH_MS] -- COMMAND [ARGS...]
//       reads the pixel at (X, Y), then sends Ctrl+Shift+1 through XTest (key) or
//       starts the command (run) and polls that pixel about every 0.5 ms. Prints
//         changed=<ms> darker=<ms> dimmed=<ms> relapse=<ms> before=r,g,b after=r,g,b
//       in ms after the trigger: the first changed value, the first darker one,
//       the first equal (+-4 per channel) to the picture under the overlay
//       page's dim layer (#090d0b at alpha 87/255), and the first time the pixel
//       left the dimmed value again within WATCH_MS (default 300; -1: never).
//       A relapse is a wrong frame after the right one: a blank or stale window
//       painted over the frozen picture. "after" is the
//       first changed value, "wrong" that of the wrong frame, "last" the last one seen. Gives up
//       after 10 s (times stay -1).
//   kivo-bench-overlay-probe restored X Y R G B [TIMEOUT_MS]
//       waits (default up to 10 s) until the pixel shows R,G,B again; exit code 1 if not.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xtest_input.hpp"

namespace {

using kivo_bench::now_ms;
using kivo_bench::send_shortcut;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tolerance) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance &&
           std::abs(b - o.b) <= tolerance;
  }
  bool operator==(const Rgb&) const = default;
};

Rgb pixel(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {-1, -1, -1};
  const unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255),
          static_cast<int>(p & 255)};
}

// The overlay page's dim layer over a pixel.
Rgb dimmed(const Rgb& c) {
  auto over = [](int below, int tint) {
    return static_cast<int>(below * (1 - 87 / 255.0) + tint * 87 / 255.0 + 0.5);
  };
  return {over(c.r, 9), over(c.g, 13), over(c.b, 11)};
}

pid_t start(char** argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The command may outlive the probe: it must not hold the probe's output open.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

int measure(Display* display, int x, int y, double watch_ms, char** command) {
  const Rgb before = pixel(display, x, y);
  const Rgb expected = dimmed(before);
  double changed = -1, darker = -1, dim = -1, relapse = -1;
  Rgb after{-1, -1, -1};
  Rgb wrong{-1, -1, -1};  // the value of the first wrong frame
  Rgb last{-1, -1, -1};
  const double t0 = now_ms();
  pid_t child = -1;
  if (command) {
    child = start(command);
  } else {
    send_shortcut(display);
  }
  double end = t0 + 10000;
  while (now_ms() < end) {
    const Rgb p = pixel(display, x, y);
    const double t = now_ms() - t0;
    if (!(p == before)) {
      if (changed < 0) {
        changed = t;
        after = p;
        end = now_ms() + 400;  // long enough to see the dimmed value come
      }
      if (darker < 0 && p.r + p.g + p.b < before.r + before.g + before.b) darker = t;
    }
    if (dim < 0 && p.near(expected, 4)) {
      dim = t;
      end = now_ms() + watch_ms;
    } else if (dim >= 0 && relapse < 0 && !p.near(expected, 4)) {
      relapse = t;
      wrong = p;
    }
    last = p;
    usleep(500);
  }
  // The command (a capture tool's client) may live on until its overlay is closed.
  (void)child;
  std::printf(
      "changed=%.1f darker=%.1f dimmed=%.1f relapse=%.1f before=%d,%d,%d after=%d,%d,%d "
      "wrong=%d,%d,%d last=%d,%d,%d\n",
      changed, darker, dim, relapse, before.r, before.g, before.b, after.r, after.g, after.b,
      wrong.r, wrong.g, wrong.b, last.r, last.g, last.b);
  return 0;
}

int wait_restored(Display* display, int x, int y, Rgb want, double timeout_ms) {
  const double end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (pixel(display, x, y) == want) return 0;
    usleep(2000);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s key X Y [MS] | run X Y [MS] -- CMD... | restored X Y R G B\n",
                 argv[0]);
    return 2;
  }
  Display* display = kivo_bench::open_display();
  if (!display) return 2;
  const std::string mode = argv[1];
  if (argc < 4) return 2;
  const int x = std::atoi(argv[2]);
  const int y = std::atoi(argv[3]);
  int next = 4;
  double watch_ms = 300;
  if (argc > next && std::strcmp(argv[next], "--") != 0) watch_ms = std::atof(argv[next++]);
  if (mode == "key") return measure(display, x, y, watch_ms, nullptr);
  if (mode == "run" && argc > next + 1 && std::strcmp(argv[next], "--") == 0) {
    return measure(display, x, y, watch_ms, argv + next + 1);
  }
  if (mode == "restored" && (argc == 7 || argc == 8)) {
    return wait_restored(display, x, y,
                         {std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])},
                         argc == 8 ? std::atof(argv[7]) : 10000);
  }
  return 2;
}
