#pragma once
// Each output's own picture through KWin's screenshot interface
// (org.kde.KWin.ScreenShot2 on the session bus), where KWin offers it.
//
// KWin lets only programs whose installed desktop file lists the interface
// under X-KDE-DBUS-Restricted-Interfaces call it: it looks up the desktop
// file whose Exec is the caller's executable. A program started any other
// way is refused, and the capture goes on through the portal.
//
// Each output is asked for by its logical rectangle at its native
// resolution, so the picture is that output's pixels at its own scale. KWin
// answers with the image's shape and writes its raw pixels into a pipe the
// call hands over; the curtains are up but draw nothing, so the picture
// shows the desktop under them.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/types.hpp"
#include "platform/wayland/output_crop.hpp"

namespace kivo::platform::wayland {

// The image formats KWin writes (QImage's numbering); the rest are refused.
inline constexpr std::uint32_t kQImageRgb32 = 4;
inline constexpr std::uint32_t kQImageArgb32 = 5;
inline constexpr std::uint32_t kQImageArgb32Premultiplied = 6;
inline constexpr std::uint32_t kQImageRgbx8888 = 16;
inline constexpr std::uint32_t kQImageRgba8888 = 17;
inline constexpr std::uint32_t kQImageRgba8888Premultiplied = 18;

// The raw image a reply describes.
struct KWinImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t format = 0;
  friend bool operator==(const KWinImage&, const KWinImage&) = default;
};

// The image a reply's results (a{sv}) describe. Fails on another type
// than "raw", a missing or unusable field, or an unknown format.
Result<KWinImage> kwin_image_of_results(GVariant* results);

// The image's bytes as RGBA, alpha 255 (the screen is opaque). Fails when
// the bytes do not hold the image.
Result<RgbaImage> picture_of_kwin_image(const KWinImage& image,
                                        std::span<const std::uint8_t> bytes);

// The pictures of layout's outputs, in its order, each at its physical
// size. Called off the main thread; waits at most `timeout` for each,
// less when `cancel` (may be null) is cancelled. Fails with
// kKWinScreenshotNotOffered where no KWin answers on the session bus, and
// otherwise when KWin refuses or a picture is not the output's.
Result<std::vector<RgbaImage>> take_kwin_pictures(std::span<const OutputGeometry> layout,
                                                  std::chrono::milliseconds timeout,
                                                  GCancellable* cancel);

}  // namespace kivo::platform::wayland
