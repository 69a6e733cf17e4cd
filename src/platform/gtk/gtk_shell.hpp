#pragma once
// The real Linux desktop backend (GTK 3, WebKitGTK 4.1), common to the
// desktop sessions it runs in: the factory the program hands to the
// application, with the sessions it supports (src/main.cpp).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/gtk/display_session.hpp"
#include "platform/shell.hpp"

namespace kivo::platform::gtk {

struct ShellOptions {
  // This process's command line, handed to the running instance on a second start.
  std::vector<std::string> args;
  // The credential store; empty: the Secret Service store.
  std::function<std::unique_ptr<CredentialStore>()> make_credentials;
  // The desktop sessions the program can run in, in the order they are
  // tried: the first that the environment names is used.
  std::vector<SessionBackend> sessions;
};

// Builds the shell on the calling (main) thread: picks the session (refusing
// to start where none fits, with the first session's reason), runs the
// single-instance check (a second start hands its arguments and
// working directory to the running instance and yields HandedOver), then
// starts GTK.
ShellFactory shell_factory(ShellOptions options = {});

}  // namespace kivo::platform::gtk
