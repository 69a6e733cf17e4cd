#pragma once
// The command dispatcher: the one handler through which the pages reach
// native code. It knows exactly 25 command names; fifteen run on the main
// thread before it returns, ten are started as tasks on their own threads
// and answer from there. Every handled call is answered exactly once.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.hpp"
#include "platform/shell.hpp"
#include "shell/command_router.hpp"
#include "shell/task_tracker.hpp"

namespace kivo::commands {

enum class CommandRuns { kMainThread, kTask };

// How the named command runs; nullopt for a name that is not one of ours.
std::optional<CommandRuns> command_runs(std::string_view command);

// What a handled call needs besides the invocation.
struct DispatchContext {
  platform::Shell& app;
  shell::TaskTracker& tasks;
  // Sent with the sign-ins as "appVersion".
  std::string app_version;
};

// Handles one invocation: false, and the invocation untouched, when the name
// is not one of the 25.
bool invoke_handler(const DispatchContext& context, platform::Invocation invocation);

// The dispatcher as the shell's command router; it owns the tracker its
// tasks are counted by.
class CommandDispatcher final : public shell::CommandRouter {
 public:
  explicit CommandDispatcher(std::string app_version);

  void attach(platform::Shell& shell) override;
  bool handle(platform::Invocation invocation) override;
  bool wait_for_tasks(std::chrono::milliseconds limit) override;
  std::shared_ptr<shell::TaskTracker> tasks() const { return tasks_; }

  // A command handler that forwards to this dispatcher.
  static platform::CommandHandler handler_of(const std::shared_ptr<CommandDispatcher>& self);
  // The maker the start-up is handed: one dispatcher per run.
  static std::shared_ptr<shell::CommandRouter> make(std::string app_version);

 private:
  std::string app_version_;
  std::shared_ptr<shell::TaskTracker> tasks_;
  std::atomic<platform::Shell*> shell_{nullptr};
};

}  // namespace kivo::commands
