/*
 * Keeps one slot in the shared state for the newest request and stops the older one through its
 * stop source. The slot and the ticket share one stop state, so a stop requested through the slot
 * reaches the token its task waits on. Cancelling leaves the slot filled; the task empties it
 * through its ticket.
 */
#include "ai/request_registry.hpp"

#include <atomic>

#include "ai/ai_services.hpp"
#include "ai/messages.hpp"

namespace kivo::ai {
namespace {

// Numbers start at 1, so a ticket left at its default 0 matches no entry. They are only compared
// for equality, which is why relaxed ordering is enough.
std::uint64_t next_registration() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

std::expected<AiRequestTicket, std::string> begin_ai_request(const AiServices& state,
                                                             std::string_view request_id) {
  std::stop_source source;
  const std::uint64_t registration = next_registration();
  auto slot = state.active_ai_request.lock();
  if (!slot) return std::unexpected(std::string(kAiRequestStateUnavailable));
  std::optional<ActiveAiRequest> previous =
      std::exchange(**slot, ActiveAiRequest{std::string(request_id), source, registration});
  if (previous) previous->cancel_token.request_stop();
  // A request that comes after the program began to quit starts cancelled.
  if (state.quitting.stop_requested()) source.request_stop();
  return AiRequestTicket{std::string(request_id), source.get_token(), registration};
}

void finish_ai_request(const AiServices& state, const AiRequestTicket& ticket) {
  auto slot = state.active_ai_request.lock();
  if (!slot) return;
  std::optional<ActiveAiRequest>& active = **slot;
  // If one id is registered as 4 and again as 5, the first task's ticket 4 no longer matches and
  // entry 5 stays.
  if (active && active->registration == ticket.registration) active.reset();
}

std::expected<void, std::string> cancel_active_ai_request(
    const AiServices& state, const std::optional<std::string>& request_id) {
  auto slot = state.active_ai_request.lock();
  if (!slot) return std::unexpected(std::string(kAiRequestStateUnavailable));
  auto& active = **slot;
  // An empty slot or a different id is not an error: nothing is stopped and the call still
  // succeeds.
  if (active && (!request_id || active->request_id == *request_id)) {
    active->cancel_token.request_stop();
  }
  return {};
}

void reset_ai_session(const AiServices& state) {
  (void)cancel_active_ai_request(state, std::nullopt);
  if (auto cache = state.prepared_image.lock()) (*cache)->reset();
}

}  // namespace kivo::ai
