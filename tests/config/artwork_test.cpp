/*
 * Checks the committed icon artwork: the window icon's pixel array, the logo mark, the packaging
 * PNGs and the images inside the ICO file. A small chunk walker reads header facts that decoding
 * to RGBA would hide, while libpng produces the pixels, which then pass through one shared shape
 * check. Files are read from the source tree, so the tests need it at the path compiled in as
 * KIVO_SOURCE_DIR.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "config/default_window_icon.hpp"
#include "leaf_art.hpp"

namespace kivo::config {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = KIVO_SOURCE_DIR;

// A file that cannot be opened gives an empty vector rather than an error, so it shows up as a
// failed size check in the caller.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// PNG stores integers with the high byte first: 00 00 04 00 gives 1024. Each byte is widened to
// unsigned before the shift, because a promoted int would overflow for a top byte of 128 or more.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, interlace = 0;
  int idat_chunks = 0;
};

// Walks the chunks of a PNG file; the header fields come straight from IHDR.
PngHeader png_header(const std::vector<std::uint8_t>& png) {
  PngHeader header;
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P',  'N',  'G',
                                                          '\r', '\n', 0x1a, '\n'};
  EXPECT_GE(png.size(), 8u);
  EXPECT_EQ(std::memcmp(png.data(), kSignature.data(), 8), 0);
  std::size_t at = 8;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so 12 bytes is the
  // smallest one possible.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = be32(&png[at]);
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    if (type == "IHDR") {
      // The chunk's data starts 8 bytes in. Within it IHDR keeps the width at 0, the height at 4,
      // the bit depth at 8, the colour type at 9 and the interlace method at 12, hence the offsets
      // up to 20.
      header.width = be32(&png[at + 8]);
      header.height = be32(&png[at + 12]);
      header.bit_depth = png[at + 16];
      header.colour_type = png[at + 17];
      header.interlace = png[at + 20];
    }
    if (type == "IDAT") ++header.idat_chunks;
    // The length counts the data alone. IHDR has 13 data bytes, so the walk goes from 8 to 33.
    at += 12 + length;
  }
  return header;
}

// Decoded straight-alpha RGBA, through libpng.
std::vector<std::uint8_t> png_rgba(const std::vector<std::uint8_t>& png, std::uint32_t& width,
                                   std::uint32_t& height) {
  // libpng's simplified reader expects a zeroed structure with its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Has to be set before the buffer is sized: PNG_IMAGE_SIZE depends on the format, and libpng
  // converts to it whatever the file stores.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, which the index arithmetic in expect_leaf
  // relies on. A failure returns an empty vector and leaves width and height as they were.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

// Checks that the pixels show the leaf: accent colour, transparent background, soft edges,
// the stem's end towards the lower left and the tip towards the upper right.
void expect_leaf(std::span<const std::uint8_t> rgba, std::uint32_t size) {
  // Counts the fully opaque pixels by colour, keyed as 0xRRGGBB; soft edge pixels are kept out so
  // that they cannot blur the result.
  std::map<std::uint32_t, int> opaque_colours;
  int partial = 0;
  long best_tip = -1, best_stem = -1;
  std::uint32_t tip_x = 0, tip_y = 0, stem_x = 0, stem_y = 0;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // The caller must pass size * size * 4 bytes, rows from top to bottom.
      const std::uint8_t* p = &rgba[(std::size_t{y} * size + x) * 4];
      if (p[3] == 0) {
        EXPECT_EQ(p[0] | p[1] | p[2], 0) << "transparent pixels carry no colour";
        continue;
      }
      if (p[3] == 255) ++opaque_colours[(std::uint32_t{p[0]} << 16) | (p[1] << 8) | p[2]];
      if (p[3] < 255) ++partial;
      // Tip: furthest towards the upper right; stem: furthest towards the lower left.
      const long tip = static_cast<long>(x) - static_cast<long>(y);
      const long stem = static_cast<long>(y) - static_cast<long>(x);
      if (tip > best_tip) {
        best_tip = tip;
        tip_x = x;
        tip_y = y;
      }
      if (stem > best_stem) {
        best_stem = stem;
        stem_x = x;
        stem_y = y;
      }
    }
  }
  // The search for the commonest colour dereferences begin(), so the map must not be empty. A
  // failure here leaves only this function, not the calling test.
  ASSERT_FALSE(opaque_colours.empty());
  auto most = opaque_colours.begin();
  for (auto it = opaque_colours.begin(); it != opaque_colours.end(); ++it) {
    if (it->second > most->second) most = it;
  }
  EXPECT_EQ(most->first, 0x20a56bu);
  EXPECT_GT(partial, 0) << "edges are anti-aliased";
  EXPECT_GT(tip_x, size / 2);
  EXPECT_LT(tip_y, size / 2);
  EXPECT_LT(stem_x, size / 2);
  EXPECT_GT(stem_y, size / 2);
  // The corners are background.
  const std::pair<std::uint32_t, std::uint32_t> corners[] = {
      {0u, 0u}, {size - 1, 0u}, {0u, size - 1}, {size - 1, size - 1}};
  for (const auto& [x, y] : corners) {
    EXPECT_EQ(rgba[(std::size_t{y} * size + x) * 4 + 3], 0) << x << "," << y;
  }
}

TEST(Artwork, DefaultWindowIconIsTheLeafIn32By32Rgba) {
  const auto icon = default_window_icon_rgba();
  EXPECT_EQ(icon.size(), 4096u);
  expect_leaf(icon, 32);
  // The committed array is what the artwork tool draws today.
  const auto drawn = tools::render_leaf_rgba(32);
  // The form of std::equal with both end iterators also fails on different lengths, instead of
  // reading past the shorter range.
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), drawn.begin(), drawn.end()))
      << "config/default_window_icon.cpp is stale: build kivo_regenerate_icons";
}

TEST(Artwork, LogoMarkIs1024PixelRgbaPngInOneDataChunk) {
  const auto mark = file_bytes(kSource / "config" / "icons" / "kivo-rulo-mark.png");
  const PngHeader header = png_header(mark);
  EXPECT_EQ(header.width, 1024u);
  EXPECT_EQ(header.height, 1024u);
  EXPECT_EQ(header.bit_depth, 8);
  EXPECT_EQ(header.colour_type, 6);  // RGBA
  EXPECT_EQ(header.interlace, 0);
  EXPECT_EQ(header.idat_chunks, 1);
  std::uint32_t width = 0, height = 0;
  const auto pixels = png_rgba(mark, width, height);
  // png_rgba returns nothing when decoding fails, so this also stops the test before expect_leaf
  // indexes the pixels.
  ASSERT_EQ(pixels.size(), std::size_t{1024} * 1024 * 4);
  expect_leaf(pixels, 1024);

  // The page imports its own copy; it must be the same picture.
  const fs::path web_copy = kSource / "web" / "src" / "assets" / "kivo-rulo-mark.png";
  if (fs::exists(web_copy)) {
    EXPECT_EQ(file_bytes(web_copy), mark) << "web/src/assets/kivo-rulo-mark.png differs";
  }
}

TEST(Artwork, PackagingIconsMatchTheirNamedSizes) {
  const std::pair<const char*, std::uint32_t> icons[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : icons) {
    SCOPED_TRACE(name);
    const auto png = file_bytes(kSource / "config" / "icons" / name);
    const PngHeader header = png_header(png);
    EXPECT_EQ(header.width, size);
    EXPECT_EQ(header.height, size);
    std::uint32_t width = 0, height = 0;
    const auto pixels = png_rgba(png, width, height);
    ASSERT_EQ(pixels.size(), std::size_t{size} * size * 4);
    expect_leaf(pixels, size);
  }
  // icon.ico: an icon directory whose images are PNG streams.
  const auto ico = file_bytes(kSource / "config" / "icons" / "icon.ico");
  // An ICO file opens with a 6-byte header: a reserved word, the type (1 for icons) and the image
  // count, low byte first.
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico[2], 1);
  const unsigned count = ico[4] | (ico[5] << 8);
  EXPECT_EQ(count, 6u);
  // Each directory entry takes 16 bytes, so six entries end at byte 6 + 16 * 6 = 102.
  ASSERT_GE(ico.size(), 6 + 16 * count);
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t* entry = &ico[6 + 16 * i];
    // Bytes 8 to 11 of an entry hold the length of its image and bytes 12 to 15 its position from
    // the start of the file, both low byte first.
    const std::uint32_t size =
        entry[8] | (entry[9] << 8) | (entry[10] << 16) | (std::uint32_t{entry[11]} << 24);
    const std::uint32_t offset =
        entry[12] | (entry[13] << 8) | (entry[14] << 16) | (std::uint32_t{entry[15]} << 24);
    // Must hold before the copy below, whose iterators would otherwise run past the end of the
    // file.
    ASSERT_LE(std::size_t{offset} + size, ico.size());
    const std::vector<std::uint8_t> png(ico.begin() + offset, ico.begin() + offset + size);
    // The width has a single byte, which cannot hold 256; the format writes that size as 0.
    const std::uint32_t side = entry[0] == 0 ? 256 : entry[0];
    EXPECT_EQ(png_header(png).width, side);
  }
}

}  // namespace
}  // namespace kivo::config
