#include "shell/task_tracker.hpp"

#include <system_error>
#include <thread>

namespace kivo::shell {

bool TaskTracker::start(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    // The thread keeps the tracker alive until it has counted itself out.
    std::thread([self = shared_from_this(), body = std::move(body)]() mutable noexcept {
      body();
      body = nullptr;  // what the task holds is released before it counts as ended
      self->finished();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    finished();
    return false;
  }
}

void TaskTracker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool TaskTracker::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t TaskTracker::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void TaskTracker::finished() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace kivo::shell
