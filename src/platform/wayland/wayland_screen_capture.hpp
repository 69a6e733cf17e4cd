#pragma once
// Screen capture on a Wayland desktop: the Screenshot portal's picture of the
// whole desktop, cut into each output's own pixels, shown in the curtains,
// and the monitor the pointer enters first (see screen_capture.hpp).

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_capture.hpp"
#include "platform/wayland/portal_screenshot.hpp"
#include "platform/wayland/wayland_curtains.hpp"

namespace kivo::platform::wayland {

class WaylandScreenCapture final : public ScreenCapture {
 public:
  // Main thread. The curtains live as long as this.
  WaylandScreenCapture(WaylandCurtains& curtains, PortalOptions options = {});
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

 private:
  // Runs the work on the main thread and waits for it; false when the main
  // loop does not take it.
  bool on_main(std::function<void()> work);
  void entered(std::size_t output);
  void focused();

  WaylandCurtains& curtains_;
  PortalOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;            // curtains up, no lowering since
  std::uint64_t generation_ = 0;  // of the curtains: each arming is a new one
  std::optional<std::size_t> chosen_;
  bool focused_ = false;                // a curtain of this arming has the focus
  bool windowed_ = false;               // the curtains are full-screen windows
  std::vector<OutputGeometry> layout_;  // as the curtains were laid
  GCancellable* cancel_ = nullptr;      // the portal call in flight
};

}  // namespace kivo::platform::wayland
