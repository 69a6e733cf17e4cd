#pragma once
// Registration and cancellation of the single active AI request.
//
// An AI task calls begin_ai_request first, waits only on the token it gets
// back, and calls finish_ai_request with its ticket on every way out. Any
// thread may cancel at any time. The registry lock is held only for the few
// steps of each call, never across a wait, and no other lock is taken with it.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/ai_services.hpp"

namespace kivo::ai {

// What the task of a registered request holds.
struct AiRequestTicket {
  std::string request_id;
  std::stop_token token;
  std::uint64_t registration = 0;
};

// Registers the request as the single active one, cancelling whatever request
// ran before (whatever its id). Fails with "AI 请求状态暂时不可用。" when the
// registry lock is broken; nothing is registered then.
std::expected<AiRequestTicket, std::string> begin_ai_request(const AiServices& state,
                                                             std::string_view request_id);

// Removes the ticket's own registration, without cancelling it. A newer
// request that replaced it stays registered, even under the same id. Never
// fails; a broken lock leaves everything as it is.
void finish_ai_request(const AiServices& state, const AiRequestTicket& ticket);

// Cancels the active request: any, or only the one whose id equals
// `request_id` byte for byte. The entry stays until its task finishes.
// Fails with "AI 请求状态暂时不可用。" when the registry lock is broken.
std::expected<void, std::string> cancel_active_ai_request(
    const AiServices& state, const std::optional<std::string>& request_id);

// Cancels any active request and empties the prepared-image cache, passing
// over broken locks. The two locks are taken one after the other.
void reset_ai_session(const AiServices& state);

}  // namespace kivo::ai
