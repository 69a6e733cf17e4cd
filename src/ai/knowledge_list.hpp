#pragma once
// The knowledge-base list of the action panel's picker: one GET with the
// session road's token rule and single retry after a 401, each base marked
// available or not, sorted by lower-cased name. Failures are the message text
// alone; the kind is not passed on.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "support/http_client.hpp"

namespace kivo::auth {
class AuthComponent;
}

namespace kivo::ai {

inline constexpr std::string_view kKnowledgeBasesPath = "/knowledge/v1/bases";

// GET <cloud base address>/knowledge/v1/bases with only "authorization" and
// "x-request-id" of the program's own.
support::HttpRequest build_knowledge_list_request(std::string_view access_token,
                                                  std::string_view request_id);

// The response of the last send (any status), or a failure text. One fresh
// UUID is the request id of both sends. A page that stops waiting does not
// end the call; `stop` (the program quitting) does, with
// "已取消读取云知识库列表。".
std::expected<support::HttpResponse, std::string> send_knowledge_list_request(
    const support::HttpClient& client, auth::AuthComponent& account, std::stop_token stop = {});

// Available exactly when the status is "ready" and the base holds documents.
std::vector<KnowledgeBaseItem> to_knowledge_base_item(std::vector<KnowledgeBaseRecord> records);

// Whether a sorts before b: their Unicode lower-case forms compared as bytes.
bool compare_knowledge_base_names(std::string_view a, std::string_view b);

// Sorted stably by name; names that lower-case alike keep the cloud's order.
void sort_knowledge_base_items(std::vector<KnowledgeBaseItem>& items);

std::expected<std::vector<KnowledgeBaseItem>, std::string> fetch_knowledge_bases(
    const support::HttpClient& client, auth::AuthComponent& account, std::stop_token stop = {});

}  // namespace kivo::ai
