#pragma once
// Screen capture on a Wayland desktop: each output's own pixels, shown in
// the curtains, and the monitor the pointer enters first (see
// screen_capture.hpp). The pixels come from the compositor's own copy of
// each output where it offers one (wlroots' screencopy, KWin's screenshot
// interface for a program its installed desktop file lets in: exact at
// every scale, no prompt), else from the Screenshot portal's picture of the whole
// desktop, cut into the outputs. A faster route that fails (not offered,
// a frame refused, no answer in time) hands over to the portal, so no
// capture is lost to it.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"
#include "platform/wayland/portal_screenshot.hpp"
#include "platform/wayland/wayland_curtains.hpp"

namespace kivo::platform::wayland {

// Where a capture's pixels came from.
enum class CaptureRoute { kNone, kScreencopy, kKWin, kPortal };

// The routes tried before the portal.
struct FasterRoutes {
  // How long the compositor may say nothing (not even answer a sync) while
  // its copies are awaited before the portal is asked. A slow compositor on
  // a loaded machine is waited for: it still answers.
  std::chrono::milliseconds screencopy_timeout{std::chrono::seconds(3)};
  // How long KWin may take for each output's picture. KDE's portal asks KWin
  // the same way, so a slow KWin is waited out rather than handed over; a
  // refusal comes at once.
  std::chrono::milliseconds kwin_timeout{std::chrono::seconds(10)};
};

class WaylandScreenCapture final : public ScreenCapture {
 public:
  // Main thread. The curtains live as long as this.
  WaylandScreenCapture(WaylandCurtains& curtains, PortalOptions options = {},
                       FasterRoutes routes = {});
  ~WaylandScreenCapture() override;
  WaylandScreenCapture(const WaylandScreenCapture&) = delete;
  WaylandScreenCapture& operator=(const WaylandScreenCapture&) = delete;

  Result<CaptureMonitor> monitor_at(std::int32_t x, std::int32_t y) override;
  // The portal's picture cut to the monitor (one of the layout's as
  // monitor_of gives them). Not on the main thread.
  Result<RgbaImage> capture(const CaptureMonitor& monitor) override;
  Result<RgbaImage> capture_under_curtain(const CaptureMonitor& monitor, Tint tint) override;
  bool monitor_chosen_by_pointer() const override { return true; }
  Result<ChosenCapture> capture_chosen_by_pointer(Tint tint) override;
  void lower_curtain() override;
  void draw_on_curtain(const std::optional<CurtainSelection>& selection) override;

  // Main thread, from the input hold's taking: the curtains go up (when
  // they are not) and a new choice begins.
  void arm();
  // The outputs now, as the shell's monitors (main thread).
  std::vector<Monitor> monitors() const;
  // The route of the last capture's pixels (any thread).
  CaptureRoute last_route() const;

 private:
  // Runs the work on the main thread and waits for it; false when the main
  // loop does not take it.
  bool on_main(std::function<void()> work);
  void entered(std::size_t output);
  // Every output's picture, in the layout's order, at its physical size;
  // with `only`, that output's alone (the others' left empty). `shown`
  // (may be null) gets the frames that can be painted on the curtains as
  // they came, by the layout's index (null for the rest).
  Result<std::vector<RgbaImage>> take_pictures(const std::vector<OutputGeometry>& layout,
                                               std::optional<std::size_t> only,
                                               GCancellable* cancel,
                                               std::vector<CurtainPicture>* shown = nullptr);
  void focused();
  void mapped();
  void drawn();

  WaylandCurtains& curtains_;
  PortalOptions options_;
  FasterRoutes routes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;            // curtains up, no lowering since
  std::uint64_t generation_ = 0;  // of the curtains: each arming is a new one
  std::optional<std::size_t> chosen_;
  bool focused_ = false;                // a curtain of this arming has the focus
  bool mapped_ = false;                 // the compositor has every curtain of this arming
  bool drawn_ = false;                  // a curtain of this arming has painted its picture
  bool windowed_ = false;               // the curtains are full-screen windows
  std::vector<OutputGeometry> layout_;  // as the curtains were laid
  GCancellable* cancel_ = nullptr;      // the capture in flight
  CaptureRoute route_ = CaptureRoute::kNone;
};

}  // namespace kivo::platform::wayland
