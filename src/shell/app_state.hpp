#pragma once
// The program's single application state, registered with the shell once
// during setup and never replaced. Each guarded field has its own breakable
// lock; no code takes one of them while holding another.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ai/active_request.hpp"
#include "ai/ai_services.hpp"
#include "shell/capture_session.hpp"
#include "shell/curtain_drag.hpp"
#include "shell/task_tracker.hpp"
#include "support/guarded.hpp"
#include "support/http_client.hpp"

namespace kivo::auth {
class AuthComponent;
}

namespace kivo::shell {

struct AppState {
  AppState(support::HttpClient client, std::shared_ptr<auth::AuthComponent> account)
      : ai_client(std::move(client)), auth(std::move(account)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Shared by every AI task at once; not guarded.
  support::HttpClient ai_client;
  support::Guarded<std::optional<ai::ActiveAiRequest>> active_ai_request;
  support::Guarded<std::optional<ai::PreparedImageCache>> prepared_image;
  // Guards its session itself.
  std::shared_ptr<auth::AuthComponent> auth;
  support::Guarded<std::optional<CaptureSession>> capture_slot;
  // The drag on the screen curtain while the capture flow holds the input;
  // used on the main thread.
  support::Guarded<CurtainDragState> curtain_drag;
  // The workers that read the screen for a capture the shortcut or the tray
  // started; the end of the program waits for them as for the commands'.
  std::shared_ptr<TaskTracker> flow_tasks = std::make_shared<TaskTracker>();
  // The action-panel mode ("ask" or "ocr") to reopen after a sign-in.
  support::Guarded<std::optional<std::string>> pending_action;
  // Why a capture the shortcut or the tray began failed, until the settings
  // page has taken the text to show it.
  support::Guarded<std::optional<std::string>> capture_failure;
  // Requested once, when the program quits: every task's wait on the cloud
  // ends, and no AI request registered from then on runs. Not one of the
  // guarded fields: stopping is one-way and needs no lock.
  std::stop_source quitting;

  // The AI services take only their own parts of the state; the view is
  // implicit so that a command hands over its state as it stands.
  operator ai::AiServices() {  // NOLINT(google-explicit-constructor)
    return {ai_client, active_ai_request, prepared_image, auth.get(), quitting.get_token()};
  }
};

}  // namespace kivo::shell
