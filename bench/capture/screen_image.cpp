/*
 * Paints a made-up desktop into a new RGBA buffer from back to front: wallpaper, windows, a photo
 * area, then the task bar, so later layers hide earlier ones. One canvas writes straight into the
 * image that is returned. One generator feeds the random choices of the layers in turn, so adding,
 * dropping or reordering a draw changes the random values that come after it.
 */
#include "screen_image.hpp"

#include <algorithm>
#include <array>

namespace kivo::bench {
namespace {

// A small, fixed pseudo-random sequence (xorshift) so every run is identical.
struct Random {
  // Must not be zero: the shifts and xors turn zero into zero, so the sequence would never leave
  // it.
  std::uint32_t state = 0x9E3779B9u;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
};

struct Canvas {
  platform::RgbaImage& image;
  void put(std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 3> c) {
    if (x >= image.width || y >= image.height) return;
    // Rows are packed without padding: in an image 10 wide, pixel (3, 2) starts at byte (2 * 10 +
    // 3) * 4 = 92.
    std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
    p[3] = 255;
  }
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
            std::array<std::uint8_t, 3> c) {
    for (std::uint32_t y = y0; y < y0 + h && y < image.height; ++y) {
      for (std::uint32_t x = x0; x < x0 + w && x < image.width; ++x) put(x, y, c);
    }
  }
};

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

platform::RgbaImage make_screen_image(std::uint32_t width, std::uint32_t height) {
  // Widening before the multiplication matters: 32768 x 32768 x 4 would wrap to 0 in 32 bits.
  platform::RgbaImage image{width, height,
                            std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  Canvas canvas{image};
  Random random;

  // Wallpaper: a diagonal gradient with a little dither, as scaled photos show.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Runs from 0 at the top left to at most 254: at 1920x1080, pixel (960, 540) gives 1500 *
      // 255 / 3000 = 127.
      const int t = static_cast<int>((x + y) * 255 / (width + height));
      const int n = static_cast<int>(random.below(6));
      canvas.put(x, y, {clamp8(30 + t / 3 + n), clamp8(60 + t / 2 + n), clamp8(120 + t / 3 + n)});
    }
  }

  // Windows: title bar, white client area, lines of "text", a few icons.
  const std::uint32_t scale = std::max<std::uint32_t>(1, width / 1920);
  const std::uint32_t windows = 5;
  for (std::uint32_t i = 0; i < windows; ++i) {
    // 30 to 54 percent of the width, so 576 to 1036 at 1920; staying below the full width leaves
    // room for a random x0 that keeps the window inside.
    const std::uint32_t w = width * (30 + random.below(25)) / 100;
    const std::uint32_t h = height * (30 + random.below(30)) / 100;
    const std::uint32_t x0 = random.below(width - w);
    const std::uint32_t y0 = random.below(height - h);
    canvas.fill(x0, y0, w, h, {250, 250, 250});
    canvas.fill(x0, y0, w, 32 * scale,
                {clamp8(static_cast<int>(40 + i * 10)), clamp8(static_cast<int>(44 + i * 10)),
                 clamp8(static_cast<int>(52 + i * 12))});
    // Text: rows of glyph cells, each a few random dark strokes.
    const std::uint32_t line = 18 * scale;
    for (std::uint32_t ty = y0 + 44 * scale; ty + line < y0 + h; ty += line) {
      // Each line gets its own ragged end, with 12 * scale kept free on both sides of the window.
      const std::uint32_t line_end = x0 + 12 * scale + random.below(w - 24 * scale);
      for (std::uint32_t tx = x0 + 12 * scale; tx + 8 * scale < line_end; tx += 8 * scale) {
        if (random.below(7) == 0) continue;  // a space
        for (int stroke = 0; stroke < 6; ++stroke) {
          // A stroke stays in its cell: at scale 1 it starts at most 5 pixels in and is at most 2
          // wide, within the 8 of the cell.
          const std::uint32_t sx = tx + random.below(6 * scale);
          const std::uint32_t sy = ty + random.below(12 * scale);
          const std::uint8_t ink = static_cast<std::uint8_t>(20 + random.below(90));
          canvas.fill(sx, sy, scale + random.below(2), scale + random.below(3), {ink, ink, ink});
        }
      }
    }
    // Icons in the title bar.
    for (std::uint32_t k = 0; k < 3; ++k) {
      canvas.fill(x0 + w - (k + 1) * 40 * scale, y0 + 8 * scale, 16 * scale, 16 * scale,
                  {static_cast<std::uint8_t>(random.below(256)),
                   static_cast<std::uint8_t>(random.below(256)),
                   static_cast<std::uint8_t>(random.below(256))});
    }
  }

  // A photo-like area (an image viewer): smooth colour with noise.
  const std::uint32_t pw = width / 4;
  const std::uint32_t ph = height / 4;
  // Leaves a twentieth of the width free on the right: at 1920 the area is 480 wide and starts at
  // 1344.
  const std::uint32_t px = width - pw - width / 20;
  const std::uint32_t py = height / 10;
  for (std::uint32_t y = 0; y < ph; ++y) {
    for (std::uint32_t x = 0; x < pw; ++x) {
      // One draw shifts all three channels together, so the noise is mostly in brightness.
      const int n = static_cast<int>(random.below(24));
      canvas.put(px + x, py + y,
                 {clamp8(static_cast<int>(x * 200 / pw) + n),
                  clamp8(static_cast<int>(y * 180 / ph) + n), clamp8(90 + n * 2)});
    }
  }

  // Task bar.
  canvas.fill(0, height - 48 * scale, width, 48 * scale, {32, 32, 36});
  // The colour steps still fit a byte at the last icon: k = 11 gives 225, 90, 219.
  for (std::uint32_t k = 0; k < 12; ++k) {
    canvas.fill(16 * scale + k * 56 * scale, height - 40 * scale, 32 * scale, 32 * scale,
                {static_cast<std::uint8_t>(60 + k * 15), static_cast<std::uint8_t>(200 - k * 10),
                 static_cast<std::uint8_t>(120 + k * 9)});
  }
  return image;
}

}  // namespace kivo::bench
