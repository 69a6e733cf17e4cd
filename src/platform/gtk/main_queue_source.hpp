#pragma once
// Drains the worker -> main-thread queue from the GLib main loop: a GSource
// that is ready while work is pending, woken by g_main_context_wakeup when a
// worker posts.

#include <glib.h>

#include <atomic>
#include <memory>

#include "platform/main_queue.hpp"

namespace kivo::platform::gtk {

class MainQueueSource {
 public:
  // Attaches to the default main context; the queue must outlive the source.
  explicit MainQueueSource(MainQueue& queue);
  ~MainQueueSource();
  MainQueueSource(const MainQueueSource&) = delete;
  MainQueueSource& operator=(const MainQueueSource&) = delete;

 private:
  MainQueue& queue_;
  std::shared_ptr<std::atomic<bool>> pending_;
  GSource* source_ = nullptr;
};

}  // namespace kivo::platform::gtk
