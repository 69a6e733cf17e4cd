/*
 * Checks the single slot in AppState that holds the running AI request. begin_ai_request stops the
 * previous request, takes the slot and returns a ticket with a stop token; cancelling only signals
 * that token; finish_ai_request empties the slot if the entry is still the ticket's own. The tests
 * watch both the slot and the tokens, because a stopped request stays registered until its task
 * finishes.
 */
#include "ai/request_registry.hpp"

#include <gtest/gtest.h>

#include "ai/messages.hpp"
#include "shell/app_state.hpp"

namespace kivo::ai {
namespace {

class RequestRegistry : public ::testing::Test {
 protected:
  shell::AppState state{*support::HttpClient::create({}), nullptr};

  // Gives nullopt both for a lock that fails and for an empty slot. The guard lives until the
  // return, so the id is copied out while the lock is held.
  std::optional<std::string> active_id() {
    auto slot = state.active_ai_request.lock();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->request_id;
  }
  AiRequestTicket begin(const std::string& id) {
    auto ticket = begin_ai_request(state, id);
    EXPECT_TRUE(ticket) << id;
    // ASSERT cannot be used in a function that returns a value, so a failed begin is recorded
    // above and an empty ticket lets the test carry on.
    return ticket.value_or(AiRequestTicket{});
  }
};

TEST_F(RequestRegistry, ANewRequestCancelsTheRunningOne) {
  const AiRequestTicket a = begin("a");
  EXPECT_EQ(active_id(), "a");
  EXPECT_FALSE(a.token.stop_requested());
  const AiRequestTicket b = begin("b");
  EXPECT_TRUE(a.token.stop_requested());
  EXPECT_FALSE(b.token.stop_requested());
  EXPECT_EQ(active_id(), "b");

  // The older task finishing leaves the newer request in place.
  finish_ai_request(state, a);
  EXPECT_EQ(active_id(), "b");
  finish_ai_request(state, b);
  EXPECT_EQ(active_id(), std::nullopt);
  EXPECT_FALSE(b.token.stop_requested());
}

TEST_F(RequestRegistry, AnOlderTaskWithTheSameIdRemovesOnlyItsOwnEntry) {
  const AiRequestTicket first = begin("same");
  const AiRequestTicket second = begin("same");
  EXPECT_TRUE(first.token.stop_requested());
  // Both entries carry the id "same", so comparing ids alone would remove the newer one here and
  // leave it impossible to cancel.
  finish_ai_request(state, first);
  ASSERT_EQ(active_id(), "same");
  // The newer request can still be stopped by its id.
  ASSERT_TRUE(cancel_active_ai_request(state, "same"));
  EXPECT_TRUE(second.token.stop_requested());
}

TEST_F(RequestRegistry, CancelMatchesTheIdByteForByteAndKeepsTheEntry) {
  struct Case {
    std::optional<std::string> id;
    bool cancels;
  };
  // No id cancels whatever is running, whereas an empty string is an ordinary id that matches
  // nothing here. Spaces and letter case count.
  const Case cases[] = {{std::nullopt, true}, {"req-1", true},  {" req-1", false},
                        {"req-1 ", false},    {"REQ-1", false}, {"", false}};
  for (const Case& c : cases) {
    const AiRequestTicket ticket = begin("req-1");
    ASSERT_TRUE(cancel_active_ai_request(state, c.id));
    EXPECT_EQ(ticket.token.stop_requested(), c.cancels) << c.id.value_or("<none>");
    EXPECT_EQ(active_id(), "req-1");
    finish_ai_request(state, ticket);
  }
  // Nothing running: success, nothing to do.
  EXPECT_TRUE(cancel_active_ai_request(state, std::nullopt));
  EXPECT_TRUE(cancel_active_ai_request(state, "x"));
}

TEST_F(RequestRegistry, ResetCancelsAndEmptiesTheCache) {
  const AiRequestTicket ticket = begin("q");
  **state.prepared_image.lock() = PreparedImageCache{"/c/a.png", "data:image/jpeg;base64,AA=="};
  reset_ai_session(state);
  EXPECT_TRUE(ticket.token.stop_requested());
  EXPECT_EQ(active_id(), "q");  // the task removes it when it ends
  EXPECT_FALSE(state.prepared_image.lock()->value());
  reset_ai_session(state);  // nothing active, nothing cached: no effect
}

TEST_F(RequestRegistry, BrokenLocks) {
  **state.prepared_image.lock() = PreparedImageCache{"/c/a.png", "data:"};
  state.active_ai_request.break_for_test();
  auto begun = begin_ai_request(state, "q");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), kAiRequestStateUnavailable);
  EXPECT_EQ(cancel_active_ai_request(state, std::nullopt).error(), kAiRequestStateUnavailable);
  // No ticket could be obtained, so one is made by hand. The call reports nothing; it only has to
  // return despite the broken lock.
  finish_ai_request(state, AiRequestTicket{"q", {}, 1});
  // The cache is still emptied past the broken registry lock.
  reset_ai_session(state);
  EXPECT_FALSE(state.prepared_image.lock()->value());

  shell::AppState other{*support::HttpClient::create({}), nullptr};
  other.prepared_image.break_for_test();
  // The opposite case: with the cache lock broken and no request running, the reset must still
  // return quietly.
  reset_ai_session(other);
}

}  // namespace
}  // namespace kivo::ai
