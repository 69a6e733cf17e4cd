#pragma once
// What the start-up needs of the program's command table. The table itself
// lives above the shell (commands/ builds on the shell's operations), so the
// start-up knows it only through this interface and is handed a maker for it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/commands.hpp"
#include "platform/shell.hpp"

namespace kivo::shell {

class CommandRouter {
 public:
  virtual ~CommandRouter() = default;

  // The shell is built after the router is made, so it is attached once it
  // exists (before any page can call).
  virtual void attach(platform::Shell& shell) = 0;
  // False, and the invocation untouched, when the name is not one of ours.
  virtual bool handle(platform::Invocation invocation) = 0;
  // Waits at most `limit` for every task started so far to end; false when
  // some are still running then.
  virtual bool wait_for_tasks(std::chrono::milliseconds limit) = 0;
};

// Makes the router of one run; the argument is the application's version,
// which the sign-ins send.
using CommandRouterFactory = std::function<std::shared_ptr<CommandRouter>(std::string app_version)>;

}  // namespace kivo::shell
