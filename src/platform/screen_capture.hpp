#pragma once
// Screen capture of one whole monitor as 8-bit RGBA (alpha 255).

#include <cstdint>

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

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The monitor containing the physical point (half-open rectangles); fails
  // with the facility's own text when none does.
  virtual Result<CaptureMonitor> monitor_at(std::int32_t x, std::int32_t y) = 0;
  // The whole monitor at its physical size.
  virtual Result<RgbaImage> capture(const CaptureMonitor& monitor) = 0;
};

}  // namespace kivo::platform
