#pragma once
// The worker → main-thread queue every backend uses: operations posted from
// workers run on the main thread in the order posted; calls wait for the
// main thread's answer. The backend's loop drains it (GTK: an idle source
// woken by post; simulated: pump()).

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/types.hpp"

namespace kivo::platform {

class MainQueue {
 public:
  // The constructing thread is the main thread.
  MainQueue();

  bool is_main_thread() const { return std::this_thread::get_id() == main_id_; }

  // Queues fn for the main thread. Fails once the queue is closed.
  Status post(std::function<void()> fn);

  // Runs fn on the main thread and returns its value: at once when called
  // there, otherwise waits for the main thread. Fails with kClosed when the
  // loop has ended.
  template <typename T>
  Result<T> call(std::function<Result<T>()> fn) {
    if (is_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(fn));
    auto future = task->get_future();
    // The queue must hold the only reference: a closed queue drops its tasks,
    // which breaks the promise and releases the wait below.
    if (auto queued = post([task = std::move(task)] { (*task)(); }); !queued) {
      return std::unexpected(queued.error());
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(kClosed));
    }
  }

  // Runs every queued operation (including ones queued while draining).
  // Returns how many ran. Main thread only.
  std::size_t drain();

  // Blocks until something is queued or the timeout passes (simulated loop).
  bool wait_for_work(std::chrono::milliseconds timeout);

  // Called by the backend with a wake-up for its loop (GTK: g_main_context_wakeup).
  void set_waker(std::function<void()> waker);

  // Ends the queue: pending and later posts are dropped; waiting calls fail.
  void close();

  static constexpr const char* kClosed = "main loop is not running";

 private:
  std::thread::id main_id_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> waker_;
  bool closed_ = false;
};

}  // namespace kivo::platform
