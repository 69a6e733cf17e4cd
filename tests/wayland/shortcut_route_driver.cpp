// Holds the shortcut through the route this desktop offers, for the
// end-to-end tests: registers Ctrl+Shift+1 with the given program as the
// binding's command and prints "route <n>" (or "refused: <why>"), then
// "pressed" and "released" as the desktop reports the shortcut, and gives it
// up when a line arrives on its input, printing "given up".
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/wayland/wayland_shortcuts.hpp"

int main(int argc, char** argv) {
  using namespace kivo::platform;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
    return 2;
  }
  // GDK's keymap gives KWin's form of the trigger.
  gtk_init_check(nullptr, nullptr);
  auto options = wayland::default_shortcuts_options("com.kivo.rulo", "Kivo Rulo");
  options.program = argv[1];
  wayland::WaylandShortcuts shortcuts(options);
  auto registered = shortcuts.register_shortcut(
      parse_shortcut("Ctrl+Shift+1").value(), [](const Shortcut&, ShortcutState state) {
        std::printf("%s\n", state == ShortcutState::kPressed ? "pressed" : "released");
        std::fflush(stdout);
      });
  if (!registered) {
    std::printf("refused: %s\n", registered.error().c_str());
    return 1;
  }
  std::printf("route %d\n", static_cast<int>(shortcuts.route()));
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(
      0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  shortcuts.release_all();
  std::printf("given up\n");
  return 0;
}
