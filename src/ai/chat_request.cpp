/*
 * Checks and tidies what a question brings along, and builds the chat request's body from it. The
 * two normalize functions return either a cleaned list or the text of the first rule broken.
 * build_chat_body checks nothing itself: it relies on turns that passed normalize_chat_turns,
 * whose roles are lower case and whose last turn is the user's, so that the image finds its place.
 */
#include "ai/chat_request.hpp"

#include <algorithm>
#include <utility>

#include "ai/messages.hpp"
#include "support/unicode.hpp"

namespace kivo::ai {
namespace {

constexpr std::string_view kRoleUser = "user";
constexpr std::string_view kRoleAssistant = "assistant";
constexpr int kMaxTokens = 4096;
constexpr double kTemperature = 0.3;

}  // namespace

std::expected<std::vector<AiChatTurn>, std::string> normalize_chat_turns(
    std::vector<AiChatTurn> turns) {
  std::vector<AiChatTurn> kept;
  kept.reserve(turns.size());
  for (AiChatTurn& turn : turns) {
    std::string content = support::trim_white_space(turn.content);
    // Blank turns go before the checks, so a blank assistant turn at the end does not hide the
    // user's question before it.
    if (content.empty()) continue;
    kept.push_back(AiChatTurn{support::to_lower_full(support::trim_white_space(turn.role)),
                              std::move(content)});
  }
  // The empty test must come first, because back() on an empty vector is undefined.
  if (kept.empty() || kept.back().role != kRoleUser) {
    return std::unexpected(std::string(kAskForQuestion));
  }
  for (const AiChatTurn& turn : kept) {
    if (turn.role != kRoleUser && turn.role != kRoleAssistant) {
      return std::unexpected(std::string(kTurnsInvalid));
    }
  }
  // Every turn counts, also those the cut below would drop.
  for (const AiChatTurn& turn : kept) {
    if (support::count_scalar_values(turn.content) > kMaxTurnCharacters) {
      return std::unexpected(std::string(kTurnTooLong));
    }
  }
  if (kept.size() > kMaxTurnsSent) {
    // With a limit of 4, the roles user, assistant, user, assistant, user would be cut to the last
    // four and then lose the leading assistant turn, leaving three.
    auto first = kept.end() - static_cast<std::ptrdiff_t>(kMaxTurnsSent);
    while (first->role == kRoleAssistant) ++first;  // the last turn is the user's
    kept.erase(kept.begin(), first);
  }
  return kept;
}

std::expected<std::vector<std::string>, std::string> normalize_knowledge_base_ids(
    std::vector<std::string> ids) {
  std::vector<std::string> accepted;
  for (const std::string& raw : ids) {
    std::string id = support::trim_white_space(raw);
    if (id.empty()) continue;
    if (id.size() > kMaxKnowledgeBaseIdBytes) {
      return std::unexpected(std::string(kKnowledgeBaseIdInvalid));
    }
    // Duplicates are skipped before the count is tested, so repeating an id cannot exceed the
    // limit.
    if (std::find(accepted.begin(), accepted.end(), id) != accepted.end()) continue;
    accepted.push_back(std::move(id));
    if (accepted.size() > kMaxKnowledgeBases) {
      return std::unexpected(std::string(kTooManyKnowledgeBases));
    }
  }
  return accepted;
}

std::string build_system_prompt(std::string_view knowledge_context) {
  std::string prompt;
  for (const std::string_view line : kSystemPromptLines) {
    if (!prompt.empty()) prompt += '\n';
    prompt += line;
  }
  if (!knowledge_context.empty()) prompt.append("\n\n").append(knowledge_context);
  return prompt;
}

nlohmann::json build_chat_body(std::vector<AiChatTurn> turns, std::string_view data_url,
                               std::string_view knowledge_context) {
  nlohmann::json messages = nlohmann::json::array();
  // The library reads a braced list of pairs that each start with a string as an object.
  messages.push_back({{"content", build_system_prompt(knowledge_context)}, {"role", "system"}});
  bool image_placed = false;
  for (AiChatTurn& turn : turns) {
    // The first user turn alone gets a content array with text and image; later turns keep a plain
    // string.
    if (!image_placed && turn.role == kRoleUser) {
      image_placed = true;
      nlohmann::json content = nlohmann::json::array();
      content.push_back({{"text", std::move(turn.content)}, {"type", "text"}});
      content.push_back({{"dataUrl", data_url}, {"type", "image"}});
      messages.push_back({{"content", std::move(content)}, {"role", std::move(turn.role)}});
    } else {
      messages.push_back({{"content", std::move(turn.content)}, {"role", std::move(turn.role)}});
    }
  }
  // This JSON type sorts its keys, so the order of the assignments does not affect the output.
  nlohmann::json body = nlohmann::json::object();
  body["maxTokens"] = kMaxTokens;
  body["messages"] = std::move(messages);
  body["model"] = kChatModel;
  body["temperature"] = kTemperature;
  body["toolChoice"] = "none";
  return body;
}

}  // namespace kivo::ai
