/*
 * Runs one search over the chosen knowledge bases and condenses the passages into a context text
 * and a matching citation list. search_knowledge builds the body, sends it, tests the status and
 * hands the parsed records to build_knowledge_context, which does no I/O. The number written in
 * front of a passage is also stored in its citation, which lets a [n] in an answer be traced to
 * its source. When a read of the reply fails, a cancellation is told apart before an error is
 * made.
 */
#include "ai/knowledge_search.hpp"

#include <algorithm>
#include <utility>

#include "ai/messages.hpp"
#include "ai/text_util.hpp"
#include "support/json_parse.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::ai {
namespace {

constexpr std::string_view kLocationSeparator = " · ";
constexpr std::string_view kSearchMode = "balanced";

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = support::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The first usable field wins, in the order page, slide, sheet, section, so page 3 gives "第 3 页"
// even when a section is set. A blank sheet counts as absent and falls through to the section.
std::optional<std::string> location_of(const KnowledgeSearchRecord& record) {
  if (record.page) return fill(kLocationPage, std::to_string(*record.page));
  if (record.slide) return fill(kLocationSlide, std::to_string(*record.slide));
  if (auto sheet = non_blank_trimmed(record.sheet)) return sheet;
  return non_blank_trimmed(record.section);
}

std::unexpected<StepFailure> unreadable_results() {
  return std::unexpected(StepFailure{client_error_from_str(kCannotReadSearchResults)});
}

}  // namespace

std::size_t knowledge_search_limit(std::size_t base_count) {
  // 1 base wants 4 and is raised to 8, 3 bases get 12, and 5 or more get 20. The test also keeps a
  // huge count from wrapping round in the multiplication and ending at the lower bound.
  const std::size_t wanted = base_count > 5 ? 20 : base_count * 4;
  return std::clamp<std::size_t>(wanted, 8, 20);
}

nlohmann::json build_knowledge_search_body(const std::string& query,
                                           const std::vector<std::string>& ids) {
  nlohmann::json body = nlohmann::json::object();
  body["apiVersion"] = kKnowledgeApiVersion;
  body["knowledgeBaseIds"] = ids;
  body["limit"] = knowledge_search_limit(ids.size());
  body["minScore"] = 0;
  body["query"] = query;
  body["searchMode"] = kSearchMode;
  return body;
}

KnowledgeContext build_knowledge_context(std::vector<KnowledgeSearchRecord> records) {
  KnowledgeContext context;
  std::vector<std::string> entries;
  std::uint64_t number = 0;
  for (KnowledgeSearchRecord& record : records) {
    // Counted before the blank test, so with a blank second of three passages the entries are [1]
    // and [3].
    ++number;
    const std::string text = support::trim_white_space(record.text);
    if (text.empty()) continue;
    std::optional<std::string> location = location_of(record);
    // Built before the names are moved into the citation below. A blank base name leaves the
    // document name alone, without a dangling " / ".
    std::string source = support::trim_white_space(record.knowledge_base_name).empty()
                             ? record.document_name
                             : record.knowledge_base_name + " / " + record.document_name;
    std::string entry = "[" + std::to_string(number) + "] " + source;
    if (location) entry.append(kLocationSeparator).append(*location);
    // The trimmed text is cut, so leading white space uses up none of kSnippetCharacters.
    entry.append("\n").append(first_scalar_values(text, kSnippetCharacters));
    entries.push_back(std::move(entry));
    context.citations.push_back(Citation{number, std::move(record.knowledge_base_name),
                                         std::move(record.document_name),
                                         std::move(record.citation_id), std::move(location)});
  }
  // Entries and citations grow together, so both are empty here, and no preamble is written
  // without passages to follow it.
  if (entries.empty()) return context;
  context.text = std::string(kKnowledgeContextPreamble);
  for (const std::string& entry : entries) context.text.append("\n\n").append(entry);
  return context;
}

StepResult<KnowledgeContext> search_knowledge(const support::HttpClient& client,
                                              auth::AuthComponent& account,
                                              const std::string& query,
                                              const std::vector<std::string>& ids,
                                              std::stop_token token) {
  if (token.stop_requested()) return std::unexpected(StepFailure{Cancelled{}});
  const std::string id = support::new_uuid_v4();
  const GatewayCall call{std::string(kKnowledgeSearchPath), build_knowledge_search_body(query, ids),
                         id, id, std::string(kPurposeKnowledgeSearch)};
  auto response = send_authorized_request(client, account, call, token);
  if (!response) return std::unexpected(std::move(response.error()));

  const int status = response->status();
  if (status < 200 || status > 299) {
    // The search is raced whole against the token, its error body included.
    auto text = response->read_all(token, support::kMaxErrorBodyBytes);
    if (!text && text.error().kind == support::HttpErrorKind::cancelled) {
      return std::unexpected(StepFailure{Cancelled{}});
    }
    // A body that cannot be read or is not JSON leaves this null; the error is then made from the
    // status and a null body instead of being replaced by a read failure.
    nlohmann::json body = nullptr;
    if (text) {
      if (auto value = support::parse_json(*text)) body = std::move(*value);
    }
    return std::unexpected(StepFailure{ai_error_from_reply(status_code(status), body)});
  }
  auto bytes = response->read_all(token);
  if (!bytes) {
    if (bytes.error().kind == support::HttpErrorKind::cancelled) {
      return std::unexpected(StepFailure{Cancelled{}});
    }
    return unreadable_results();
  }
  auto parsed = parse_knowledge_search_response(*bytes);
  if (!parsed) return unreadable_results();
  return build_knowledge_context(std::move(parsed->results));
}

}  // namespace kivo::ai
