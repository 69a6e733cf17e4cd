#pragma once
// The AI commands as the dispatcher reaches them. cancel_ai_request works on
// the request registry; ask_ai, extract_text and list_knowledge_bases answer
// with a fixed "not available" failure until the AI services are built in.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/app_state.hpp"
#include "platform/commands.hpp"

namespace kivo::commands {

// Cancels the active request: any, or only the one with this exact id.
std::expected<void, std::string> cancel_ai_request(lib::AppState& state,
                                                   const std::optional<std::string>& request_id);

// Rejects with a plain text before anything is registered or sent.
std::expected<void, std::string> ask_ai(lib::AppState& state, const nlohmann::ordered_json& request,
                                        const platform::ChannelPtr& on_event);

// Rejects with the AI error object {"kind", "message"}.
std::expected<std::string, nlohmann::ordered_json> extract_text(lib::AppState& state,
                                                                const std::string& request_id);

std::expected<nlohmann::ordered_json, std::string> list_knowledge_bases(lib::AppState& state);

}  // namespace kivo::commands
