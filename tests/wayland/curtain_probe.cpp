// The Wayland curtains, capture and input hold on their own, for the test
// under a real compositor (curtain_e2e.py). It holds the input at once,
// takes the capture chosen by the pointer on a worker, and says on stdout
// what happens:
//   held N                         the curtains are up on N outputs
//   event press|motion|release|escape BUTTON X Y   (physical desktop pixels)
//   chosen INDEX X Y WIDTH HEIGHT ROUTE  the output chosen, its picture
//                                  written; ROUTE screencopy, kwin or portal
//   failed TEXT                    the capture failed
// Commands on stdin: "select X Y W H" draws a selection on the curtain,
// "lower" lowers the curtains, "again" holds and captures anew (after a
// lowering), "quit" ends it.
//
// Usage: kivo-wl-curtain-probe [--screencopy-ms N] PICTURE.png
//   --screencopy-ms: the time the compositor's own copy may take before the
//   portal takes over (0: at once)

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "image/png_codec.hpp"
#include "platform/wayland/wayland_curtains.hpp"
#include "platform/wayland/wayland_input_hold.hpp"
#include "platform/wayland/wayland_screen_capture.hpp"

namespace {

using namespace kivo::platform;
using namespace kivo::platform::wayland;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* kind_name(HoldEventKind kind) {
  switch (kind) {
    case HoldEventKind::kPress:
      return "press";
    case HoldEventKind::kMotion:
      return "motion";
    case HoldEventKind::kRelease:
      return "release";
    case HoldEventKind::kEscape:
      return "escape";
    case HoldEventKind::kPageGone:
      return "page-gone";
    case HoldEventKind::kPageSilent:
      return "page-silent";
    case HoldEventKind::kCurtainExpired:
      return "curtain-expired";
  }
  return "?";
}

const char* route_name(CaptureRoute route) {
  switch (route) {
    case CaptureRoute::kScreencopy:
      return "screencopy";
    case CaptureRoute::kKWin:
      return "kwin";
    case CaptureRoute::kPortal:
      return "portal";
    case CaptureRoute::kNone:
      break;
  }
  return "none";
}

struct Probe {
  explicit Probe(FasterRoutes routes) : capture{curtains, {}, routes} {}
  // Holds the input and takes the capture chosen by the pointer on a worker.
  void start();

  std::string picture;
  WaylandCurtains curtains;
  WaylandScreenCapture capture;
  WaylandInputHold hold{curtains, capture};
  std::thread worker;
};

void Probe::start() {
  if (worker.joinable()) worker.join();
  (void)hold.hold([](const HoldEvent& e) {
    say(std::string("event ") + kind_name(e.kind) + " " + std::to_string(e.button) + " " +
        std::to_string(static_cast<long>(e.x)) + " " + std::to_string(static_cast<long>(e.y)));
  });
  say("held " + std::to_string(curtains.layout().size()));
  worker = std::thread([this] {
    auto chosen = capture.capture_chosen_by_pointer(Tint{0x09, 0x0d, 0x0b, 0x57});
    if (!chosen) {
      say("failed " + chosen.error());
      return;
    }
    auto written = kivo::image::write_png_file(picture, kivo::image::view_of(chosen->image));
    if (!written) {
      say("failed " + written.error());
      return;
    }
    const CaptureMonitor& m = chosen->monitor;
    say("chosen " + std::to_string(m.id) + " " + std::to_string(m.x) + " " + std::to_string(m.y) +
        " " + std::to_string(m.width) + " " + std::to_string(m.height) + " " +
        route_name(capture.last_route()));
  });
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  gchar* raw = nullptr;
  if (g_io_channel_read_line(channel, &raw, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  const std::string line = raw ? raw : "";
  g_free(raw);
  int x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(line.c_str(), "select %d %d %d %d", &x, &y, &w, &h) == 4) {
    probe->capture.draw_on_curtain(CurtainSelection{x, y, static_cast<std::uint32_t>(w),
                                                    static_cast<std::uint32_t>(h), 2.0, "probe"});
  } else if (line.starts_with("lower")) {
    probe->capture.lower_curtain();
    probe->hold.release();
    // Said once the compositor has taken the curtains away, not once they are
    // gone here: a press meanwhile would still be theirs.
    gdk_display_sync(gdk_display_get_default());
    say("lowered");
  } else if (line.starts_with("again")) {
    probe->start();
  } else if (line.starts_with("quit")) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  FasterRoutes routes;
  if (argc == 4 && std::string(argv[1]) == "--screencopy-ms") {
    routes.screencopy_timeout = std::chrono::milliseconds(std::atoi(argv[2]));
  } else if (argc != 2) {
    std::cerr << "usage: kivo-wl-curtain-probe [--screencopy-ms N] PICTURE.png\n";
    return 2;
  }
  Probe probe(routes);
  probe.picture = argv[argc - 1];
  probe.start();
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_stdin, &probe);
  gtk_main();
  probe.capture.lower_curtain();
  if (probe.worker.joinable()) probe.worker.join();
  g_io_channel_unref(input);
  return 0;
}
