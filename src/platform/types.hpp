#pragma once
// Plain value types shared by every facility of the platform layer. Nothing in
// src/platform/*.hpp names a GTK, X11 or Windows type, so a further backend
// only has to implement these interfaces.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kivo::platform {

// Success or the platform's own failure text (passed on to pages unchanged).
using Status = std::expected<void, std::string>;
template <typename T>
using Result = std::expected<T, std::string>;

inline Status ok() { return {}; }
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Physical pixels of the virtual desktop: signed positions (left of or above
// the primary monitor is negative), unsigned sizes.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// Logical pixels; the backend converts with the scale factor of the monitor
// the window is on.
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// The cursor in physical pixels, as floats (a backend may report fractions).
struct CursorPosition {
  double x = 0;
  double y = 0;
};

// A monitor as the shell reports it. Work area and name are not used.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// 8-bit RGBA, rows from the top, exactly width * height * 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// A read-only view of RGBA pixels kept elsewhere (the default window icon
// lives in the program's read-only data).
struct RgbaView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
};

}  // namespace kivo::platform
