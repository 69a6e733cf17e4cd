#include "ai/records.hpp"

#include <utility>

namespace kivo::ai {
namespace {

template <typename T>
std::expected<T, std::string> described(std::expected<T, support::JsonError> result) {
  if (!result) return std::unexpected(std::move(result.error().description));
  return std::move(*result);
}

}  // namespace

std::expected<AskAiRequest, std::string> read_ask_ai_request(const nlohmann::json& value) {
  return described(support::read_record<AskAiRequest>(value));
}

std::expected<AskAiRequest, std::string> read_ask_ai_request(
    const nlohmann::ordered_json& value, const support::RepeatedKeyCheck& repeated) {
  // The shell keeps page arguments in an ordered value; each key is held once
  // there, so the page's repeats come beside it. The members the request does
  // not name are not converted, so a deeply nested one costs nothing and
  // cannot exhaust the stack.
  return described(support::read_record<AskAiRequest>(value, repeated));
}

std::expected<AiChatTurn, std::string> read_ai_chat_turn(const nlohmann::json& value) {
  return described(support::read_record<AiChatTurn>(value));
}

std::expected<KnowledgeListResponse, std::string> parse_knowledge_list_response(
    std::string_view body) {
  return described(support::parse_record<KnowledgeListResponse>(body));
}

std::expected<KnowledgeSearchResponse, std::string> parse_knowledge_search_response(
    std::string_view body) {
  return described(support::parse_record<KnowledgeSearchResponse>(body));
}

std::expected<OcrResponse, std::string> parse_ocr_response(std::string_view body) {
  return described(support::parse_record<OcrResponse>(body));
}

void write_knowledge_base_item(const KnowledgeBaseItem& item, std::string& out) {
  support::append_record(out, item);
}

void write_citation(const Citation& citation, std::string& out) {
  support::append_record(out, citation);
}

nlohmann::ordered_json knowledge_base_items_to_json(const std::vector<KnowledgeBaseItem>& items) {
  return support::record_to_json(items);
}

nlohmann::ordered_json citations_to_json(const std::vector<Citation>& citations) {
  return support::record_to_json(citations);
}

}  // namespace kivo::ai
