#pragma once
// Screen capture of one whole monitor as 8-bit RGBA (alpha 255), and the
// screen curtain: the frozen picture of that monitor, tinted, put on the
// screen the moment it is taken, before any window of the program has drawn.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.hpp"

namespace kivo::platform {

// A monitor as the capture facility sees it (found by an integer point).
struct CaptureMonitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t id = 0;  // backend's own index
};

// A colour laid over a picture at an opacity (straight, not premultiplied):
// each channel becomes c * (1 - alpha / 255) + colour * alpha / 255.
struct Tint {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const Tint&, const Tint&) = default;
};

// A selection drawn on the curtain as the overlay page draws its own: the
// rectangle undimmed, its frame and its size label. Physical pixels relative
// to the curtain's monitor; `scale` is the monitor's scale factor (the page's
// CSS pixels times it), `label` the size text the page would show.
struct CurtainSelection {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  std::string label;
  friend bool operator==(const CurtainSelection&, const CurtainSelection&) = default;
};

// A capture over every monitor: the monitor the pointer entered first, and
// that monitor's picture.
struct ChosenCapture {
  CaptureMonitor monitor;
  RgbaImage image;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The monitor containing the physical point (half-open rectangles); fails
  // with the facility's own text when none does.
  virtual Result<CaptureMonitor> monitor_at(std::int32_t x, std::int32_t y) = 0;
  // The whole monitor at its physical size.
  virtual Result<RgbaImage> capture(const CaptureMonitor& monitor) = 0;

  // Captures the monitor as capture() does and, from that very picture, covers
  // the monitor with it under the tint, above every window, until
  // lower_curtain(): the user sees the frozen screen at once, while the window
  // that takes over (WindowSpec::replaces_curtain) is still being built. A
  // facility that cannot show a curtain just captures. Replaces a curtain that
  // is up.
  virtual Result<RgbaImage> capture_under_curtain(const CaptureMonitor& monitor, Tint tint) = 0;

  // Whether the capture's monitor is the one the pointer enters first: on a
  // desktop that tells no program where the pointer is (Wayland), the
  // shell asks capture_chosen_by_pointer instead of monitor_at and
  // capture_under_curtain. The input hold's events then carry physical
  // positions in the same desktop as the shell's monitors.
  virtual bool monitor_chosen_by_pointer() const { return false; }
  // Covers every monitor with a curtain (taking input from the moment the
  // input hold is taken, before the picture is in), takes the picture, and
  // returns once the pointer has entered one of the curtains: from then on
  // only that monitor keeps its curtain. Waits on the calling thread (not
  // the main thread). Fails when the picture cannot be taken, or when the
  // curtains are lowered first (the flow closed).
  virtual Result<ChosenCapture> capture_chosen_by_pointer(Tint tint) {
    (void)tint;
    return fail("this desktop tells where its pointer is");
  }

  // Takes the curtain away; nothing happens when none is up. Any thread.
  virtual void lower_curtain() = 0;
  // Draws the selection on the curtain (none: the plain dimmed picture again).
  // The facility may draw a burst of changes once, the latest one; nothing
  // happens when no curtain is up. Main thread.
  virtual void draw_on_curtain(const std::optional<CurtainSelection>& selection) = 0;
};

}  // namespace kivo::platform
