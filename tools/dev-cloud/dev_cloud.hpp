#pragma once
// The account side of the local stand-in cloud, as handlers on a fake HTTP
// server: SMS codes (shown on the console instead of sent), sign-in by code or
// password for any 11-digit number, short-lived access tokens and rotating
// refresh tokens. The model and knowledge endpoints are to be added beside
// these routes; they check bearer tokens with user_of_access_token.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake/fake_http_server.hpp"

namespace kivo::dev_cloud {

inline constexpr std::string_view kDefaultPassword = "kivo-dev-password";

struct DevCloudOptions {
  // Lifetime given to every access token, in seconds.
  std::int64_t token_ttl_secs = 150;
  // Passwords of particular numbers; every other number takes default_password.
  std::map<std::string, std::string> passwords;
  std::string default_password{kDefaultPassword};
  // What "/auth/sms-code/send" tells the client to wait.
  std::int64_t resend_after_secs = 60;
  // Called with the number and the code each time a code is "sent".
  std::function<void(const std::string& phone, const std::string& code)> on_code_sent;
  // Unix seconds; the system clock when empty.
  std::function<std::int64_t()> clock;
};

class DevCloud {
 public:
  explicit DevCloud(DevCloudOptions options);
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // Installs the account routes under `prefix` (the path of the base address).
  // The cloud must outlive the server's use of them.
  void install(fake::FakeHttpServer& server, const std::string& prefix = "/v1");

  // The number signed in with this access token while it is valid.
  std::optional<std::string> user_of_access_token(std::string_view token) const;

 private:
  struct Grant {
    std::string phone;
    std::int64_t expires_at = 0;
  };

  void send_code(fake::Exchange& exchange);
  void login_with_code(fake::Exchange& exchange);
  void login_with_password(fake::Exchange& exchange);
  void refresh(fake::Exchange& exchange);
  // A new token pair for the number, as the JSON object of the replies.
  std::string issue_tokens_locked(const std::string& phone, bool with_user);
  std::int64_t now() const;

  DevCloudOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> codes_;  // number → the code last sent
  std::map<std::string, Grant> access_tokens_;
  std::map<std::string, std::string> refresh_tokens_;  // token → number
};

}  // namespace kivo::dev_cloud
