#pragma once
// The parts of the application state that the AI services work on. The shell
// owns them, in its AppState; a command hands the services this view of
// them, so the services never see the rest of the state.

#include <optional>
#include <stop_token>

#include "ai/active_request.hpp"
#include "support/guarded.hpp"
#include "support/http_client.hpp"

namespace kivo::auth {
class AuthComponent;
}

namespace kivo::ai {

struct AiServices {
  // Shared by every AI task at once; not guarded.
  support::HttpClient& ai_client;
  support::Guarded<std::optional<ActiveAiRequest>>& active_ai_request;
  support::Guarded<std::optional<PreparedImageCache>>& prepared_image;
  // Guards its session itself.
  auth::AuthComponent* auth;
  // Stopped when the program quits: a request registered from then on starts
  // cancelled. A view made without one is never stopped.
  std::stop_token quitting = {};
};

}  // namespace kivo::ai
