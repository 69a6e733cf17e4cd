/*
 * Fetches the account's knowledge bases and returns them sorted, each marked as available or not.
 * Control runs straight through fetch_knowledge_bases: authorised GET, status test, parse,
 * conversion to items, sort. A stage that fails ends the run with a display text, and no state is
 * kept between calls.
 */
#include "ai/knowledge_list.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ai/ai_error.hpp"
#include "ai/authorized_send.hpp"
#include "ai/messages.hpp"
#include "auth/auth.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::ai {
namespace {

constexpr std::string_view kStatusReady = "ready";

// What is neither an account nor a transport failure is taken to be a cancellation, so the last
// return needs no test. Account texts pass through unchanged, while transport errors get the
// wording of map_transport_error.
std::string failure_text(SessionSendFailure failure) {
  if (auto* account = std::get_if<AccountFailure>(&failure)) return std::move(account->text);
  if (auto* transport = std::get_if<support::HttpError>(&failure)) {
    return map_transport_error(*transport).message;
  }
  return std::string(kKnowledgeListCancelled);
}

}  // namespace

support::HttpRequest build_knowledge_list_request(std::string_view access_token,
                                                  std::string_view request_id) {
  support::HttpRequest request;
  request.method = "GET";
  request.url = auth::cloud_base_url() + std::string(kKnowledgeBasesPath);
  request.headers = {{"authorization", "Bearer " + std::string(access_token)},
                     {"x-request-id", std::string(request_id)}};
  return request;
}

std::expected<support::HttpResponse, std::string> send_knowledge_list_request(
    const support::HttpClient& client, auth::AuthComponent& account, std::stop_token stop) {
  // Made once the access token is known, and repeated on the resend.
  std::optional<std::string> request_id;
  auto response = send_with_session(
      client, account,
      [&request_id](const std::string& token) {
        // The optional lives outside the callback: the first run fills it, and a resend finds it
        // set and pairs the same id with the new token.
        if (!request_id) request_id = support::new_uuid_v4();
        return build_knowledge_list_request(token, *request_id);
      },
      stop);
  if (!response) return std::unexpected(failure_text(std::move(response.error())));
  return std::move(*response);
}

std::vector<KnowledgeBaseItem> to_knowledge_base_item(std::vector<KnowledgeBaseRecord> records) {
  std::vector<KnowledgeBaseItem> items;
  items.reserve(records.size());
  for (KnowledgeBaseRecord& record : records) {
    // Worked out before the next statement moves record.status away. A base that is "ready" with 0
    // documents stays in the list but is marked unavailable.
    const bool available = record.status == kStatusReady && record.document_count != 0;
    items.push_back(KnowledgeBaseItem{std::move(record.id), std::move(record.name),
                                      std::move(record.status), record.document_count, available});
  }
  return items;
}

// Lower-casing first puts "apple" before "Banana"; the raw bytes would put the capital B first.
bool compare_knowledge_base_names(std::string_view a, std::string_view b) {
  // std::string compares its bytes as unsigned values: code-point order.
  return support::to_lower_full(a) < support::to_lower_full(b);
}

void sort_knowledge_base_items(std::vector<KnowledgeBaseItem>& items) {
  // Each name is lower-cased once; sorting by that key stably gives the order
  // of compare_knowledge_base_names.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keys.emplace_back(support::to_lower_full(items[i].name), i);
  }
  // For the names "b", "A", "a" the keys are (b,0), (a,1), (a,2), which sort to the indices 1, 2,
  // 0. Only the string is compared, so equal keys stay in input order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KnowledgeBaseItem> sorted;
  sorted.reserve(items.size());
  // Every index occurs once in keys, so no item is moved from twice.
  for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
  items = std::move(sorted);
}

std::expected<std::vector<KnowledgeBaseItem>, std::string> fetch_knowledge_bases(
    const support::HttpClient& client, auth::AuthComponent& account, std::stop_token stop) {
  auto response = send_knowledge_list_request(client, account, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->status();
  // Must come before the parse: the body of an error reply is not a list, and goes to
  // ai_error_from_reply together with the status.
  if (status < 200 || status > 299) {
    const nlohmann::json body = read_reply_body_value(*response, stop);
    return std::unexpected(ai_error_from_reply(status_code(status), body).message);
  }
  auto bytes = response->read_all(stop);
  if (!bytes) return std::unexpected(std::string(kCannotReadKnowledgeBases));
  auto parsed = parse_knowledge_list_response(*bytes);
  if (!parsed) return std::unexpected(std::string(kCannotReadKnowledgeBases));
  std::vector<KnowledgeBaseItem> items = to_knowledge_base_item(std::move(parsed->items));
  sort_knowledge_base_items(items);
  return items;
}

}  // namespace kivo::ai
