#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

// The program's leaf mark, drawn from its outline so that every icon size comes out of the
// same shape.
namespace kivo::tools {

// The accent colour #20a56b.
inline constexpr std::uint8_t kLeafRed = 0x20;
inline constexpr std::uint8_t kLeafGreen = 0xa5;
inline constexpr std::uint8_t kLeafBlue = 0x6b;

// The leaf on a transparent square: `size` x `size` straight-alpha RGBA, rows top to bottom.
// Edge pixels are partly transparent; transparent pixels are all zero.
std::vector<std::uint8_t> render_leaf_rgba(std::uint32_t size);

// An 8-bit RGBA, non-interlaced PNG with all image data in one IDAT chunk.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace kivo::tools
