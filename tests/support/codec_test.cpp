/*
 * Checks the UUID maker by the shape and distinctness of its output, and the Base64 pair by known
 * vectors, one large round trip and a list of malformed texts. Encoder and decoder are tested both
 * against expected text and against each other, so a mistake they share would still show in the
 * vectors.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "support/base64.hpp"
#include "support/uuid.hpp"

namespace kivo::support {
namespace {

TEST(UuidTest, MakesDistinctLowerCaseVersion4Uuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA=="},  // the two non-alphanumeric letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, LargeInputsJoinWithoutSeams) {
  // Larger than the slices the encoder and decoder work in.
  std::string bytes;
  // 131 is odd, so the pattern runs through 256 different byte values before it repeats. The final
  // size, 7340033, leaves remainder 2 when divided by 3, so the end of the text needs one padding
  // sign.
  for (std::size_t i = 0; bytes.size() < 7 * 1024 * 1024 + 1; ++i) {
    bytes += static_cast<char>((i * 131) & 0xFF);
  }
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64_decode(text).value(), bytes);
}

TEST(Base64Test, RefusesTextThatIsNotPaddedStandardBase64) {
  // Covers missing padding, whitespace, misplaced padding, two joined texts, and the URL
  // alphabet's minus and underscore.
  for (const char* text :
       {"Zg", "Zg=", "Zm9v\n", "Zm 9", "Z===", "Zg==Zg==", "Zm9-", "Zm9_", "=Zm9", "Zm9v!A=="}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kivo::support
