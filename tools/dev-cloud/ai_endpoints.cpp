#include "dev-cloud/ai_endpoints.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "support/json_parse.hpp"
#include "support/json_write.hpp"

namespace kivo::dev_cloud {
namespace {

using Json = nlohmann::json;

struct Base {
  const char* id;
  const char* name;
  const char* status;
  int document_count;
  // One passage per base; the search returns it for any query.
  const char* document;
  const char* text;
  std::optional<int> page;
  const char* section;
};

// The bases every signed-in user has, in the order the cloud lists them (not
// sorted: the program sorts them).
const Base kBases[] = {
    {"kb-product", "产品手册", "ready", 12, "Kivo Rulo 使用说明.pdf",
     "按 Ctrl+Shift+1 截取鼠标所在显示器，拖动选择区域后可复制、提问或提取文字。", 3, nullptr},
    {"kb-engineering", "engineering notes", "ready", 3, "release-checklist.md",
     "Every release runs the full test suite twice, once under the sanitizers.", std::nullopt,
     "Release checklist"},
    {"kb-archive", "归档资料", "indexing", 0, "", "", std::nullopt, nullptr},
};

struct Context {
  AiEndpointOptions options;
};

void reply_json(fake::Exchange& exchange, int status, const Json& body) {
  exchange.reply(fake::Reply::json(status, support::write_json(body)));
}

void reply_error(fake::Exchange& exchange, int status, std::string_view kind,
                 std::string_view message) {
  reply_json(exchange, status, Json{{"error", {{"kind", kind}, {"message", message}}}});
}

// The signed-in number of the request's bearer token; answers 401 itself
// when there is none. The token is never written anywhere.
std::optional<std::string> authorised_user(const Context& context, fake::Exchange& exchange) {
  constexpr std::string_view kBearer = "Bearer ";
  const auto header = exchange.request().header("authorization");
  std::optional<std::string> user;
  if (header && header->starts_with(kBearer) && context.options.user_of_token) {
    user = context.options.user_of_token(std::string_view(*header).substr(kBearer.size()));
  }
  if (!user) reply_error(exchange, 401, "unauthorized", "登录已失效，请重新登录。");
  return user;
}

std::optional<Json> object_body(fake::Exchange& exchange) {
  auto value = support::parse_json(exchange.request().body);
  if (!value || !value->is_object()) {
    reply_error(exchange, 400, "invalid_request", "请求格式无效。");
    return std::nullopt;
  }
  return std::move(*value);
}

std::string string_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of a message's content: a string, or the "text" parts of an array.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const Json& part : content) {
      if (part.is_object() && string_at(part, "type") == "text") text += string_at(part, "text");
    }
  }
  return text;
}

// The media type and (about) the byte size of a data URL's image.
std::optional<std::pair<std::string, std::size_t>> describe_data_url(const std::string& url) {
  const std::size_t marker = url.find(";base64,");
  if (!url.starts_with("data:") || marker == std::string::npos) return std::nullopt;
  const std::size_t encoded = url.size() - marker - 8;
  return std::pair{url.substr(5, marker - 5), encoded / 4 * 3};
}

// The first image part of the chat messages.
std::optional<std::pair<std::string, std::size_t>> image_of(const Json& messages) {
  for (const Json& message : messages) {
    if (!message.is_object()) continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const Json& part : *content) {
      if (part.is_object() && string_at(part, "type") == "image") {
        if (auto image = describe_data_url(string_at(part, "dataUrl"))) return image;
      }
    }
  }
  return std::nullopt;
}

std::string kilobytes(std::size_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; }

// Pieces of a few characters each, never splitting a UTF-8 sequence.
std::vector<std::string> pieces_of(const std::string& text, std::size_t characters) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool starts_character = (byte & 0xC0U) != 0x80U;
    if (starts_character && count == characters) {
      pieces.push_back(std::move(piece));
      piece.clear();
      count = 0;
    }
    if (starts_character) ++count;
    piece.push_back(text[i]);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string event_block(const Json& event) {
  return "data: " + support::write_json(event) + "\n\n";
}

void chat(const Context& context, fake::Exchange& exchange) {
  if (!authorised_user(context, exchange)) return;
  const auto body = object_body(exchange);
  if (!body) return;
  const auto messages = body->find("messages");
  if (messages == body->end() || !messages->is_array() || messages->empty()) {
    return reply_error(exchange, 400, "invalid_request", "请求格式无效。");
  }
  std::string question;
  bool has_knowledge = false;
  for (const Json& message : *messages) {
    if (!message.is_object()) continue;
    const std::string role = string_at(message, "role");
    const auto content = message.find("content");
    if (content == message.end()) continue;
    if (role == "user") question = content_text(*content);
    if (role == "system" && content_text(*content).find("[1]") != std::string::npos) {
      has_knowledge = true;
    }
  }

  std::string answer = "这是 **kivo-dev-cloud** 的模拟回答。\n\n你问的是：「" + question + "」";
  if (const auto image = image_of(*messages)) {
    answer += "\n\n- 收到的截图：" + image->first + "，约 " + kilobytes(image->second);
  } else {
    answer += "\n\n- 这次请求没有附带截图";
  }
  if (has_knowledge) answer += "\n- 回答参考了知识库片段 [1]";

  if (!exchange.send_head(200, {{"Content-Type", "text/event-stream"},
                                {"Cache-Control", "no-cache"},
                                {"Transfer-Encoding", "chunked"}})) {
    return;
  }
  for (const std::string& piece : pieces_of(answer, 6)) {
    if (!exchange.write_chunk(event_block(Json{{"type", "delta"}, {"text", piece}}))) return;
    if (exchange.sleep_for(context.options.stream_pause) != fake::WaitResult::done) return;
  }
  if (exchange.write_chunk(event_block(Json{{"type", "done"}}))) exchange.finish_chunks();
}

void ocr(const Context& context, fake::Exchange& exchange) {
  if (!authorised_user(context, exchange)) return;
  const auto body = object_body(exchange);
  if (!body) return;
  const auto image = body->find("image");
  const std::string url =
      image != body->end() && image->is_object() ? string_at(*image, "dataUrl") : std::string();
  if (!url.starts_with("data:image/")) {
    return reply_error(exchange, 400, "invalid_request", "请求里没有截图。");
  }
  std::string text = "kivo-dev-cloud 模拟识别结果\n\n";
  if (const auto described = describe_data_url(url)) {
    text += "截图格式：" + described->first + "\n截图大小：约 " + kilobytes(described->second);
  }
  reply_json(exchange, 200, Json{{"text", text}});
}

void search(const Context& context, fake::Exchange& exchange) {
  if (!authorised_user(context, exchange)) return;
  const auto body = object_body(exchange);
  if (!body) return;
  const auto ids = body->find("knowledgeBaseIds");
  if (ids == body->end() || !ids->is_array()) {
    return reply_error(exchange, 400, "invalid_request", "请求格式无效。");
  }
  Json results = Json::array();
  for (const Json& id : *ids) {
    for (const Base& base : kBases) {
      if (!id.is_string() || id.get<std::string>() != base.id || base.document_count == 0) continue;
      Json result = {{"knowledgeBaseName", base.name},
                     {"documentName", base.document},
                     {"text", base.text},
                     {"citationId", std::string(base.id) + "-1"},
                     {"score", 0.87}};
      if (base.page) result["page"] = *base.page;
      if (base.section != nullptr) result["section"] = base.section;
      results.push_back(std::move(result));
    }
  }
  reply_json(exchange, 200, Json{{"results", std::move(results)}});
}

void list(const Context& context, fake::Exchange& exchange) {
  if (!authorised_user(context, exchange)) return;
  Json items = Json::array();
  for (const Base& base : kBases) {
    items.push_back({{"id", base.id},
                     {"name", base.name},
                     {"status", base.status},
                     {"documentCount", base.document_count}});
  }
  reply_json(exchange, 200, Json{{"items", std::move(items)}});
}

}  // namespace

void install_ai_endpoints(fake::FakeHttpServer& server, const AiEndpointOptions& options) {
  auto context = std::make_shared<const Context>(Context{options});
  const std::string& prefix = options.prefix;
  server.on("POST", prefix + "/model/chat/stream",
            [context](fake::Exchange& e) { chat(*context, e); });
  server.on("POST", prefix + "/model/ocr", [context](fake::Exchange& e) { ocr(*context, e); });
  server.on("POST", prefix + "/knowledge/v1/search",
            [context](fake::Exchange& e) { search(*context, e); });
  server.on("GET", prefix + "/knowledge/v1/bases",
            [context](fake::Exchange& e) { list(*context, e); });
}

}  // namespace kivo::dev_cloud
