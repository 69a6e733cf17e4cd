#pragma once
// The pure steps that turn a question into the body of the streaming chat
// call: the checked history, the checked knowledge-base ids, and the body with
// the system prompt, the knowledge context and the screenshot.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"

namespace kivo::ai {

inline constexpr std::string_view kChatModel = "minimax/MiniMax-M3";
inline constexpr std::size_t kMaxTurnCharacters = 8000;
inline constexpr std::size_t kMaxTurnsSent = 12;
inline constexpr std::size_t kMaxKnowledgeBaseIdBytes = 200;
inline constexpr std::size_t kMaxKnowledgeBases = 100;

// Roles trimmed and lower-cased, contents trimmed, blank turns dropped; the
// last turn must be the user's, every role "user" or "assistant", no content
// over 8000 characters; of more than 12 turns the last 12 go on, without
// leading assistant turns. Fails with one of the fixed texts.
std::expected<std::vector<AiChatTurn>, std::string> normalize_chat_turns(
    std::vector<AiChatTurn> turns);

// Ids trimmed, blank and repeated ones skipped, in first-seen order; an id
// over 200 bytes or a 101st id fails with its fixed text.
std::expected<std::vector<std::string>, std::string> normalize_knowledge_base_ids(
    std::vector<std::string> ids);

// The five prompt lines, then "\n\n" and the context when there is one.
std::string build_system_prompt(std::string_view knowledge_context);

// The chat body; the screenshot goes with the first user turn only.
nlohmann::json build_chat_body(std::vector<AiChatTurn> turns, std::string_view data_url,
                               std::string_view knowledge_context);

}  // namespace kivo::ai
