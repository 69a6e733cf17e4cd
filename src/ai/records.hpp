#pragma once
// The records the AI services exchange with the page and with the cloud, and
// their JSON forms. Readers only check form and kind (object or array form,
// unknown keys skipped, required keys present, repeated keys refused when
// reading text); trimming, limits and meaning belong to their users. A
// reader's failure description is for diagnostics and for the shell's
// argument error of ask_ai; every other caller replaces it with its own text.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/json_record.hpp"

namespace kivo::ai {

struct AiChatTurn {
  std::string role;
  std::string content;
  friend bool operator==(const AiChatTurn&, const AiChatTurn&) = default;
};

// The argument "request" of ask_ai.
struct AskAiRequest {
  std::string request_id;
  std::string conversation_id;
  std::vector<AiChatTurn> messages;
  std::vector<std::string> knowledge_base_ids;
  friend bool operator==(const AskAiRequest&, const AskAiRequest&) = default;
};

struct KnowledgeBaseRecord {
  std::string id;
  std::string name;
  std::string status;
  std::uint64_t document_count = 0;
  friend bool operator==(const KnowledgeBaseRecord&, const KnowledgeBaseRecord&) = default;
};

struct KnowledgeListResponse {
  std::vector<KnowledgeBaseRecord> items;
  friend bool operator==(const KnowledgeListResponse&, const KnowledgeListResponse&) = default;
};

// One item of the list_knowledge_bases result.
struct KnowledgeBaseItem {
  std::string id;
  std::string name;
  std::string status;
  std::uint64_t document_count = 0;
  bool available = false;
  friend bool operator==(const KnowledgeBaseItem&, const KnowledgeBaseItem&) = default;
};

struct KnowledgeSearchRecord {
  std::string knowledge_base_name;
  std::string document_name;
  std::string text;
  std::string citation_id;
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> slide;
  std::optional<std::string> sheet;
  std::optional<std::string> section;
  friend bool operator==(const KnowledgeSearchRecord&, const KnowledgeSearchRecord&) = default;
};

struct KnowledgeSearchResponse {
  std::vector<KnowledgeSearchRecord> results;
  friend bool operator==(const KnowledgeSearchResponse&, const KnowledgeSearchResponse&) = default;
};

struct OcrResponse {
  std::string text;
  friend bool operator==(const OcrResponse&, const OcrResponse&) = default;
};

// One item of the "sources" message.
struct Citation {
  std::uint64_t index = 0;
  std::string knowledge_base_name;
  std::string document_name;
  std::string citation_id;
  std::optional<std::string> location;
  friend bool operator==(const Citation&, const Citation&) = default;
};

constexpr auto json_fields(std::type_identity<AiChatTurn>) {
  using support::required_field;
  return std::tuple{required_field("role", &AiChatTurn::role),
                    required_field("content", &AiChatTurn::content)};
}

constexpr auto json_fields(std::type_identity<AskAiRequest>) {
  using support::defaulted_field;
  using support::required_field;
  return std::tuple{required_field("requestId", &AskAiRequest::request_id),
                    required_field("conversationId", &AskAiRequest::conversation_id),
                    required_field("messages", &AskAiRequest::messages),
                    defaulted_field("knowledgeBaseIds", &AskAiRequest::knowledge_base_ids)};
}

constexpr auto json_fields(std::type_identity<KnowledgeBaseRecord>) {
  using support::defaulted_field;
  using support::required_field;
  return std::tuple{required_field("id", &KnowledgeBaseRecord::id),
                    required_field("name", &KnowledgeBaseRecord::name),
                    required_field("status", &KnowledgeBaseRecord::status),
                    defaulted_field("documentCount", &KnowledgeBaseRecord::document_count)};
}

constexpr auto json_fields(std::type_identity<KnowledgeListResponse>) {
  return std::tuple{support::defaulted_field("items", &KnowledgeListResponse::items)};
}

constexpr auto json_fields(std::type_identity<KnowledgeBaseItem>) {
  using support::required_field;
  return std::tuple{required_field("id", &KnowledgeBaseItem::id),
                    required_field("name", &KnowledgeBaseItem::name),
                    required_field("status", &KnowledgeBaseItem::status),
                    required_field("documentCount", &KnowledgeBaseItem::document_count),
                    required_field("available", &KnowledgeBaseItem::available)};
}

// Every key may be absent; the array form still fills all eight places.
constexpr auto json_fields(std::type_identity<KnowledgeSearchRecord>) {
  using support::optional_field;
  using R = KnowledgeSearchRecord;
  return std::tuple{optional_field("knowledgeBaseName", &R::knowledge_base_name),
                    optional_field("documentName", &R::document_name),
                    optional_field("text", &R::text),
                    optional_field("citationId", &R::citation_id),
                    optional_field("page", &R::page),
                    optional_field("slide", &R::slide),
                    optional_field("sheet", &R::sheet),
                    optional_field("section", &R::section)};
}

constexpr auto json_fields(std::type_identity<KnowledgeSearchResponse>) {
  return std::tuple{support::defaulted_field("results", &KnowledgeSearchResponse::results)};
}

constexpr auto json_fields(std::type_identity<OcrResponse>) {
  return std::tuple{support::required_field("text", &OcrResponse::text)};
}

constexpr auto json_fields(std::type_identity<Citation>) {
  using support::required_field;
  return std::tuple{required_field("index", &Citation::index),
                    required_field("knowledgeBaseName", &Citation::knowledge_base_name),
                    required_field("documentName", &Citation::document_name),
                    required_field("citationId", &Citation::citation_id),
                    required_field("location", &Citation::location)};
}

// Value readers: the page's argument, already parsed by the shell.
std::expected<AskAiRequest, std::string> read_ask_ai_request(const nlohmann::json& value);
// The page's argument; `repeated` tells which keys the page wrote twice, and a
// known one among them is refused as a duplicate field at any depth.
std::expected<AskAiRequest, std::string> read_ask_ai_request(
    const nlohmann::ordered_json& value, const support::RepeatedKeyCheck& repeated = {});
std::expected<AiChatTurn, std::string> read_ai_chat_turn(const nlohmann::json& value);

// Text readers: the whole body of a cloud reply.
std::expected<KnowledgeListResponse, std::string> parse_knowledge_list_response(
    std::string_view body);
std::expected<KnowledgeSearchResponse, std::string> parse_knowledge_search_response(
    std::string_view body);
std::expected<OcrResponse, std::string> parse_ocr_response(std::string_view body);

// Writers: append compact JSON, every key in declared order ("location" null
// when none).
void write_knowledge_base_item(const KnowledgeBaseItem& item, std::string& out);
void write_citation(const Citation& citation, std::string& out);

// The same forms as values, for callers that hand JSON on.
nlohmann::ordered_json knowledge_base_items_to_json(const std::vector<KnowledgeBaseItem>& items);
nlohmann::ordered_json citations_to_json(const std::vector<Citation>& citations);

}  // namespace kivo::ai
