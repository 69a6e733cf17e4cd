#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "image/png_codec.hpp"
#include "shell/clipboard_image.hpp"

namespace kivo::shell {
namespace {

platform::RgbaImage sample_image(std::uint32_t w, std::uint32_t h) {
  platform::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 4 * 11) & 0xFF);
  }
  return image;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("kivo-image-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

using PngCodec = TempDir;

TEST_F(PngCodec, WritesLosslessRgbaThatReadsBack) {
  const platform::RgbaImage image = sample_image(37, 23);
  const auto path = dir / "a.png";
  ASSERT_TRUE(image::write_png_file(path, image::view_of(image)));
  auto back = image::read_png_file(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 23u);
  EXPECT_EQ(back->pixels, image.pixels);

  // 8-bit RGBA: colour type 6, bit depth 8 in the header chunk.
  std::ifstream file(path, std::ios::binary);
  std::vector<char> head(26);
  file.read(head.data(), 26);
  EXPECT_EQ(std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  EXPECT_EQ(head[24], 8);
  EXPECT_EQ(head[25], 6);

  auto memory = image::encode_png(image::view_of(image));
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->size(), std::filesystem::file_size(path));
}

TEST_F(PngCodec, ReportsFilesThatCannotBeWrittenOrRead) {
  const platform::RgbaImage image = sample_image(4, 4);
  auto written = image::write_png_file(dir / "missing" / "a.png", image::view_of(image));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("No such file or directory"), std::string::npos)
      << written.error();

  EXPECT_FALSE(image::read_png_file(dir / "absent.png"));
  std::ofstream(dir / "bad.png") << "not a png";
  EXPECT_FALSE(image::read_png_file(dir / "bad.png"));
}

TEST(ClipboardImage, BitmapHasTheVersion5HeaderAndBottomUpBgraRows) {
  platform::RgbaImage image{2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  auto dib = build_dib_v5(image::view_of(image));
  ASSERT_TRUE(dib);
  ASSERT_EQ(dib->size(), 124u + 16u);
  const std::vector<std::uint8_t>& d = *dib;
  EXPECT_EQ(u32_at(d, 0), 124u);      // header size
  EXPECT_EQ(u32_at(d, 4), 2u);        // width
  EXPECT_EQ(u32_at(d, 8), 2u);        // positive height: bottom-up
  EXPECT_EQ(d[12] | d[13] << 8, 1);   // planes
  EXPECT_EQ(d[14] | d[15] << 8, 32);  // bits per pixel
  EXPECT_EQ(u32_at(d, 16), 3u);       // bit fields
  EXPECT_EQ(u32_at(d, 20), 16u);      // image size
  for (std::size_t at = 24; at < 40; at += 4) EXPECT_EQ(u32_at(d, at), 0u) << at;
  EXPECT_EQ(u32_at(d, 40), 0x00FF0000u);  // red
  EXPECT_EQ(u32_at(d, 44), 0x0000FF00u);  // green
  EXPECT_EQ(u32_at(d, 48), 0x000000FFu);  // blue
  EXPECT_EQ(u32_at(d, 52), 0xFF000000u);  // alpha
  EXPECT_EQ(u32_at(d, 56), 0x73524742u);  // sRGB
  for (std::size_t at = 60; at < 108; at += 4) EXPECT_EQ(u32_at(d, at), 0u) << at;
  EXPECT_EQ(u32_at(d, 108), 4u);  // intent: images
  for (std::size_t at = 112; at < 124; at += 4) EXPECT_EQ(u32_at(d, at), 0u) << at;
  // The bottom row first, each pixel blue, green, red, alpha.
  const std::vector<std::uint8_t> pixels(d.begin() + 124, d.end());
  EXPECT_EQ(pixels,
            (std::vector<std::uint8_t>{11, 10, 9, 12, 15, 14, 13, 16, 3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST(ClipboardImage, CarriesThePngFirstAndTheBitmap) {
  const platform::RgbaImage image = sample_image(5, 3);
  auto formats = build_clipboard_image(image::view_of(image));
  ASSERT_TRUE(formats);
  ASSERT_GT(formats->png.size(), 8u);
  EXPECT_EQ(std::memcmp(formats->png.data(), "\x89PNG", 4), 0);
  EXPECT_EQ(formats->dib_v5.size(), 124u + 5 * 3 * 4);
}

}  // namespace
}  // namespace kivo::shell
