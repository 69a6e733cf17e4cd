// Holds the shortcut through the route this desktop offers, for the
// end-to-end tests: registers Ctrl+Shift+1 with the given program as the
// binding's command, prints "route <n>" (or "refused: <why>"), and gives
// the shortcut up when a line arrives on its input, printing "released".
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/wayland/wayland_shortcuts.hpp"

int main(int argc, char** argv) {
  using namespace kivo::platform;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
    return 2;
  }
  auto options = wayland::default_shortcuts_options("com.kivo.rulo", "Kivo Rulo");
  options.program = argv[1];
  wayland::WaylandShortcuts shortcuts(options);
  auto registered = shortcuts.register_shortcut(parse_shortcut("Ctrl+Shift+1").value(),
                                                [](const Shortcut&, ShortcutState) {});
  if (!registered) {
    std::printf("refused: %s\n", registered.error().c_str());
    return 1;
  }
  std::printf("route %d\n", static_cast<int>(shortcuts.route()));
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  shortcuts.release_all();
  std::printf("released\n");
  return 0;
}
