#pragma once
// The real Linux desktop backend (GTK 3, WebKitGTK 4.1, X11): the factory the
// program hands to the application.
//
//   int main(int argc, char** argv) {
//     return kivo::shell::run(kivo::platform::gtk::shell_factory({.args = {argv, argv + argc}}));
//   }

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/shell.hpp"

namespace kivo::platform::gtk {

struct ShellOptions {
  // This process's command line, handed to the running instance on a second start.
  std::vector<std::string> args;
  // The credential store; empty: the Secret Service store.
  std::function<std::unique_ptr<CredentialStore>()> make_credentials;
};

// Builds the shell on the calling (main) thread: refuses a display that is not
// X11, runs the single-instance check (a second start hands its arguments and
// working directory to the running instance and yields HandedOver), then
// starts GTK.
ShellFactory shell_factory(ShellOptions options = {});

}  // namespace kivo::platform::gtk
