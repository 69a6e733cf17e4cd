#pragma once
// A deterministic picture that looks like a desktop for the capture
// benchmarks: a gradient wallpaper, windows with title bars, lines of
// glyph-like text, icons and a photo-like area with noise. All-zero or
// smooth test patterns compress far better than real screens and would make
// any encoder look fast.

#include <cstdint>

#include "platform/types.hpp"

namespace kivo::bench {

platform::RgbaImage make_screen_image(std::uint32_t width, std::uint32_t height);

}  // namespace kivo::bench
