/*
 * Checks a queue that carries work from other threads to the thread that created it. Workers hand
 * in closures with post, which returns at once, or with call, which blocks until the main thread
 * has run the closure or the queue closes. Nothing queued runs until the main thread calls drain,
 * so a test must either join the worker first and drain afterwards, or keep draining while the
 * worker waits. Closing the queue drops what is pending and turns later work away with kClosed.
 */
#include "platform/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

// Drains on this (main) thread until `done` holds; a safety net, not a timing.
template <typename Pred>
bool drain_until(MainQueue& queue, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Whether work arrived is ignored here: after about 5 ms at most done is looked at again,
    // which matters when the worker sets its flag without queueing more.
    queue.wait_for_work(5ms);
    queue.drain();
  }
  return true;
}

TEST(MainQueue, PostsFromOneWorkerRunOnTheMainThreadInOrder) {
  MainQueue queue;
  const auto main_id = std::this_thread::get_id();
  std::vector<int> ran;
  bool all_on_main = true;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      // i is captured by value because the closure runs only after the loop has ended, while ran
      // and the flag are shared by reference.
      ASSERT_TRUE(queue.post([&, i] {
        ran.push_back(i);
        all_on_main = all_on_main && std::this_thread::get_id() == main_id;
      }));
    }
  });
  // Joining first means 100 closures are already queued, so one drain must report exactly 100, and
  // ran is touched by this thread alone.
  worker.join();
  EXPECT_EQ(queue.drain(), 100u);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(all_on_main);
}

TEST(MainQueue, DrainRunsWorkQueuedWhileDraining) {
  MainQueue queue;
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.post([&] {
    ran.push_back("first");
    (void)queue.post([&] { ran.push_back("queued by first"); });
  }));
  ASSERT_TRUE(queue.post([&] { ran.push_back("second"); }));
  EXPECT_EQ(queue.drain(), 3u);
  // The nested post lands behind "second", which was queued before the drain began; the same drain
  // still reaches it, giving 3.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "queued by first"}));
  EXPECT_EQ(queue.drain(), 0u);
}

TEST(MainQueue, CallOnTheMainThreadRunsAtOnce) {
  MainQueue queue;
  EXPECT_TRUE(queue.is_main_thread());
  auto value = queue.call<int>([]() -> Result<int> { return 7; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(queue.drain(), 0u);
}

TEST(MainQueue, CallFromAWorkerWaitsForTheMainThreadAndKeepsOrderWithPosts) {
  MainQueue queue;
  const auto main_id = std::this_thread::get_id();
  std::vector<std::string> ran;
  std::atomic<bool> done{false};
  Result<std::string> answer = fail("not called");
  std::thread worker([&] {
    EXPECT_FALSE(queue.is_main_thread());
    (void)queue.post([&] { ran.push_back("posted before"); });
    answer = queue.call<std::string>([&]() -> Result<std::string> {
      ran.push_back("call");
      if (std::this_thread::get_id() != main_id) return fail("not on the main thread");
      return std::string("answer");
    });
    // Set after answer is written, so that the main thread leaves its loop only when the result is
    // complete.
    done = true;
  });
  // The worker is blocked inside call until this thread drains, so joining before this loop would
  // never return.
  ASSERT_TRUE(drain_until(queue, [&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "answer");
  EXPECT_EQ(ran, (std::vector<std::string>{"posted before", "call"}));
}

TEST(MainQueue, CallPassesTheFailureOfTheMainThread) {
  MainQueue queue;
  Result<int> answer = 0;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    answer = queue.call<int>([]() -> Result<int> { return fail("refused"); });
    done = true;
  });
  ASSERT_TRUE(drain_until(queue, [&] { return done.load(); }));
  worker.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "refused");
}

TEST(MainQueue, PostAndCallFailAfterClose) {
  MainQueue queue;
  bool ran = false;
  ASSERT_TRUE(queue.post([&] { ran = true; }));
  queue.close();
  EXPECT_EQ(queue.drain(), 0u) << "close drops pending work";
  EXPECT_FALSE(ran);

  auto posted = queue.post([&] { ran = true; });
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), MainQueue::kClosed);

  Result<int> answer = 0;
  // A worker is used since call on the main thread runs its closure at once instead of going
  // through the queue.
  std::thread worker([&] { answer = queue.call<int>([]() -> Result<int> { return 1; }); });
  worker.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), MainQueue::kClosed);
  EXPECT_TRUE(queue.wait_for_work(0ms)) << "a closed queue never blocks";
}

TEST(MainQueue, CloseReleasesAWorkerWaitingInCall) {
  MainQueue queue;
  std::promise<Result<int>> result;
  auto answer = result.get_future();
  std::thread worker([&] { result.set_value(queue.call<int>([]() -> Result<int> { return 1; })); });
  // The call is queued but never drained: the loop ends instead.
  ASSERT_TRUE(queue.wait_for_work(10s));
  queue.close();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the waiting call must be released";
  worker.join();
  const auto value = answer.get();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), MainQueue::kClosed);
}

TEST(MainQueue, WakerRunsOnEveryPost) {
  MainQueue queue;
  std::atomic<int> wakes{0};
  queue.set_waker([&] { ++wakes; });
  std::thread worker([&] {
    (void)queue.post([] {});
    (void)queue.post([] {});
  });
  worker.join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(queue.drain(), 2u);
}

}  // namespace
}  // namespace kivo::platform
