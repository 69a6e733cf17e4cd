#pragma once
// Known content on the test X server: monitors and coloured rectangles.

#include <cstdint>
#include <memory>

#include "platform/x11/x11.hpp"

namespace kivo::testing_support {

// Two side-by-side 1920 x 1080 monitors on a 3840 x 1080 screen, the left one
// primary. Kept for the rest of the server's life (it runs with -noreset).
void define_two_monitors();

// A rectangle of one colour, drawn by an override-redirect window of its own
// connection; it stays on screen until the object goes.
class ColourBlock {
 public:
  ColourBlock(int x, int y, unsigned width, unsigned height, std::uint32_t rgb);
  ~ColourBlock();
  ColourBlock(const ColourBlock&) = delete;
  ColourBlock& operator=(const ColourBlock&) = delete;

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
};

}  // namespace kivo::testing_support
