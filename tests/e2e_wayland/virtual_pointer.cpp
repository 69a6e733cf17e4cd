// The input of the end-to-end tests under Wayland compositors, driven line by line on stdin:
//   move X Y WIDTH HEIGHT   to (X, Y) of a layout WIDTH x HEIGHT logical pixels across, whose
//                           top left corner is (0, 0)
//   press BUTTON            a Linux input event code: 272 is the left button, 273 the right
//   release BUTTON
//   key CODE press|release  a Linux key code (KWin only; on wlroots wtype gives the keys)
// Each line is answered "ok" once the compositor has taken it (a round trip), or "error ...".
// It speaks wlroots' virtual pointer where the compositor offers it, else KWin's fake input
// (which KWin offers when it runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1).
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
#ifdef KIVO_HAVE_FAKE_INPUT
#include "fake-input-client.h"
#endif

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
#ifdef KIVO_HAVE_FAKE_INPUT
struct FakeInputDeleter {
  // The interface has no destructor request: the proxy goes, the compositor's side with the
  // connection.
  void operator()(org_kde_kwin_fake_input* input) const {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(input));
  }
};
#endif

struct Globals {
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
#ifdef KIVO_HAVE_FAKE_INPUT
  org_kde_kwin_fake_input* fake_input = nullptr;
#endif
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 &&
      !globals->manager) {
    globals->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
#ifdef KIVO_HAVE_FAKE_INPUT
  // Version 4 brings absolute motion (3) and keys (4).
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4 &&
      !globals->fake_input) {
    globals->fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
#else
  (void)version;
#endif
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

// The device the requests go to: a wlroots virtual pointer, or KWin's fake input.
class Device {
 public:
  explicit Device(Globals& globals) : manager_(globals.manager) {
    if (manager_) {
      pointer_.reset(
          zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_.get(), nullptr));
    }
#ifdef KIVO_HAVE_FAKE_INPUT
    fake_input_.reset(globals.fake_input);
    if (!pointer_ && fake_input_) {
      org_kde_kwin_fake_input_authenticate(fake_input_.get(), "kivo-e2e", "end-to-end tests");
    }
#endif
  }

  bool usable() const {
#ifdef KIVO_HAVE_FAKE_INPUT
    if (fake_input_) return true;
#endif
    return pointer_ != nullptr;
  }

  void move(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    if (pointer_) {
      zwlr_virtual_pointer_v1_motion_absolute(pointer_.get(), now_ms(), x, y, width, height);
      zwlr_virtual_pointer_v1_frame(pointer_.get());
      return;
    }
#ifdef KIVO_HAVE_FAKE_INPUT
    org_kde_kwin_fake_input_pointer_motion_absolute(fake_input_.get(),
                                                    wl_fixed_from_int(static_cast<int>(x)),
                                                    wl_fixed_from_int(static_cast<int>(y)));
#endif
  }

  void button(std::uint32_t code, bool pressed) {
    const std::uint32_t state =
        pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED;
    if (pointer_) {
      zwlr_virtual_pointer_v1_button(pointer_.get(), now_ms(), code, state);
      zwlr_virtual_pointer_v1_frame(pointer_.get());
      return;
    }
#ifdef KIVO_HAVE_FAKE_INPUT
    org_kde_kwin_fake_input_button(fake_input_.get(), code, state);
#endif
  }

  // Keys only through fake input: wlroots has its own virtual keyboard, which wtype drives.
  bool key(std::uint32_t code, bool pressed) {
#ifdef KIVO_HAVE_FAKE_INPUT
    if (!pointer_ && fake_input_) {
      org_kde_kwin_fake_input_keyboard_key(
          fake_input_.get(), code,
          pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
      return true;
    }
#endif
    (void)code;
    (void)pressed;
    return false;
  }

 private:
  std::unique_ptr<zwlr_virtual_pointer_manager_v1, ManagerDeleter> manager_;
  std::unique_ptr<zwlr_virtual_pointer_v1, PointerDeleter> pointer_;
#ifdef KIVO_HAVE_FAKE_INPUT
  std::unique_ptr<org_kde_kwin_fake_input, FakeInputDeleter> fake_input_;
#endif
};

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
  Device device(globals);
  if (!device.usable()) {
    std::fprintf(stderr,
                 "the compositor offers neither zwlr_virtual_pointer_manager_v1 nor "
                 "org_kde_kwin_fake_input 4\n");
    return 1;
  }
  if (wl_display_roundtrip(display.get()) < 0) {
    std::fprintf(stderr, "the compositor refused the input device\n");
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
      device.move(x, y, width, height);
    } else if (verb == "press" || verb == "release") {
      std::uint32_t button = 0;
      if (!(words >> button)) {
        answer("error: press and release take a button code");
        continue;
      }
      device.button(button, verb == "press");
    } else if (verb == "key") {
      std::uint32_t code = 0;
      std::string state;
      if (!(words >> code >> state) || (state != "press" && state != "release")) {
        answer("error: key takes a key code and press or release");
        continue;
      }
      if (!device.key(code, state == "press")) {
        answer("error: no keys here: this compositor's keys come from wtype");
        continue;
      }
    } else {
      answer("error: unknown request");
      continue;
    }
    if (wl_display_roundtrip(display.get()) < 0) {
      std::fprintf(stderr, "lost the Wayland display\n");
      return 1;
    }
    answer("ok");
  }
  return 0;
}
