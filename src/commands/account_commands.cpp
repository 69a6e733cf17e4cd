/*
 * Puts the account functions behind the application state: each command first obtains the account
 * component, returns its error text if there is none, and otherwise forwards the call. The
 * requests that go over the network also receive the quitting token of the state, so that shutting
 * down can end them. Both sign-ins pass their result through one shared step that restores the
 * pending action.
 */
#include "commands/account_commands.hpp"

#include "auth/auth.hpp"
#include "auth/messages.hpp"
#include "shell/pending_action.hpp"

namespace kivo::commands {
namespace {

// The component is built at setup before the state is registered; a state
// without one (only ever made by tests) reads as an unavailable session.
std::expected<auth::AuthComponent*, std::string> component(shell::AppState& state) {
  if (!state.auth) return std::unexpected(std::string(auth::kSessionUnavailable));
  // The pointer is borrowed: the state keeps ownership, so it must hold on to the component until
  // the command has returned.
  return state.auth.get();
}

// A failed sign-in is handed back unchanged and leaves the pending action alone, so a later
// attempt can still restore it. When restoring succeeds, the caller gets the sign-in's own JSON.
JsonResult after_sign_in(platform::Shell& app, shell::AppState& state, JsonResult signed_in) {
  if (!signed_in) return signed_in;
  if (auto restored = shell::restore_pending_action(app, state); !restored) {
    return std::unexpected(restored.error());
  }
  return signed_in;
}

}  // namespace

// Takes no stop token, unlike the sign-ins, so quitting does not cancel it through this call.
JsonResult logout(shell::AppState& state) {
  auto auth = component(state);
  if (!auth) return std::unexpected(auth.error());
  return auth::logout_session(**auth);
}

JsonResult get_auth_state(shell::AppState& state) {
  auto auth = component(state);
  if (!auth) return std::unexpected(auth.error());
  return auth::auth_state(**auth);
}

JsonResult send_sms_code(shell::AppState& state, const std::string& phone) {
  auto auth = component(state);
  if (!auth) return std::unexpected(auth.error());
  return auth::send_sms_code(**auth, phone, state.quitting.get_token());
}

JsonResult login_with_sms_code(platform::Shell& app, shell::AppState& state,
                               const std::string& phone, const std::string& code,
                               const std::string& app_version) {
  auto auth = component(state);
  if (!auth) return std::unexpected(auth.error());
  // The sign-in is an argument, so it has run to its end before after_sign_in starts; the pending
  // action is never restored ahead of the stored session.
  return after_sign_in(
      app, state,
      auth::login_with_sms_code(**auth, phone, code, app_version, state.quitting.get_token()));
}

JsonResult login_with_phone_password(platform::Shell& app, shell::AppState& state,
                                     const std::string& phone, const std::string& password,
                                     const std::string& app_version) {
  auto auth = component(state);
  if (!auth) return std::unexpected(auth.error());
  return after_sign_in(app, state,
                       auth::login_with_phone_password(**auth, phone, password, app_version,
                                                       state.quitting.get_token()));
}

}  // namespace kivo::commands
