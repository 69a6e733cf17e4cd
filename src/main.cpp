// The program: the real Linux desktop backend handed to the application.
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/x11/x11_session.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  kivo::platform::gtk::ShellOptions options;
  options.args.assign(argv, argv + argc);
  options.sessions.push_back(kivo::platform::x11::x11_session_backend());
  return kivo::shell::run(kivo::platform::gtk::shell_factory(std::move(options)),
                          kivo::commands::CommandDispatcher::make);
}
