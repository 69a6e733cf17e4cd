#pragma once
// The account component as the rest of the program uses it: building it at
// setup, the signed-in state, sign-out, the three sign-in commands and the
// token refresh. Everything behind these functions (records, the session
// store, the cloud replies) lives in the other headers of this folder.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/types.hpp"

namespace kivo::auth {

template <typename T>
using Result = std::expected<T, std::string>;

class AuthComponent;

// Reads the stored session (a missing, unreadable or invalid one leaves the
// user signed out and the stored entry in place), then builds the component's
// HTTP client ("无法初始化云端连接：{}" when that fails). The store outlives
// the component.
Result<std::shared_ptr<AuthComponent>> init_auth_component(platform::CredentialStore& store);

// Whether a session is held in memory ("登录状态暂时不可用。" on a broken lock).
Result<bool> is_logged_in(AuthComponent& auth);

// {"loggedIn", "user"} of the session in memory, compact-ready.
Result<nlohmann::ordered_json> auth_state(AuthComponent& auth);

// Local sign-out: deletes the stored entry, then empties memory, then answers
// auth_state.
Result<nlohmann::ordered_json> logout_session(AuthComponent& auth);

// The sign-in commands. On success the session is stored (store first,
// memory second) and the new AuthState is returned; the caller then restores
// the pending action. `app_version` is sent as "appVersion". `stop` (the
// program quitting) ends every wait on the cloud with "已取消账号请求。", and a
// sign-in stopped before its session is stored stores nothing.
Result<nlohmann::ordered_json> send_sms_code(AuthComponent& auth, const std::string& phone,
                                             std::stop_token stop = {});
Result<nlohmann::ordered_json> login_with_sms_code(AuthComponent& auth, const std::string& phone,
                                                   const std::string& code,
                                                   const std::string& app_version,
                                                   std::stop_token stop = {});
Result<nlohmann::ordered_json> login_with_phone_password(AuthComponent& auth,
                                                         const std::string& phone,
                                                         const std::string& password,
                                                         const std::string& app_version,
                                                         std::stop_token stop = {});

// The access token, refreshed first when it expires within 120 s or when
// `force` is set; a 401 from the refresh signs the user out.
Result<std::string> refresh_session(AuthComponent& auth, bool force, std::stop_token stop = {});

// Deletes the stored entry (missing counts as deleted), then empties memory.
Result<void> clear_session(AuthComponent& auth);

// The cloud base address, read anew for every request.
std::string cloud_base_url();

}  // namespace kivo::auth
