#include "platform/gtk/main_queue_source.hpp"

namespace kivo::platform::gtk {
namespace {

struct QueueSource {
  GSource base;
  MainQueue* queue;
  std::atomic<bool>* pending;
};

gboolean queue_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<QueueSource*>(source)->pending->load();
}

gboolean queue_check(GSource* source) {
  return reinterpret_cast<QueueSource*>(source)->pending->load();
}

gboolean queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<QueueSource*>(source);
  // Cleared before draining: a post that lands during the drain sets it again
  // and is picked up in the next iteration at the latest.
  self->pending->store(false);
  self->queue->drain();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kQueueSourceFuncs = {queue_prepare, queue_check, queue_dispatch,
                                  nullptr,       nullptr,     nullptr};

}  // namespace

MainQueueSource::MainQueueSource(MainQueue& queue)
    : queue_(queue), pending_(std::make_shared<std::atomic<bool>>(true)) {
  source_ = g_source_new(&kQueueSourceFuncs, sizeof(QueueSource));
  auto* self = reinterpret_cast<QueueSource*>(source_);
  self->queue = &queue_;
  self->pending = pending_.get();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_name(source_, "kivo main queue");
  g_source_attach(source_, nullptr);
  GMainContext* context = g_main_context_ref(g_main_context_default());
  // The waker owns what it touches, so a worker that copied it just before
  // the source went away still calls into live memory.
  auto pending = pending_;
  auto context_ref = std::shared_ptr<GMainContext>(context, g_main_context_unref);
  queue_.set_waker([pending, context_ref] {
    pending->store(true);
    g_main_context_wakeup(context_ref.get());
  });
}

MainQueueSource::~MainQueueSource() {
  queue_.set_waker({});
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace kivo::platform::gtk
