/*
 * Hands operations from worker threads to the main thread through one locked queue, running the
 * waker and each operation outside the lock so that either may post again without deadlock.
 */
#include "platform/main_queue.hpp"

namespace kivo::platform {

MainQueue::MainQueue() : main_id_(std::this_thread::get_id()) {}

Status MainQueue::post(std::function<void()> fn) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(kClosed);
    queue_.push_back(std::move(fn));
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker();
  return ok();
}

std::size_t MainQueue::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

// Also returns true once the queue is closed, when there is nothing left to run.
bool MainQueue::wait_for_work(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
}

void MainQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Swapped out so the tasks are destroyed after the lock is gone; their destructors may run
    // foreign code.
    dropped.swap(queue_);
  }
  cv_.notify_all();
  // Destroying the dropped tasks breaks the promises of waiting calls.
}

}  // namespace kivo::platform
