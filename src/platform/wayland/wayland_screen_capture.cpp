#include "platform/wayland/wayland_screen_capture.hpp"

#include <chrono>
#include <future>
#include <span>
#include <string>

#include "platform/gtk/timing.hpp"
#include "platform/wayland/kwin_screenshot.hpp"
#include "platform/wayland/messages.hpp"
#include "platform/wayland/output_crop.hpp"
#include "platform/wayland/screencopy.hpp"

namespace kivo::platform::wayland {
namespace {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs once on the main loop.
void post(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The longest the main loop may take to answer a capture's question.
constexpr auto kMainAnswer = std::chrono::seconds(5);
// How long a full-screen curtain may take to get the focus from the desktop.
constexpr auto kFocusWait = std::chrono::seconds(1);
// How long the curtains may take to reach the compositor before the pictures
// are taken without them: a drag begun meanwhile is then not caught.
constexpr auto kMapWait = std::chrono::seconds(1);
// How long the pointer's entering is waited for once sway has looked for it.
constexpr auto kEnterWait = std::chrono::milliseconds(50);
// How long the curtain's first paint of the picture is waited for.
constexpr auto kDrawWait = std::chrono::milliseconds(100);

}  // namespace

WaylandScreenCapture::WaylandScreenCapture(WaylandCurtains& curtains, PortalOptions options,
                                           FasterRoutes routes)
    : curtains_(curtains), options_(std::move(options)), routes_(routes) {
  curtains_.set_entered([this](std::size_t output) { entered(output); });
  curtains_.set_focused([this] { focused(); });
  curtains_.set_mapped([this] { mapped(); });
  curtains_.set_drawn([this] { drawn(); });
}

WaylandScreenCapture::~WaylandScreenCapture() {
  curtains_.set_entered(nullptr);
  curtains_.set_focused(nullptr);
  curtains_.set_mapped(nullptr);
  curtains_.set_drawn(nullptr);
  std::lock_guard lock(mutex_);
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
}

bool WaylandScreenCapture::on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([work = std::move(work), done] {
    work();
    done->set_value();
  });
  return finished.wait_for(kMainAnswer) == std::future_status::ready;
}

void WaylandScreenCapture::arm() {
  {
    std::lock_guard lock(mutex_);
    if (armed_) return;
  }
  // Curtains a lowering has not reached yet belong to the capture before.
  curtains_.lower();
  const auto& layout = curtains_.raise();
  std::lock_guard lock(mutex_);
  armed_ = true;
  ++generation_;
  chosen_.reset();
  focused_ = false;
  drawn_ = false;
  mapped_ = curtains_.mapped();
  windowed_ = curtains_.windows();
  layout_ = layout;
}

std::vector<Monitor> WaylandScreenCapture::monitors() const {
  const auto layout = current_layout();
  const double scale = position_scale(layout);
  std::vector<Monitor> out;
  for (const auto& o : layout) out.push_back(monitor_of(o, scale));
  return out;
}

void WaylandScreenCapture::entered(std::size_t output) {
  curtains_.keep_only(output);
  {
    std::lock_guard lock(mutex_);
    if (!armed_ || chosen_) return;
    chosen_ = output;
  }
  changed_.notify_all();
}

CaptureRoute WaylandScreenCapture::last_route() const {
  std::lock_guard lock(mutex_);
  return route_;
}

Result<std::vector<RgbaImage>> WaylandScreenCapture::take_pictures(
    const std::vector<OutputGeometry>& layout, std::optional<std::size_t> only,
    GCancellable* cancel, std::vector<CurtainPicture>* shown) {
  gtk::TimingSpan span("capture");
  // The compositor's own copies are asked for the one output alone: the
  // others' frames and their reading would only be thrown away. Their places
  // stay empty.
  std::span<const OutputGeometry> asked(layout);
  if (only && *only < layout.size()) {
    asked = asked.subspan(*only, 1);
  } else {
    only.reset();
  }
  const auto placed = [&](std::vector<RgbaImage> got) {
    if (!only) return got;
    std::vector<RgbaImage> all(layout.size());
    all[*only] = std::move(got.front());
    return all;
  };
  const auto taken = [&](CaptureRoute route, std::string note) {
    std::lock_guard lock(mutex_);
    route_ = route;
    span.note(std::move(note));
  };
  std::string fallback;
  std::vector<CurtainPicture> frames;
  auto copies = take_screencopy_pictures(asked, routes_.screencopy_timeout, cancel,
                                         shown ? &frames : nullptr);
  if (copies) {
    taken(CaptureRoute::kScreencopy, "route=screencopy");
    if (shown) {
      shown->assign(layout.size(), nullptr);
      for (std::size_t i = 0; i < frames.size(); ++i) (*shown)[only ? *only : i] = frames[i];
    }
    return placed(std::move(*copies));
  }
  if (cancel && g_cancellable_is_cancelled(cancel)) return std::unexpected(copies.error());
  // The next route takes over; why is worth a line only where the route was offered.
  if (copies.error() != kScreencopyNotOffered) {
    fallback = " screencopy-failed=\"" + copies.error() + "\"";
  }
  auto shots = take_kwin_pictures(asked, routes_.kwin_timeout, cancel);
  if (shots) {
    taken(CaptureRoute::kKWin, "route=kwin" + fallback);
    return placed(std::move(*shots));
  }
  if (cancel && g_cancellable_is_cancelled(cancel)) return std::unexpected(shots.error());
  if (shots.error() != kKWinScreenshotNotOffered) {
    fallback += " kwin-failed=\"" + shots.error() + "\"";
  }
  auto whole = take_portal_screenshot(options_, cancel);
  if (!whole) return std::unexpected(whole.error());
  std::vector<RgbaImage> pictures(layout.size());
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (only && *only != i) continue;
    auto cut = crop_output(*whole, layout, i);
    if (!cut) return std::unexpected(cut.error());
    pictures[i] = std::move(*cut);
  }
  taken(CaptureRoute::kPortal, "route=portal" + fallback);
  return pictures;
}

void WaylandScreenCapture::mapped() {
  {
    std::lock_guard lock(mutex_);
    if (!armed_) return;
    mapped_ = true;
  }
  changed_.notify_all();
}

void WaylandScreenCapture::drawn() {
  {
    std::lock_guard lock(mutex_);
    if (!armed_) return;
    drawn_ = true;
  }
  changed_.notify_all();
}

void WaylandScreenCapture::focused() {
  {
    std::lock_guard lock(mutex_);
    if (!armed_) return;
    focused_ = true;
  }
  changed_.notify_all();
}

Result<CaptureMonitor> WaylandScreenCapture::monitor_at(std::int32_t, std::int32_t) {
  return fail(std::string(kMonitorByPointer));
}

Result<RgbaImage> WaylandScreenCapture::capture(const CaptureMonitor& monitor) {
  std::vector<OutputGeometry> layout;
  if (!on_main([&] { layout = current_layout(); })) return fail(std::string(kMainLoopGone));
  const double scale = position_scale(layout);
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const Monitor m = monitor_of(layout[i], scale);
    if (m.position.x == monitor.x && m.position.y == monitor.y) {
      auto pictures = take_pictures(layout, i, nullptr);
      if (!pictures) return std::unexpected(pictures.error());
      return std::move((*pictures)[i]);
    }
  }
  return fail(fill(kNoSuchOutput, {std::to_string(monitor.id)}));
}

Result<RgbaImage> WaylandScreenCapture::capture_under_curtain(const CaptureMonitor&, Tint) {
  return fail(std::string(kMonitorByPointer));
}

Result<ChosenCapture> WaylandScreenCapture::capture_chosen_by_pointer(Tint tint) {
  if (on_main_thread()) return fail(std::string(kCurtainsOnMainThread));
  std::uint64_t generation = 0;
  GCancellable* cancel = g_cancellable_new();
  std::vector<OutputGeometry> layout;
  {
    std::unique_lock lock(mutex_);
    const bool armed = armed_;
    lock.unlock();
    // A capture without the hold puts its curtains up itself.
    if (!armed && !on_main([this] { arm(); })) {
      g_object_unref(cancel);
      return fail(std::string(kMainLoopGone));
    }
    lock.lock();
    if (!armed_) {
      g_object_unref(cancel);
      return fail(std::string(kCaptureCancelled));
    }
    generation = generation_;
    layout = layout_;
    if (cancel_) g_object_unref(cancel_);
    cancel_ = cancel;
    g_object_ref(cancel_);
    // A desktop that asks the user about screenshots (GNOME) asks only for
    // the program it has focused, and refuses everyone else: full-screen
    // curtains wait a moment for the focus the desktop gives them, if it
    // does. One begun from the shortcut may get none and be refused.
    if (windowed_) {
      changed_.wait_for(lock, kFocusWait,
                        [&] { return !armed_ || generation_ != generation || focused_; });
    }
    // The compositor is busy while it copies the outputs, and the curtains
    // would reach it only after: a drag begun then would fall through onto
    // the desktop. The pictures are asked for once the curtains catch the
    // input (a pointer that entered one shows it does).
    changed_.wait_for(lock, kMapWait, [&] {
      return !armed_ || generation_ != generation || mapped_ || chosen_.has_value();
    });
  }
  // A pointer that has not moved since the key is the curtain's only now.
  std::optional<std::size_t> known;
  if (curtains_.refind_pointer()) {
    // Its entering follows sway's answer closely: a moment's wait spares the
    // other outputs' copies.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEnterWait,
                      [&] { return !armed_ || generation_ != generation || chosen_.has_value(); });
    known = chosen_;
  } else {
    std::lock_guard lock(mutex_);
    known = chosen_;
  }
  // The curtains are up, drawing nothing: the pictures show the desktop
  // under them. Once the pointer has chosen, only its output's is needed.
  std::vector<CurtainPicture> shown;
  auto taken = take_pictures(layout, known, cancel, &shown);
  g_object_unref(cancel);
  const auto still_current = [&] { return armed_ && generation_ == generation; };
  {
    std::lock_guard lock(mutex_);
    if (!still_current()) return fail(std::string(kCaptureCancelled));
  }
  if (!taken) return std::unexpected(taken.error());
  std::vector<RgbaImage> pictures = std::move(*taken);

  // Every curtain shows its output's picture (only the chosen one, once the
  // pointer has chosen), made ready for painting here rather than on the
  // main thread, which has the pointer to follow meanwhile.
  {
    std::lock_guard lock(mutex_);
    known = chosen_;
  }
  shown.resize(pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if ((known && *known != i) || pictures[i].pixels.empty()) {
      shown[i].reset();
    } else if (shown[i]) {
      // The compositor's own frame, as it came.
      cairo_surface_set_device_scale(shown[i].get(), layout[i].scale, layout[i].scale);
    } else {
      shown[i] = curtain_picture(pictures[i], layout[i].scale);
    }
  }
  post([this, shown = std::move(shown), tint, generation] {
    std::lock_guard lock(mutex_);
    if (!armed_ || generation_ != generation) return;
    curtains_.show_pictures(shown, tint);
    gtk::trace_point("curtain-pictures", std::to_string(shown.size()));
  });
  std::unique_lock lock(mutex_);
  if (curtains_.parked_between()) {
    // What the shell does next on the main thread (the overlay page's window
    // made) would come before the curtain's paint, which the main loop puts
    // after other work: the frozen picture goes on the screen first.
    changed_.wait_for(lock, kDrawWait, [&] { return !still_current() || drawn_; });
  }
  changed_.wait(lock, [&] { return !still_current() || chosen_.has_value(); });
  if (!still_current()) return fail(std::string(kCaptureCancelled));
  const std::size_t output = *chosen_;
  const Monitor m = monitor_of(layout[output], position_scale(layout));
  CaptureMonitor monitor{m.position.x, m.position.y, m.size.width, m.size.height,
                         static_cast<std::uint32_t>(output)};
  return ChosenCapture{monitor, std::move(pictures[output])};
}

void WaylandScreenCapture::lower_curtain() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    armed_ = false;
    chosen_.reset();
    if (cancel_) {
      g_cancellable_cancel(cancel_);
      g_object_unref(cancel_);
      cancel_ = nullptr;
    }
  }
  changed_.notify_all();
  const auto lower = [this, generation] {
    {
      // Curtains raised for a newer capture since stay.
      std::lock_guard lock(mutex_);
      if (generation_ != generation) return;
    }
    curtains_.lower();
  };
  if (on_main_thread()) {
    lower();
  } else {
    post(lower);
  }
}

void WaylandScreenCapture::draw_on_curtain(const std::optional<CurtainSelection>& selection) {
  curtains_.draw_selection(selection);
}

}  // namespace kivo::platform::wayland
