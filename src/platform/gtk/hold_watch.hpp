#pragma once
// The watch over a capture's input hold, on any display: GTK and the engine
// are all it needs, the grabs are the display's hold it wraps (X11's today).
// While the input is held it gives the program's handler, besides what the
// display's hold reports:
// - Esc and the secondary button's press that reach a window of the program
//   once the hold follows it (taken before the window sees them);
// - kPageGone when the pages' web process has ended;
// - kPageSilent while a question to the pages' process (a trivial script)
//   has had no answer, with how long it has been waiting;
// - kCurtainExpired when the window that replaces the curtain did not show.
// What these mean for the capture is the program's rule (shell/hold_watchdog.hpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/input_hold.hpp"

namespace kivo::platform::gtk {

class HoldWatch final : public InputHold {
 public:
  // `display` takes the grabs; `pages` gives the web view to ask while held
  // (null: none to ask now).
  HoldWatch(InputHold& display, std::function<WebKitWebView*()> pages);
  ~HoldWatch() override;
  HoldWatch(const HoldWatch&) = delete;
  HoldWatch& operator=(const HoldWatch&) = delete;

  Status hold(HoldHandler handler) override;
  void follow(const WindowPtr& window) override;
  void release() override;

  // The shell's event handler, once the display's hold has not taken the
  // event: true when it was one of the ways out and went to the handler.
  bool handle_event(GdkEvent* event);
  // A web view's process has ended.
  void page_gone();
  // The window that replaces the curtain did not show in time; the curtain
  // has been taken away.
  void curtain_expired();

  // How often the watch looks while held, and so the largest delay of a
  // silence it reports.
  static constexpr guint kTickMs = 100;

 private:
  struct Question;
  void report(const HoldEvent& event);
  void ask();
  static gboolean on_tick(gpointer self);
  static void on_answer(GObject* view, GAsyncResult* result, gpointer question);

  InputHold& display_;
  std::function<WebKitWebView*()> pages_;
  HoldHandler handler_;
  bool held_ = false;
  guint tick_ = 0;
  // The question in flight: its number (0: none) and when it was asked.
  std::uint64_t asked_ = 0;
  std::uint64_t questions_ = 0;
  gint64 asked_at_us_ = 0;
  // Cancelled at the end of each hold: an answer that comes later finds no watch.
  GObjectPtr<GCancellable> cancellable_;
};

}  // namespace kivo::platform::gtk
