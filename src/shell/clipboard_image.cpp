#include "shell/clipboard_image.hpp"

#include <limits>

#include "image/png_codec.hpp"
#include "shell/messages.hpp"

namespace kivo::shell {
namespace {

constexpr std::uint32_t kBitFields = 3;                 // BI_BITFIELDS
constexpr std::uint32_t kColourSpaceSrgb = 0x73524742;  // 'sRGB'
constexpr std::uint32_t kIntentImages = 4;              // LCS_GM_IMAGES
constexpr std::uint32_t kRedMask = 0x00FF0000;
constexpr std::uint32_t kGreenMask = 0x0000FF00;
constexpr std::uint32_t kBlueMask = 0x000000FF;
constexpr std::uint32_t kAlphaMask = 0xFF000000;

void put_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> build_dib_v5(
    const platform::RgbaView& image) {
  const std::uint64_t pixel_bytes = std::uint64_t{image.width} * image.height * 4;
  // The header's width and height are signed 32-bit and its image size unsigned 32-bit.
  if (pixel_bytes > std::numeric_limits<std::uint32_t>::max() ||
      image.width > std::uint32_t{std::numeric_limits<std::int32_t>::max()} ||
      image.height > std::uint32_t{std::numeric_limits<std::int32_t>::max()}) {
    return std::unexpected(std::string(kImageTooLargeForClipboard));
  }
  std::vector<std::uint8_t> out(kDibV5HeaderSize + pixel_bytes, 0);
  std::uint8_t* h = out.data();
  put_u32(h + 0, kDibV5HeaderSize);
  put_u32(h + 4, image.width);
  put_u32(h + 8, image.height);  // positive: rows from the bottom up
  put_u16(h + 12, 1);            // planes
  put_u16(h + 14, 32);           // bits per pixel
  put_u32(h + 16, kBitFields);
  put_u32(h + 20, static_cast<std::uint32_t>(pixel_bytes));
  // 24..39: resolution and palette counts stay 0.
  put_u32(h + 40, kRedMask);
  put_u32(h + 44, kGreenMask);
  put_u32(h + 48, kBlueMask);
  put_u32(h + 52, kAlphaMask);
  put_u32(h + 56, kColourSpaceSrgb);
  // 60..107: end points and gamma, unused with sRGB.
  put_u32(h + 108, kIntentImages);
  // 112..123: no profile (offset, size) and the reserved field.

  const std::size_t stride = std::size_t{image.width} * 4;
  std::uint8_t* dst = out.data() + kDibV5HeaderSize;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const std::uint8_t* src = image.pixels + stride * (image.height - 1 - row);
    for (std::size_t i = 0; i < stride; i += 4) {
      dst[i + 0] = src[i + 2];
      dst[i + 1] = src[i + 1];
      dst[i + 2] = src[i + 0];
      dst[i + 3] = src[i + 3];
    }
    dst += stride;
  }
  return out;
}

std::expected<platform::ClipboardImage, std::string> build_clipboard_image(
    const platform::RgbaView& image) {
  platform::ClipboardImage formats;
  auto png = image::encode_png(image);
  if (!png) return std::unexpected(png.error());
  formats.png = std::move(*png);
  auto dib = build_dib_v5(image);
  if (!dib) return std::unexpected(dib.error());
  formats.dib_v5 = std::move(*dib);
  return formats;
}

}  // namespace kivo::shell
