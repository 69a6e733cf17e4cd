#pragma once
// PNG files of 8-bit RGBA pixels (libpng). The overlay's picture waits for
// the capture file, so writing favours speed over size: a low zlib level and
// one cheap row filter, still lossless.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"

namespace kivo::image {

// Writes (creating or replacing) a PNG file of the pixels, readable by its
// owner only: these are pictures of the user's screen. The failure is the
// image library's text, or the file system's when the file cannot be written.
std::expected<void, std::string> write_png_file(const std::filesystem::path& path,
                                                const platform::RgbaView& image);

// The same PNG as bytes in memory (for the clipboard).
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const platform::RgbaView& image);

// Reads a PNG file and converts it to 8-bit RGBA, whatever its own format.
std::expected<platform::RgbaImage, std::string> read_png_file(const std::filesystem::path& path);

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Opens the file and reads only the size from its header.
std::expected<PngSize, std::string> read_png_size(const std::filesystem::path& path);

// Decodes PNG bytes in memory to 8-bit RGBA, whatever their own format.
std::expected<platform::RgbaImage, std::string> decode_png(std::string_view bytes);

// A view of an image's pixels.
inline platform::RgbaView view_of(const platform::RgbaImage& image) {
  return {image.width, image.height, image.pixels.data()};
}

}  // namespace kivo::image
