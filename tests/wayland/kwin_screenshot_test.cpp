#include "platform/wayland/kwin_screenshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::platform::wayland {
namespace {

// KWin's results as the reply carries them; a field named with a null
// value is left out.
GVariant* results(const char* type, std::vector<std::pair<const char*, std::uint32_t>> fields) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (type) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string(type));
  for (const auto& [key, value] : fields) {
    g_variant_builder_add(&b, "{sv}", key, g_variant_new_uint32(value));
  }
  g_variant_builder_add(&b, "{sv}", "scale", g_variant_new_double(2.0));
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

Result<KWinImage> parse(GVariant* v) {
  auto got = kwin_image_of_results(v);
  g_variant_unref(v);
  return got;
}

TEST(KWinImageOfResults, ReadsTheRawImagesShape) {
  auto got = parse(results("raw", {{"width", 3}, {"height", 2}, {"stride", 16}, {"format", 6}}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (KWinImage{3, 2, 16, kQImageArgb32Premultiplied}));
}

TEST(KWinImageOfResults, RefusesWhatItCannotRead) {
  struct Case {
    GVariant* results;
    std::string error;
  };
  const Case cases[] = {
      {results("png", {{"width", 3}, {"height", 2}, {"stride", 12}, {"format", 6}}),
       "KWin's screenshot reply has image type png"},
      {results(nullptr, {{"width", 3}, {"height", 2}, {"stride", 12}, {"format", 6}}),
       "KWin's screenshot reply names no image type"},
      {results("raw", {{"width", 3}, {"height", 2}, {"format", 6}}),
       "KWin's screenshot reply has no stride"},
      {results("raw", {{"width", 3}, {"height", 2}, {"stride", 12}, {"format", 24}}),
       "KWin's screenshot has image format 24"},
      {results("raw", {{"width", 4}, {"height", 2}, {"stride", 12}, {"format", 4}}),
       "KWin's screenshot reply has an unusable shape: 4 x 2, rows 12 bytes apart"},
      {results("raw", {{"width", 0}, {"height", 2}, {"stride", 12}, {"format", 4}}),
       "KWin's screenshot reply has an unusable shape: 0 x 2, rows 12 bytes apart"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.results);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // A field of another type than KWin's is not taken for it.
  GVariant* typed = g_variant_ref_sink(g_variant_new_parsed(
      "{'type': <'raw'>, 'width': <int32 3>, 'height': <uint32 2>, 'stride': <uint32 12>, "
      "'format': <uint32 4>}"));
  EXPECT_EQ(parse(typed).error(), "KWin's screenshot reply has no width");
}

TEST(PictureOfKWinImage, ReadsEachFormatsChannelOrderPastTheRowPadding) {
  // Two rows of two pixels, four bytes of padding after each row; pixel
  // (x, y) stores the channels 10x+y+1, 20+..., 40+..., alpha 7 in the
  // format's own byte order.
  struct Case {
    std::uint32_t format;
    bool words;  // 0xAARRGGBB words, little-endian: B, G, R, A
  };
  for (const auto& c : {Case{kQImageRgb32, true}, Case{kQImageArgb32, true},
                        Case{kQImageArgb32Premultiplied, true}, Case{kQImageRgbx8888, false},
                        Case{kQImageRgba8888, false}, Case{kQImageRgba8888Premultiplied, false}}) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> want;
    for (std::uint8_t y = 0; y < 2; ++y) {
      for (std::uint8_t x = 0; x < 2; ++x) {
        const std::uint8_t r = 10 * x + y + 1, g = 20 + r, b = 40 + r;
        if (c.words) {
          bytes.insert(bytes.end(), {b, g, r, 7});
        } else {
          bytes.insert(bytes.end(), {r, g, b, 7});
        }
        want.insert(want.end(), {r, g, b, 255});
      }
      bytes.insert(bytes.end(), {0xee, 0xee, 0xee, 0xee});
    }
    bytes.resize(bytes.size() - 4);  // the last row's padding need not come
    auto got = picture_of_kwin_image({2, 2, 12, c.format}, bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 2u);
    EXPECT_EQ(got->height, 2u);
    EXPECT_EQ(got->pixels, want) << "format " << c.format;
  }
}

TEST(PictureOfKWinImage, RefusesBytesThatDoNotHoldTheImage) {
  const std::vector<std::uint8_t> bytes(12 + 7, 0);
  EXPECT_EQ(picture_of_kwin_image({2, 2, 12, kQImageRgb32}, bytes).error(),
            "KWin's screenshot is 19 bytes, too few for 2 x 2 pixels 12 bytes apart");
}

}  // namespace
}  // namespace kivo::platform::wayland
