#pragma once
// Each output's own picture through wlroots' screencopy protocol
// (zwlr_screencopy_manager_v1), where the compositor offers it.
//
// The Screenshot portal draws the whole layout at one scale, so an output of
// a smaller scale comes out blended; screencopy copies one output's buffer
// at its own size into shared memory: its pixels exactly, with no prompt and
// no file. The capture runs on a Wayland connection of its own (GDK's stays
// with the main thread), finds the outputs of the layout by their logical
// rectangles (xdg-output, as GDK does) and asks for the next frame of each,
// without the cursor. The curtains are up at that moment but draw nothing,
// so the frame shows the desktop under them.
//
// A buffer comes in the output's own orientation, maybe upside down: it is
// turned to the picture the user sees (the output's transform, the frame's
// y-invert flag) and converted to RGBA.

#include <cairo.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/types.hpp"
#include "platform/wayland/output_crop.hpp"

namespace kivo::platform::wayland {

// The wl_shm formats a frame is read in (the rest are refused).
inline constexpr std::uint32_t kShmArgb8888 = 0;
inline constexpr std::uint32_t kShmXrgb8888 = 1;
inline constexpr std::uint32_t kShmAbgr8888 = 0x34324241;  // 'AB24'
inline constexpr std::uint32_t kShmXbgr8888 = 0x34324258;  // 'XB24'

// One copied frame as the compositor laid it out.
struct ScreencopyFrame {
  std::uint32_t format = kShmXrgb8888;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  bool y_invert = false;
  std::uint32_t transform = 0;  // wl_output.transform
  std::span<const std::uint8_t> bytes;
};

// The frame as the user sees the output: RGBA, alpha 255. Fails on an
// unknown format or transform, or bytes that do not hold the frame.
Result<RgbaImage> picture_of_frame(const ScreencopyFrame& frame);

// The longest the copies are waited for, however lively the compositor.
inline constexpr std::chrono::milliseconds kScreencopyLongest{10'000};

// The pictures of layout's outputs, in its order, each at its physical
// size. Called off the main thread; waits while the compositor is heard
// from, giving up once it has said nothing for `quiet`, after
// kScreencopyLongest, or once `cancel` (may be null) is cancelled. Fails when
// the compositor has no screencopy, an output is not found, a frame fails, the
// compositor falls silent or takes too long.
//
// With `shown`, each frame that is already laid out as cairo's RGB24 (an
// XRGB or ARGB frame the right way up) is also kept as a cairo image over
// its own shared memory, for the curtain to paint (null for any other):
// freshly mapped memory is slow to touch the first time, and the frame's
// is touched already by its reading.
Result<std::vector<RgbaImage>> take_screencopy_pictures(
    std::span<const OutputGeometry> layout, std::chrono::milliseconds quiet, GCancellable* cancel,
    std::vector<std::shared_ptr<cairo_surface_t>>* shown = nullptr);

}  // namespace kivo::platform::wayland
