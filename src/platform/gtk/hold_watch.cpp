#include "platform/gtk/hold_watch.hpp"

#include <string>

#include "platform/gtk/timing.hpp"

namespace kivo::platform::gtk {

struct HoldWatch::Question {
  HoldWatch* watch = nullptr;
  std::uint64_t number = 0;
  GObjectPtr<GCancellable> cancellable;
};

HoldWatch::HoldWatch(InputHold& display, std::function<WebKitWebView*()> pages)
    : display_(display), pages_(std::move(pages)) {}

HoldWatch::~HoldWatch() { release(); }

Status HoldWatch::hold(HoldHandler handler) {
  const bool watching = held_;
  handler_ = std::move(handler);
  // The display's events come through here, so that one handler gets them all.
  auto held = display_.hold([this](const HoldEvent& event) { report(event); });
  if (!held) {
    release();
    handler_ = nullptr;
    return held;
  }
  held_ = true;
  if (!watching) {
    cancellable_ = adopt(g_cancellable_new());
    asked_ = 0;
    tick_ = g_timeout_add(kTickMs, on_tick, this);
  }
  return held;
}

void HoldWatch::follow(const WindowPtr& window) { display_.follow(window); }

void HoldWatch::release() {
  // The display's hold is taken through this one only.
  if (!held_) return;
  display_.release();
  held_ = false;
  handler_ = nullptr;
  if (tick_) g_source_remove(tick_);
  tick_ = 0;
  asked_ = 0;
  if (cancellable_) g_cancellable_cancel(cancellable_.get());
  cancellable_.reset();
}

void HoldWatch::report(const HoldEvent& event) {
  // The handler may end the hold (a cancel, a submission): it runs on a copy.
  HoldHandler handler = handler_;
  if (held_ && handler) handler(event);
}

bool HoldWatch::handle_event(GdkEvent* event) {
  if (!held_ || !event) return false;
  if (event->type == GDK_KEY_PRESS && event->key.keyval == GDK_KEY_Escape) {
    trace_point("hold-escape");
    report({HoldEventKind::kEscape});
    return true;
  }
  constexpr guint kSecondary = 3;
  if (event->type == GDK_BUTTON_PRESS && event->button.button == kSecondary) {
    report({HoldEventKind::kPress, kSecondary, event->button.x_root, event->button.y_root});
    return true;
  }
  return false;
}

void HoldWatch::page_gone() {
  if (!held_) return;
  trace_point("hold-page-gone");
  report({HoldEventKind::kPageGone});
}

void HoldWatch::curtain_expired() {
  if (!held_) return;
  trace_point("hold-curtain-expired");
  report({HoldEventKind::kCurtainExpired});
}

void HoldWatch::ask() {
  WebKitWebView* view = pages_ ? pages_() : nullptr;
  if (!view || !cancellable_) return;
  auto* question =
      new Question{this, ++questions_,
                   GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable_.get())))};
  asked_ = question->number;
  asked_at_us_ = g_get_monotonic_time();
  // Answered by the process's main thread, where the pages run: a process
  // that is stopped, or stuck in a script, does not answer.
  webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, question->cancellable.get(),
                                      on_answer, question);
}

void HoldWatch::on_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Question> question(static_cast<Question*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // A hold that has ended (or the watch itself) cancelled it.
  if (g_cancellable_is_cancelled(question->cancellable.get())) return;
  HoldWatch& watch = *question->watch;
  if (watch.asked_ != question->number) return;
  const gint64 waited_ms = (g_get_monotonic_time() - watch.asked_at_us_) / 1000;
  // Any answer counts, a failed one too (a page that went away meanwhile):
  // the process was there to give it.
  if (waited_ms >= 200) trace_point("hold-page-answered", "ms=" + std::to_string(waited_ms));
  watch.asked_ = 0;
}

gboolean HoldWatch::on_tick(gpointer data) {
  auto& watch = *static_cast<HoldWatch*>(data);
  if (!watch.held_) {
    watch.tick_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (watch.asked_ == 0) {
    watch.ask();
    return G_SOURCE_CONTINUE;
  }
  HoldEvent silent{HoldEventKind::kPageSilent};
  silent.silent_for =
      std::chrono::milliseconds((g_get_monotonic_time() - watch.asked_at_us_) / 1000);
  // The handler may end the hold, and this source with it.
  const guint tick = watch.tick_;
  watch.report(silent);
  return watch.tick_ == tick && watch.held_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace kivo::platform::gtk
