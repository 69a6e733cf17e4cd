#pragma once
// The two image formats the program puts on the clipboard: the PNG bytes and
// a device-independent bitmap with a version-5 header (32 bits per pixel,
// bit-field masks for blue, green, red and alpha bytes, rows bottom-up, sRGB).

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/types.hpp"

namespace kivo::shell {

inline constexpr std::uint32_t kDibV5HeaderSize = 124;

// Header followed by the pixels, without a file header.
std::expected<std::vector<std::uint8_t>, std::string> build_dib_v5(const platform::RgbaView& image);

// PNG first, then the bitmap.
std::expected<platform::ClipboardImage, std::string> build_clipboard_image(
    const platform::RgbaView& image);

}  // namespace kivo::shell
