#include "platform/wayland/screencopy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kivo::platform::wayland {
namespace {

// A picture of distinct pixels: red and green say where a pixel is.
RgbaImage picture(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(10 + x), static_cast<std::uint8_t>(100 + y),
                           static_cast<std::uint8_t>(x * 16 + y), 255});
    }
  }
  return image;
}

const std::uint8_t* at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
}

// A quarter turn counter-clockwise, and a flip about the vertical axis: what
// the output's transforms are made of.
RgbaImage turned(const RgbaImage& in) {
  RgbaImage out{in.height, in.width, {}};
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t* p = at(in, in.width - 1 - y, x);
      out.pixels.insert(out.pixels.end(), p, p + 4);
    }
  }
  return out;
}
RgbaImage flipped(const RgbaImage& in) {
  RgbaImage out{in.width, in.height, {}};
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t* p = at(in, in.width - 1 - x, y);
      out.pixels.insert(out.pixels.end(), p, p + 4);
    }
  }
  return out;
}

// The buffer a compositor fills for an output showing `shown` under
// `transform`: little-endian XRGB (bytes B, G, R, X), rows `stride` apart,
// upside down when y-inverted.
std::vector<std::uint8_t> buffer_of(const RgbaImage& shown, std::uint32_t transform,
                                    std::uint32_t stride_pad, bool y_invert, std::uint32_t* width,
                                    std::uint32_t* height) {
  RgbaImage drawn = (transform & 4) ? flipped(shown) : shown;
  for (std::uint32_t turn = 0; turn < (transform & 3); ++turn) drawn = turned(drawn);
  *width = drawn.width;
  *height = drawn.height;
  const std::uint32_t stride = drawn.width * 4 + stride_pad;
  std::vector<std::uint8_t> bytes(std::size_t{stride} * drawn.height, 0x5a);
  for (std::uint32_t y = 0; y < drawn.height; ++y) {
    const std::uint32_t row = y_invert ? drawn.height - 1 - y : y;
    for (std::uint32_t x = 0; x < drawn.width; ++x) {
      const std::uint8_t* p = at(drawn, x, y);
      std::uint8_t* d = bytes.data() + std::size_t{row} * stride + x * 4;
      d[0] = p[2];
      d[1] = p[1];
      d[2] = p[0];
      d[3] = 0;  // X: not the picture's alpha
    }
  }
  return bytes;
}

TEST(PictureOfFrame, EveryTransformAndInversionGivesThePictureShown) {
  const RgbaImage shown = picture(5, 3);
  for (std::uint32_t transform = 0; transform < 8; ++transform) {
    for (bool y_invert : {false, true}) {
      std::uint32_t width = 0, height = 0;
      const auto bytes = buffer_of(shown, transform, 8, y_invert, &width, &height);
      const auto got = picture_of_frame(
          {kShmXrgb8888, width, height, width * 4 + 8, y_invert, transform, bytes});
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->width, shown.width) << "transform " << transform;
      EXPECT_EQ(got->height, shown.height) << "transform " << transform;
      EXPECT_EQ(got->pixels, shown.pixels) << "transform " << transform << " y-invert " << y_invert;
    }
  }
}

TEST(PictureOfFrame, ReadsEachFormatsChannelOrderWithOpaqueAlpha) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4};
  struct Case {
    std::uint32_t format;
    std::vector<std::uint8_t> rgba;
  };
  for (const Case& c : {Case{kShmXrgb8888, {3, 2, 1, 255}}, Case{kShmArgb8888, {3, 2, 1, 255}},
                        Case{kShmXbgr8888, {1, 2, 3, 255}}, Case{kShmAbgr8888, {1, 2, 3, 255}}}) {
    const auto got = picture_of_frame({c.format, 1, 1, 4, false, 0, bytes});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->pixels, c.rgba) << c.format;
  }
}

TEST(PictureOfFrame, RefusesWhatItCannotRead) {
  const std::vector<std::uint8_t> bytes(2 * 8 + 4 * 2, 0);
  const ScreencopyFrame good{kShmXrgb8888, 2, 2, 8, false, 0, bytes};
  ASSERT_TRUE(picture_of_frame(good));
  ScreencopyFrame ten_bit = good;
  ten_bit.format = 0x30335258;  // 'XR30'
  ScreencopyFrame bad_transform = good;
  bad_transform.transform = 8;
  ScreencopyFrame narrow_stride = good;
  narrow_stride.stride = 4;
  ScreencopyFrame short_bytes = good;
  short_bytes.bytes = std::span(bytes).first(8 + 7);
  ScreencopyFrame empty = good;
  empty.height = 0;
  for (const auto& frame : {ten_bit, bad_transform, narrow_stride, short_bytes, empty}) {
    EXPECT_FALSE(picture_of_frame(frame));
  }
  EXPECT_EQ(picture_of_frame(ten_bit).error(), "the output's frame has pixel format 0x30335258");
}

}  // namespace
}  // namespace kivo::platform::wayland
