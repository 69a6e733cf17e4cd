#pragma once
// The account commands: direct calls into the account component; the two
// sign-ins reopen the action panel of a pending action afterwards.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell.hpp"
#include "shell/app_state.hpp"

namespace kivo::commands {

using JsonResult = std::expected<nlohmann::ordered_json, std::string>;

JsonResult logout(shell::AppState& state);
JsonResult get_auth_state(shell::AppState& state);
JsonResult send_sms_code(shell::AppState& state, const std::string& phone);

// On success the session is stored; then the pending action is restored,
// and its failure text fails the command although the session stays.
JsonResult login_with_sms_code(platform::Shell& app, shell::AppState& state,
                               const std::string& phone, const std::string& code,
                               const std::string& app_version);
JsonResult login_with_phone_password(platform::Shell& app, shell::AppState& state,
                                     const std::string& phone, const std::string& password,
                                     const std::string& app_version);

}  // namespace kivo::commands
