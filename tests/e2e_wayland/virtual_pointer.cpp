// A pointer for the end-to-end tests under wlroots compositors, driven line by line on stdin:
//   move X Y WIDTH HEIGHT   to (X, Y) of a layout WIDTH x HEIGHT logical pixels across
//   press BUTTON            a Linux input event code: 272 is the left button, 273 the right
//   release BUTTON
// Each line is answered "ok" once the compositor has taken it (a round trip), or "error ...".
// One device for the whole run: a device made afresh for each step can lose its first event.
#include <time.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "virtual-pointer-v1-client.h"

namespace {

struct DisplayDeleter {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDeleter {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct ManagerDeleter {
  void operator()(zwlr_virtual_pointer_manager_v1* manager) const {
    zwlr_virtual_pointer_manager_v1_destroy(manager);
  }
};
struct PointerDeleter {
  void operator()(zwlr_virtual_pointer_v1* pointer) const {
    zwlr_virtual_pointer_v1_destroy(pointer);
  }
};

struct Globals {
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t /*version*/) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 &&
      !globals->manager) {
    globals->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

std::uint32_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

void answer(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect(nullptr));
  if (!display) {
    std::fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  Globals globals;
  std::unique_ptr<wl_registry, RegistryDeleter> registry(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &kRegistryListener, &globals);
  wl_display_roundtrip(display.get());
  std::unique_ptr<zwlr_virtual_pointer_manager_v1, ManagerDeleter> manager(globals.manager);
  if (!manager) {
    std::fprintf(stderr, "the compositor offers no zwlr_virtual_pointer_manager_v1\n");
    return 1;
  }
  std::unique_ptr<zwlr_virtual_pointer_v1, PointerDeleter> pointer(
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager.get(), nullptr));
  if (wl_display_roundtrip(display.get()) < 0) {
    std::fprintf(stderr, "the compositor refused the virtual pointer\n");
    return 1;
  }
  answer("ready");

  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    std::istringstream words{std::string(line)};
    std::string verb;
    words >> verb;
    if (verb == "move") {
      std::uint32_t x = 0, y = 0, width = 0, height = 0;
      if (!(words >> x >> y >> width >> height) || width == 0 || height == 0 || x > width ||
          y > height) {
        answer("error: move takes X Y WIDTH HEIGHT, the point inside the layout");
        continue;
      }
      zwlr_virtual_pointer_v1_motion_absolute(pointer.get(), now_ms(), x, y, width, height);
    } else if (verb == "press" || verb == "release") {
      std::uint32_t button = 0;
      if (!(words >> button)) {
        answer("error: press and release take a button code");
        continue;
      }
      zwlr_virtual_pointer_v1_button(
          pointer.get(), now_ms(), button,
          verb == "press" ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
      answer("error: unknown request");
      continue;
    }
    zwlr_virtual_pointer_v1_frame(pointer.get());
    if (wl_display_roundtrip(display.get()) < 0) {
      std::fprintf(stderr, "lost the Wayland display\n");
      return 1;
    }
    answer("ok");
  }
  pointer.reset();
  manager.reset();
  wl_display_roundtrip(display.get());
  return 0;
}
