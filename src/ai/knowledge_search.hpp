#pragma once
// The knowledge search of a question: the chosen bases searched for passages
// matching the question, and the passages turned into the numbered context the
// system prompt carries and the citations the page lists under the answer.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/gateway.hpp"
#include "ai/records.hpp"

namespace kivo::auth {
class AuthComponent;
}

namespace kivo::ai {

inline constexpr std::string_view kKnowledgeApiVersion = "2026-07-14.v1";
inline constexpr std::size_t kSnippetCharacters = 1800;

struct KnowledgeContext {
  // Empty when no passage gave an entry.
  std::string text;
  std::vector<Citation> citations;
  friend bool operator==(const KnowledgeContext&, const KnowledgeContext&) = default;
};

// 4 per base, at least 8 and at most 20.
std::size_t knowledge_search_limit(std::size_t base_count);

// The search body (a map: keys in byte order).
nlohmann::json build_knowledge_search_body(const std::string& query,
                                           const std::vector<std::string>& ids);

// Numbers the passages from 1 in the cloud's order (a blank passage keeps its
// number but gives no entry) and writes the context text and the citations.
KnowledgeContext build_knowledge_context(std::vector<KnowledgeSearchRecord> records);

// POSTs the search through the authorised sender with one fresh UUID as its
// request, conversation and message id, and reads the passages. The whole
// exchange, body included, is raced against `token`.
StepResult<KnowledgeContext> search_knowledge(const support::HttpClient& client,
                                              auth::AuthComponent& account,
                                              const std::string& query,
                                              const std::vector<std::string>& ids,
                                              std::stop_token token);

}  // namespace kivo::ai
