#pragma once
// Runs each asynchronous command on its own thread. Tasks may block for
// minutes on a stream, so a small fixed pool would starve; the threads are
// detached and only counted, so that shutdown can wait for them to end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace kivo::shell {

class TaskTracker : public std::enable_shared_from_this<TaskTracker> {
 public:
  // Starts body on a new thread; false when the system refuses the thread
  // (body is then dropped unrun). body must not throw.
  bool start(std::function<void()> body);

  // Blocks until every started task has ended.
  void wait_idle();
  // The same for at most `limit`; false when tasks are still running then.
  bool wait_idle_for(std::chrono::milliseconds limit);

  std::size_t running() const;

 private:
  void finished();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace kivo::shell
