#include "dev-cloud/dev_cloud.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "support/json_parse.hpp"
#include "support/json_write.hpp"
#include "support/uuid.hpp"

namespace kivo::dev_cloud {
namespace {

void reply_json(fake::Exchange& exchange, int status, const nlohmann::ordered_json& body) {
  exchange.reply(fake::Reply::json(status, support::write_json(body)));
}

void reply_message(fake::Exchange& exchange, int status, std::string_view message) {
  reply_json(exchange, status, nlohmann::ordered_json{{"message", message}});
}

// The string members of a JSON object body; none when the body is not one.
std::optional<nlohmann::json> object_body(const fake::Exchange& exchange) {
  auto value = support::parse_json(exchange.request().body);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_phone(const std::string& text) {
  if (text.size() != 11) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string random_code() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 9);
  std::string code;
  for (int i = 0; i < 6; ++i) code.push_back(static_cast<char>('0' + digit(device)));
  return code;
}

nlohmann::ordered_json user_of(const std::string& phone) {
  return nlohmann::ordered_json{{"id", "dev-user-" + phone},
                                {"email", nullptr},
                                {"phone", phone},
                                {"displayName", "开发用户 " + phone.substr(7)},
                                {"role", "member"},
                                {"organizationId", nullptr},
                                {"plan", "dev"},
                                {"billingStatus", "active"},
                                {"membershipExpiresAt", nullptr}};
}

}  // namespace

DevCloud::DevCloud(DevCloudOptions options) : options_(std::move(options)) {}

std::int64_t DevCloud::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void DevCloud::install(fake::FakeHttpServer& server, const std::string& prefix) {
  server.on("POST", prefix + "/auth/sms-code/send", [this](fake::Exchange& e) { send_code(e); });
  server.on("POST", prefix + "/auth/sms-code/login",
            [this](fake::Exchange& e) { login_with_code(e); });
  server.on("POST", prefix + "/auth/phone-password/login",
            [this](fake::Exchange& e) { login_with_password(e); });
  server.on("POST", prefix + "/auth/refresh", [this](fake::Exchange& e) { refresh(e); });
  server.set_fallback(
      [](fake::Exchange& e) { reply_message(e, 404, "kivo-dev-cloud 没有这个接口。"); });
}

std::optional<std::string> DevCloud::user_of_access_token(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = access_tokens_.find(std::string(token));
  if (it == access_tokens_.end() || it->second.expires_at <= now()) return std::nullopt;
  return it->second.phone;
}

void DevCloud::send_code(fake::Exchange& exchange) {
  const auto body = object_body(exchange);
  const auto phone = body ? string_member(*body, "phone") : std::nullopt;
  if (!phone || !is_phone(*phone)) return reply_message(exchange, 400, "手机号格式不正确。");
  const std::string code = random_code();
  {
    std::lock_guard lock(mutex_);
    codes_[*phone] = code;
  }
  if (options_.on_code_sent) options_.on_code_sent(*phone, code);
  reply_json(exchange, 200, {{"resendAfterSeconds", options_.resend_after_secs}});
}

void DevCloud::login_with_code(fake::Exchange& exchange) {
  const auto body = object_body(exchange);
  const auto phone = body ? string_member(*body, "phone") : std::nullopt;
  const auto code = body ? string_member(*body, "code") : std::nullopt;
  if (!phone || !code || !is_phone(*phone)) return reply_message(exchange, 400, "请求格式无效。");
  std::string reply;
  {
    std::lock_guard lock(mutex_);
    const auto it = codes_.find(*phone);
    if (it == codes_.end() || it->second != *code) {
      return reply_message(exchange, 401, "验证码错误或已过期。");
    }
    codes_.erase(it);  // one sign-in per code
    reply = issue_tokens_locked(*phone, true);
  }
  exchange.reply(fake::Reply::json(200, std::move(reply)));
}

void DevCloud::login_with_password(fake::Exchange& exchange) {
  const auto body = object_body(exchange);
  const auto phone = body ? string_member(*body, "phone") : std::nullopt;
  const auto password = body ? string_member(*body, "password") : std::nullopt;
  if (!phone || !password || !is_phone(*phone)) {
    return reply_message(exchange, 400, "请求格式无效。");
  }
  const auto set = options_.passwords.find(*phone);
  const std::string& expected =
      set != options_.passwords.end() ? set->second : options_.default_password;
  if (*password != expected) return reply_message(exchange, 401, "手机号或密码不正确。");
  std::string reply;
  {
    std::lock_guard lock(mutex_);
    reply = issue_tokens_locked(*phone, true);
  }
  exchange.reply(fake::Reply::json(200, std::move(reply)));
}

void DevCloud::refresh(fake::Exchange& exchange) {
  const auto body = object_body(exchange);
  const auto token = body ? string_member(*body, "refreshToken") : std::nullopt;
  if (!token) return reply_message(exchange, 400, "请求格式无效。");
  std::string reply;
  {
    std::lock_guard lock(mutex_);
    const auto it = refresh_tokens_.find(*token);
    if (it == refresh_tokens_.end()) return reply_message(exchange, 401, "登录已失效。");
    // Refresh tokens rotate: each one is good for a single refresh.
    const std::string phone = it->second;
    refresh_tokens_.erase(it);
    reply = issue_tokens_locked(phone, false);
  }
  exchange.reply(fake::Reply::json(200, std::move(reply)));
}

std::string DevCloud::issue_tokens_locked(const std::string& phone, bool with_user) {
  const std::string access = "dev-access-" + support::new_uuid_v4();
  const std::string refresh = "dev-refresh-" + support::new_uuid_v4();
  access_tokens_[access] = Grant{phone, now() + options_.token_ttl_secs};
  refresh_tokens_[refresh] = phone;
  nlohmann::ordered_json tokens{
      {"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", options_.token_ttl_secs}};
  if (!with_user) return support::write_json(tokens);
  return support::write_json(nlohmann::ordered_json{{"user", user_of(phone)}, {"tokens", tokens}});
}

}  // namespace kivo::dev_cloud
