/*
 * Checks the two pure steps behind a selection without any shell: reading the request from JSON,
 * and mapping page pixels to a rectangle in capture pixels. The reader turns an object or a
 * six-element array into a SelectionRequest or an error text. The mapper scales it by capture size
 * over viewport size, trims it to the capture and refuses what is left if it is too small. The
 * viewport has a check of its own, which has to come before the mapping because the scale divides
 * by it.
 */
#include "shell/selection_mapping.hpp"

#include <gtest/gtest.h>

#include "shell/messages.hpp"
#include "shell/selection_request.hpp"

namespace kivo::shell {
namespace {

using Json = nlohmann::ordered_json;

// Each request lists x, y, width, height and the viewport; each rectangle lists left, top, width
// and height in capture pixels.
TEST(SelectionMapping, FollowsTheTable) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    SelectionRequest request;
    CaptureRect rect;
  };
  // In the first row the scale is 1920 / 1280 = 1.5: 10.3 gives 15.45 and floors to 15, 20.6 gives
  // 30.9 and floors to 30, 100.2 gives 150.3 and rounds to 150, 50.5 gives 75.75 and rounds to 76.
  // In the third row the left edge is 1200 * 1.5 = 1800, so of the 750 pixels asked for just 1920
  // - 1800 = 120 remain. For the drag from the left, -50 + 150 = 100 is the kept right edge.
  const Case cases[] = {
      {"scale 1.5 floors edges and rounds extents",
       1920,
       1080,
       {10.3, 20.6, 100.2, 50.5, 1280, 720},
       {15, 30, 150, 76}},
      {"halves away from zero",
       2880,
       1800,
       {100.25, 50.75, 300.5, 200.25, 1440, 900},
       {200, 101, 601, 401}},
      {"width limited to the room on the right",
       1920,
       1080,
       {1200, 0, 500, 100, 1280, 720},
       {1800, 0, 120, 150}},
      {"height limited to the room below",
       1920,
       1080,
       {0, 700, 100, 100, 1280, 720},
       {0, 1050, 150, 30}},
      {"a 2.6 page-pixel width at 1.5 is accepted",
       1920,
       1080,
       {0, 0, 2.6, 10, 1280, 720},
       {0, 0, 4, 15}},
      // A drag that begins off the page loses the part outside it: the cut-out
      // still ends where the user let go. Clamping the start to the page edge
      // without shortening the extent would push the far edge past the drawn
      // one and crop more than the user selected.
      {"a drag from left of the page keeps its right edge",
       1920,
       1080,
       {-50, 0, 150, 100, 1920, 1080},
       {0, 0, 100, 100}},
      {"a drag from above the page keeps its bottom edge",
       1920,
       1080,
       {10, -20.5, 100, 120.5, 1920, 1080},
       {10, 0, 100, 100}},
      {"the whole page", 1920, 1080, {0, 0, 1280, 720, 1280, 720}, {0, 0, 1920, 1080}},
      {"past the page on both sides",
       1920,
       1080,
       {-10, -10, 5000, 5000, 1920, 1080},
       {0, 0, 1920, 1080}},
  };
  for (const Case& c : cases) {
    auto rect = map_selection(c.w, c.h, c.request);
    // A refused mapping has no rectangle to compare, so the assertion ends the test before the
    // dereference.
    ASSERT_TRUE(rect) << c.name << ": " << rect.error();
    EXPECT_EQ(*rect, c.rect) << c.name;
  }
}

// The size limits apply to the rectangle after scaling and trimming, not to what the page sent.
// The limit on the whole capture is separate and does not depend on the selection.
TEST(SelectionMapping, RefusesTooSmallAndOversizedCaptures) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    SelectionRequest request;
    std::string_view text;
  };
  // 2.3 * 1.5 = 3.45 rounds to 3, while 2.6 in the table above gives 3.9 and rounds to 4, so 4 is
  // the smallest accepted extent. A drag from -200 with width 150 ends at -50 and has no part on
  // the page. A top edge at 1079 of 1080 leaves a single row.
  const Case cases[] = {
      {"2.3 page pixels at 1.5 give 3", 1920, 1080, {0, 0, 2.3, 10, 1280, 720}, kSelectionTooSmall},
      {"left edge at the right edge",
       1920,
       1080,
       {1280, 0, 100, 100, 1280, 720},
       kSelectionTooSmall},
      {"left edge past the right edge",
       1920,
       1080,
       {5000, 0, 100, 100, 1280, 720},
       kSelectionTooSmall},
      {"negative width", 1920, 1080, {10, 10, -100, 100, 1920, 1080}, kSelectionTooSmall},
      {"negative height", 1920, 1080, {10, 10, 100, -100, 1920, 1080}, kSelectionTooSmall},
      {"a drag that ends left of the page",
       1920,
       1080,
       {-200, 0, 150, 100, 1920, 1080},
       kSelectionTooSmall},
      {"too low", 1920, 1080, {0, 1079, 100, 100, 1920, 1080}, kSelectionTooSmall},
      {"2^30 pixels", 32768, 32768, {0, 0, 100, 100, 32768, 32768}, kCapturePixelSizeInvalid},
  };
  for (const Case& c : cases) {
    auto rect = map_selection(c.w, c.h, c.request);
    ASSERT_FALSE(rect) << c.name;
    EXPECT_EQ(rect.error(), c.text) << c.name;
  }
  // Just below the limit passes the size check.
  EXPECT_TRUE(map_selection(32768, 32767, {0, 0, 100, 100, 32768, 32767}));
}

// One zero and one negative value, on different axes, show that width and height are each checked
// and that zero is not accepted either.
TEST(SelectionMapping, ViewportMustBePositive) {
  EXPECT_TRUE(viewport_is_valid({0, 0, 1, 1, 1280, 720}));
  EXPECT_FALSE(viewport_is_valid({0, 0, 1, 1, 0, 720}));
  EXPECT_FALSE(viewport_is_valid({0, 0, 1, 1, 1280, -1}));
}

TEST(SelectionRequestReader, ReadsTheObjectAndTheArrayForm) {
  // The object is read by key, so the unknown "extra" is skipped; whole numbers are accepted where
  // the record holds doubles.
  const Json object = {{"x", 10},
                       {"y", 20.5},
                       {"width", 100},
                       {"height", 50},
                       {"viewportWidth", 1280},
                       {"viewportHeight", 720},
                       {"extra", "ignored"}};
  auto from_object = read_selection_request(object);
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->y, 20.5);
  EXPECT_EQ(from_object->viewport_height, 720);

  // An array has no keys, so its order must match x, y, width, height, viewport width, viewport
  // height. Comparing with the object's result would reveal two swapped positions, since the six
  // values differ from each other.
  auto from_array = read_selection_request(Json::parse("[10, 20.5, 100, 50, 1280, 720]"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->x, from_object->x);
  EXPECT_EQ(from_array->y, from_object->y);
  EXPECT_EQ(from_array->width, from_object->width);
  EXPECT_EQ(from_array->height, from_object->height);
  EXPECT_EQ(from_array->viewport_width, from_object->viewport_width);
  EXPECT_EQ(from_array->viewport_height, from_object->viewport_height);
}

TEST(SelectionRequestReader, NamesWhatIsWrong) {
  struct Case {
    const char* json;
    std::string error;
  };
  // Missing fields are reported in the record's order, not in the order of the input: {"height":4}
  // lacks five of them and names `x`. A string such as "1" is not converted to a number. Arrays
  // that are too short and too long have different texts, because extra elements, unlike extra
  // keys, are refused.
  const Case cases[] = {
      {R"({"x":1,"y":2,"width":3,"height":4,"viewportWidth":5})", "missing field `viewportHeight`"},
      {R"({"height":4})", "missing field `x`"},
      {R"({"x":1,"y":null,"width":3,"height":4,"viewportWidth":5,"viewportHeight":6})",
       "invalid type: null, expected f64"},
      {R"({"x":"1","y":2,"width":3,"height":4,"viewportWidth":5,"viewportHeight":6})",
       "invalid type: string \"1\", expected f64"},
      {"[1,2,3,4,5]", "invalid length 5, expected struct SelectionRequest with 6 elements"},
      {"[1,2,3,4,5,6,7]", "invalid length 7, expected fewer elements in array"},
      {"[1,2,3,true,5,6]", "invalid type: boolean `true`, expected f64"},
      {"42", "invalid type: number, expected struct SelectionRequest"},
      {"null", "invalid type: null, expected struct SelectionRequest"},
  };
  for (const Case& c : cases) {
    auto read = read_selection_request(Json::parse(c.json));
    ASSERT_FALSE(read) << c.json;
    // The texts are compared in full because they are passed on to the page as part of the
    // command's rejection.
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace kivo::shell
