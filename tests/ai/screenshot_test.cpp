/*
 * Follows a capture file on its way to a data URL. The first tests cover the pure helpers for
 * sides, sizes and paths, then the image codec. prepare_image_data_url comes next: it sends a PNG
 * within the byte and pixel limits unchanged, and otherwise decodes it and tries JPEGs at
 * shrinking sides until one fits. prepare_capture_image puts a one-entry cache, held in the state,
 * in front of that.
 */
#include "ai/screenshot.hpp"

#include <gtest/gtest.h>

#include <array>

#include "ai_test_support.hpp"
#include "image/image_codec.hpp"

namespace kivo::ai {
namespace {

using testing::decode_data_url;
using testing::jpeg_size;
using testing::make_png;
using testing::pad_png;
using testing::write_file;

AiError client_error(std::string_view message) { return client_error_from_str(message); }

TEST(JpegPassSides, ShrinkBy082DownTo1000) {
  // The first side is capped at 2560, and each later one is 0.82 times the rounded side before it:
  // 2560 × 0.82 = 2099.2 gives 2099. At the end 1157 × 0.82 = 948.7 falls below 1000, so 1000 is
  // used and closes the list.
  EXPECT_EQ(jpeg_pass_sides(8000),
            (std::vector<std::uint32_t>{2560, 2099, 1721, 1411, 1157, 1000}));
  EXPECT_EQ(jpeg_pass_sides(2560),
            (std::vector<std::uint32_t>{2560, 2099, 1721, 1411, 1157, 1000}));
  EXPECT_EQ(jpeg_pass_sides(1300), (std::vector<std::uint32_t>{1300, 1066, 1000}));
  EXPECT_EQ(jpeg_pass_sides(1000), (std::vector<std::uint32_t>{1000}));
  // An image already at or below the smallest side gets one pass at its own size and is never
  // enlarged to 1000.
  EXPECT_EQ(jpeg_pass_sides(800), (std::vector<std::uint32_t>{800}));
}

TEST(ScaledSize, RoundsHalvesAwayAndKeepsOnePixel) {
  // The short side follows the long one: 1000 × 2560 / 3000 = 853.3, so 853. In the next case 1 ×
  // 2560 / 10000 = 0.256 would round to 0, which is no valid image, so it is held at 1.
  EXPECT_EQ(scaled_size({3000, 1000}, 2560), (image::ImageSize{2560, 853}));
  EXPECT_EQ(scaled_size({10000, 1}, 2560), (image::ImageSize{2560, 1}));
  EXPECT_EQ(scaled_size({1000, 3000}, 2560), (image::ImageSize{853, 2560}));
  // 2 × 2099 / 4000 = 1.0495 and 3 × 1000 / 2000 = 1.5: halves go up.
  EXPECT_EQ(scaled_size({4000, 2}, 2099), (image::ImageSize{2099, 1}));
  EXPECT_EQ(scaled_size({2000, 3}, 1000), (image::ImageSize{1000, 2}));
  EXPECT_EQ(scaled_size({2000, 1000}, 2560), (image::ImageSize{2000, 1000}));
}

TEST(SameImagePath, ComparesComponents) {
  EXPECT_TRUE(same_image_path("/tmp/a/./b.png", "/tmp//a/b.png"));
  EXPECT_TRUE(same_image_path("/tmp/a/b.png", "/tmp/a/b.png/"));
  EXPECT_FALSE(same_image_path("/tmp/a/b.png", "/tmp/A/b.png"));
  // Single dots, doubled slashes and a trailing slash are ignored inside a path, but ".." is not
  // resolved and a leading "./" makes a difference. Such paths merely miss the cache.
  EXPECT_FALSE(same_image_path("/tmp/a/../a/b.png", "/tmp/a/b.png"));
  EXPECT_FALSE(same_image_path("./b.png", "b.png"));
}

TEST(ImageCodec, DropsAlphaWithoutBlendingAndScalesFlatColourFlat) {
  // Pixels are written as RGBA with alpha in the lowest byte. The left half has alpha 0 but a
  // visible colour, so blending with any background would change C8 64 32, while dropping alpha
  // keeps it.
  const std::string png = make_png(300, 200, [](std::uint32_t x, std::uint32_t) {
    return x < 150 ? 0xC8643200U : 0x10E0F0FFU;  // transparent left half, opaque right half
  });
  auto image = image::decode_image_rgb(png);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->pixels.size(), 300u * 200 * 3);
  EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.begin() + 3),
            (std::vector<std::uint8_t>{0xC8, 0x64, 0x32}));
  EXPECT_EQ(std::vector<std::uint8_t>(image->pixels.end() - 3, image->pixels.end()),
            (std::vector<std::uint8_t>{0x10, 0xE0, 0xF0}));

  auto scaled = image::resize_lanczos3(*image, 97, 61);
  ASSERT_TRUE(scaled) << scaled.error();
  ASSERT_EQ(scaled->pixels.size(), 97u * 61 * 3);
  // Far from the edge between the halves, each half keeps its colour.
  const std::uint8_t* left = &scaled->pixels[(30 * 97 + 5) * 3];
  // Samples row 30 at column 90, with three bytes per pixel. The halves meet near column 48 of 97,
  // and Lanczos3 reaches only about three output columns when shrinking, so neither sample can mix
  // the two colours.
  const std::uint8_t* right = &scaled->pixels[(30 * 97 + 90) * 3];
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(left[i], (std::array<int, 3>{0xC8, 0x64, 0x32})[i], 1);
    EXPECT_NEAR(right[i], (std::array<int, 3>{0x10, 0xE0, 0xF0})[i], 1);
  }
}

class ScreenshotTest : public testing::AiFixture {
 protected:
  // Writes the bytes as given and checks neither name nor content, so tests can pair a good name
  // with bad content and the reverse.
  std::filesystem::path png_file(const std::string& name, const std::string& bytes) {
    const auto path = file(name);
    write_file(path, bytes);
    return path;
  }
};

TEST_F(ScreenshotTest, ASmallPngGoesUnchanged) {
  const std::string png = make_png(40, 30, testing::gradient);
  const auto path = png_file("capture-1.png", png);
  auto url = prepare_capture_image(*state, path);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, make_data_url("image/png", png));
  EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBORw0KGgo"));
}

TEST_F(ScreenshotTest, TheByteAndPixelLimitsAreInclusive) {
  // Header-only files: within both limits the pixels are never decoded.
  const auto at_limits = png_file("a.png", testing::damaged_png(8000, 5000, 921'600));
  // 8000 × 5000 is exactly 40,000,000 pixels and the file is exactly 921,600 bytes. Success shows
  // that both limits include their own value, because this file could not be decoded.
  auto sent = prepare_image_data_url(at_limits);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(decode_data_url(*sent).media_type, "image/png");
  EXPECT_EQ(decode_data_url(*sent).bytes.size(), 921'600u);

  // One more row gives 40,008,000 pixels. The file must now be decoded, which fails on damaged
  // data, so the error itself proves that the unchanged path was left.
  const auto too_many_pixels = png_file("b.png", testing::damaged_png(8000, 5001, 1000));
  EXPECT_EQ(prepare_image_data_url(too_many_pixels),
            std::unexpected(client_error("无法处理当前截图。")));

  const auto too_many_bytes = png_file("c.png", testing::damaged_png(10, 10, 921'601));
  EXPECT_EQ(prepare_image_data_url(too_many_bytes),
            std::unexpected(client_error("无法处理当前截图。")));

  // A decodable PNG of 921,601 bytes is re-encoded.
  const auto big = png_file("d.png", pad_png(make_png(64, 48, testing::gradient), 921'601));
  auto jpeg = prepare_image_data_url(big);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  const auto decoded = decode_data_url(*jpeg);
  EXPECT_EQ(decoded.media_type, "image/jpeg");
  // Only the format changes. Both sides are below 2560, so the first pass keeps the original size.
  EXPECT_EQ(jpeg_size(decoded.bytes), (image::ImageSize{64, 48}));
}

TEST_F(ScreenshotTest, LargeImagesAreScaledOnTheirLongestSide) {
  struct Case {
    std::uint32_t width, height;
    image::ImageSize expected;
  };
  // The last case has a longest side of 2500, under the 2560 cap, and must come out unscaled
  // although it is re-encoded like the others.
  const Case cases[] = {{3000, 1000, {2560, 853}}, {10000, 1, {2560, 1}}, {300, 2500, {300, 2500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // A generated gradient could compress to less than 921,600 bytes and be sent as it is, so the
    // file is inflated to force re-encoding.
    const auto path = png_file(
        "big.png", testing::inflate_png(make_png(c.width, c.height, testing::gradient), 1'000'000));
    auto url = prepare_image_data_url(path);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(jpeg_size(decode_data_url(*url).bytes), c.expected);
  }
}

TEST_F(ScreenshotTest, ShrinksPassByPassUntilAJpegFits) {
  // The program's passes at half scale keep the image small: 1280, 1050, 861, ...
  ImageBudget budget;
  budget.first_side = 1280;
  budget.smallest_side = 640;
  // Sides round to the nearest integer: 1280 × 0.82 = 1049.6 gives 1050. The last step, 706 × 0.82
  // = 578.9, is raised to 640.
  ASSERT_EQ(jpeg_pass_sides(1350, budget), (std::vector<std::uint32_t>{1280, 1050, 861, 706, 640}));
  const std::string png = make_png(1350, 450, testing::noise);
  const auto path = png_file("noise.png", png);
  auto decoded = image::decode_image_rgb(png);
  ASSERT_TRUE(decoded);
  // Rebuilds the first pass by hand: 450 × 1280 / 1350 = 426.7, so 427 rows. The size must match
  // what the code computes, or the byte budget taken from it would mean nothing.
  auto first_pass = image::resize_lanczos3(*decoded, 1280, 427);
  ASSERT_TRUE(first_pass);
  // Quality 66 has to be the lowest one a pass tries. If a lower one were added, the first pass
  // could fit the budget below and the test would no longer reach the second.
  auto smallest_first = image::encode_jpeg(*first_pass, 66);
  ASSERT_TRUE(smallest_first);

  // No quality fits in the first pass, so the second one must carry the answer.
  budget.max_bytes = smallest_first->size() - 1;
  auto url = prepare_image_data_url(path, budget);
  ASSERT_TRUE(url) << url.error().message;
  const auto jpeg = decode_data_url(*url).bytes;
  // The second side is 1050, and 450 × 1050 / 1350 is exactly 350.
  EXPECT_EQ(jpeg_size(jpeg), (image::ImageSize{1050, 350}));
  EXPECT_LE(jpeg.size(), budget.max_bytes);

  // Nothing fits even at the smallest side.
  budget.max_bytes = 1000;
  EXPECT_EQ(prepare_image_data_url(path, budget),
            std::unexpected(client_error("截图内容过大，请缩小截图范围后重试。")));
}

TEST_F(ScreenshotTest, ASmallImageGetsOnePassAtItsOwnSize) {
  const auto path = png_file("small.png", make_png(800, 600, testing::noise));
  ImageBudget budget;
  budget.max_bytes = 2000;  // the PNG itself is larger, and no JPEG fits
  EXPECT_EQ(prepare_image_data_url(path, budget),
            std::unexpected(client_error("截图内容过大，请缩小截图范围后重试。")));
  budget.max_bytes = 10'000'000;
  // The budget of 10,000,000 bytes would let the PNG through, so the pixel limit of 0 is what
  // sends it to the encoder.
  budget.max_unchanged_pixels = 0;  // forces re-encoding
  auto url = prepare_image_data_url(path, budget);
  ASSERT_TRUE(url);
  EXPECT_EQ(jpeg_size(decode_data_url(*url).bytes), (image::ImageSize{800, 600}));
}

TEST_F(ScreenshotTest, FilesThatAreNotUsable) {
  EXPECT_EQ(prepare_capture_image(*state, file("missing.png")),
            std::unexpected(client_error("无法读取当前截图。")));
  EXPECT_EQ(prepare_capture_image(*state, folder),
            std::unexpected(client_error("无法读取当前截图。")));
  // Name and content are checked separately: x.jpg holds real PNG bytes but has the wrong
  // extension, and y.png has the right extension but no PNG content. Both give the same message. A
  // missing file and a folder count as read failures instead.
  EXPECT_EQ(prepare_capture_image(*state, png_file("x.jpg", make_png(4, 4, testing::gradient))),
            std::unexpected(client_error("当前截图格式无效。")));
  EXPECT_EQ(prepare_capture_image(*state, png_file("y.png", "not a png at all")),
            std::unexpected(client_error("当前截图格式无效。")));
  // The extension decides, in any letter case.
  EXPECT_TRUE(prepare_capture_image(*state, png_file("z.PNG", make_png(4, 4, testing::gradient))));
}

TEST_F(ScreenshotTest, TheCacheIsKeyedByPath) {
  const auto path = png_file("selection-1.png", make_png(20, 20, testing::gradient));
  auto first = prepare_capture_image(*state, path);
  ASSERT_TRUE(first);
  // The file changes on disk: the cached URL still answers for its path.
  write_file(path, make_png(30, 30, testing::noise));
  // The path has an extra "." component, so this hit also shows that the lookup uses
  // same_image_path's rules and not plain string equality.
  EXPECT_EQ(prepare_capture_image(*state, path.parent_path() / "." / path.filename()), first);

  // A failure leaves the cache as it was.
  EXPECT_FALSE(prepare_capture_image(*state, file("missing.png")));
  EXPECT_EQ(prepare_capture_image(*state, path), first);

  const auto other = png_file("selection-2.png", make_png(8, 8, testing::gradient));
  auto second = prepare_capture_image(*state, other);
  ASSERT_TRUE(second);
  ASSERT_TRUE(state->prepared_image.lock().value()->has_value());
  EXPECT_EQ(state->prepared_image.lock().value()->value().image_path, other);
  // The cache holds one entry, so preparing the second file pushed out the first. The first path
  // is read again and now yields the 30 × 30 image written above.
  EXPECT_NE(prepare_capture_image(*state, path), first);  // prepared anew from the new content
}

TEST_F(ScreenshotTest, ABrokenCacheLockIsPassedOverButFailsTheStore) {
  const auto path = png_file("a.png", make_png(4, 4, testing::gradient));
  state->prepared_image.break_for_test();
  // Lookup and store use the same lock. A failed lookup counts as a miss and the image is still
  // prepared, but a result that cannot be stored is not returned.
  EXPECT_EQ(prepare_capture_image(*state, path), std::unexpected(client_error("截图暂时不可用。")));
}

}  // namespace
}  // namespace kivo::ai
