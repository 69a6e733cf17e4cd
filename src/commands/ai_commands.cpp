#include "commands/ai_commands.hpp"

#include "ai/request_registry.hpp"
#include "lib/messages.hpp"

namespace kivo::commands {

std::expected<void, std::string> cancel_ai_request(lib::AppState& state,
                                                   const std::optional<std::string>& request_id) {
  return ai::cancel_active_ai_request(state, request_id);
}

std::expected<void, std::string> ask_ai(lib::AppState&, const nlohmann::ordered_json&,
                                        const platform::ChannelPtr&) {
  return std::unexpected(std::string(lib::kAiFeatureNotAvailable));
}

std::expected<std::string, nlohmann::ordered_json> extract_text(lib::AppState&,
                                                                const std::string&) {
  nlohmann::ordered_json error = nlohmann::ordered_json::object();
  error["kind"] = nullptr;
  error["message"] = std::string(lib::kAiFeatureNotAvailable);
  return std::unexpected(std::move(error));
}

std::expected<nlohmann::ordered_json, std::string> list_knowledge_bases(lib::AppState&) {
  return std::unexpected(std::string(lib::kAiFeatureNotAvailable));
}

}  // namespace kivo::commands
