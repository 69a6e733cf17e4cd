#pragma once
// The AI commands as the dispatcher reaches them: the current image is read
// here, under the capture lock, and the AI services take over from there.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai/records.hpp"
#include "platform/commands.hpp"
#include "shell/app_state.hpp"

namespace kivo::commands {

// Cancels the active request: any, or only the one with this exact id.
std::expected<void, std::string> cancel_ai_request(shell::AppState& state,
                                                   const std::optional<std::string>& request_id);

// Rejects with a plain text only before the request is registered, or when
// its closing channel message cannot be delivered; every other failure is an
// "error" channel message.
std::expected<void, std::string> ask_ai(shell::AppState& state, ai::AskAiRequest request,
                                        const platform::ChannelPtr& on_event);

// Rejects with the AI error object {"kind", "message"}.
std::expected<std::string, nlohmann::ordered_json> extract_text(shell::AppState& state,
                                                                const std::string& request_id);

// The knowledge bases as a JSON array; rejects with the message alone.
std::expected<nlohmann::ordered_json, std::string> list_knowledge_bases(shell::AppState& state);

}  // namespace kivo::commands
