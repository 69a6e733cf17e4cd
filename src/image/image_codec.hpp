#pragma once
// The image work of screenshot preparation: the PNG header and pixels
// (libpng), Lanczos3 scaling (libvips) and JPEG encoding at a quality
// (libjpeg). Failures carry an English description for diagnostics only; the
// preparation replaces each with its own fixed text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::image {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// 8-bit RGB, rows from the top, width × height × 3 bytes.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Whether the file's extension names a format this program decodes (PNG, in
// any letter case). The content is never sniffed.
bool has_supported_image_extension(const std::filesystem::path& path);

// Opens the file and reads only the size from its header.
std::expected<ImageSize, std::string> read_image_size(const std::filesystem::path& path);

// Decodes the whole image; an alpha channel is dropped, not blended.
std::expected<RgbImage, std::string> decode_image_rgb(std::string_view bytes);

// The image scaled to exactly width × height with the Lanczos3 filter.
std::expected<RgbImage, std::string> resize_lanczos3(const RgbImage& image, std::uint32_t width,
                                                     std::uint32_t height);

// The image as a baseline JPEG at this quality (1 to 100).
std::expected<std::string, std::string> encode_jpeg(const RgbImage& image, int quality);

}  // namespace kivo::image
