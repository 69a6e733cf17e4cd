/*
 * Exercises a value wrapper whose lock hands out a guard, or nothing once the lock is broken. A
 * guard destroyed by its holder's exception breaks the lock for later callers, while one released
 * normally leaves it whole, even during someone else's unwinding. Most tests throw inside a try
 * block, so that the guard is gone before the state is checked.
 */
#include "support/guarded.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::support {
namespace {

TEST(GuardedTest, GuardGivesExclusiveAccessAndChangesStay) {
  Guarded<int> counter(0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard.has_value());
        // The first star reaches the guard inside the result, the second the guarded value.
        const int seen = **guard;
        **guard = seen + 1;  // a lost update would show in the total
      }
    });
  }
  // Destroying a jthread joins it, so the total is read after all 8 * 1000 increments.
  threads.clear();
  EXPECT_EQ(*counter.lock().value(), 8000);
  EXPECT_FALSE(counter.is_broken());
}

TEST(GuardedTest, AHolderFailingBreaksTheLockForGood) {
  Guarded<std::string> value("before");
  try {
    auto guard = value.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->assign("half");
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_broken());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(value.lock().has_value());
  EXPECT_FALSE(value.take().has_value());
}

// A guard taken and released normally inside a destructor that runs during
// unwinding is no failure of its holder.
struct LocksInDestructor {
  Guarded<int>& target;
  ~LocksInDestructor() {
    auto guard = target.lock();
    if (guard) **guard = 7;
  }
};

TEST(GuardedTest, ALockUsedWhileAnotherFailureUnwindsStaysWhole) {
  Guarded<int> value(0);
  try {
    // Built before the throw, so its destructor locks and unlocks with an exception already in
    // flight. Asking merely whether an exception is active would wrongly break the lock here.
    LocksInDestructor cleanup{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_broken());
  EXPECT_EQ(*value.lock().value(), 7);
}

TEST(GuardedTest, AWaiterFindsTheLockBrokenByTheHolderItWaitedFor) {
  Guarded<int> value(0);
  std::optional<bool> waiter_got_guard;
  {
    // Declared outside the try block so that it is joined after the guard is gone. Inside, after
    // the guard, it would be joined first and wait forever for a lock still held.
    std::jthread waiter;
    try {
      auto guard = value.lock();
      waiter = std::jthread([&] { waiter_got_guard = value.lock().has_value(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter now blocks
      throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(waiter_got_guard.has_value());
  EXPECT_FALSE(*waiter_got_guard);
}

TEST(GuardedTest, BreakForTestAlsoWhileHeld) {
  Guarded<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard.has_value());
    value.break_for_test();
    EXPECT_EQ(**guard, 1);  // the current holder keeps its access
  }
  EXPECT_TRUE(value.is_broken());
  EXPECT_FALSE(value.lock().has_value());
}

TEST(GuardedTest, TakeMovesTheValueOutAndLeavesNone) {
  Guarded<std::optional<std::string>> slot(std::in_place, "session");
  auto taken = slot.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "session");
  // The lock is whole, so the second take still succeeds, but what it yields is an empty optional.
  EXPECT_FALSE(slot.take().value().has_value());
}

TEST(GuardedTest, AMovedGuardStillBreaksOnFailure) {
  Guarded<int> value(0);
  try {
    auto first = value.lock();
    // Unwinding destroys both guards; the moved one now carries the duty to break the lock.
    auto moved = std::move(first.value());
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_broken());
}

}  // namespace
}  // namespace kivo::support
