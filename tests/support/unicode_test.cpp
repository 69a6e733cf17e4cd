#include "support/unicode.hpp"

#include <gtest/gtest.h>

namespace kivo::support {
namespace {

TEST(UnicodeTest, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n a b \n", "a b"},
      {"\xE3\x80\x80id\xE3\x80\x80", "id"},  // U+3000 ideographic space
      {"\xC2\x85id\x0B", "id"},              // U+0085 next line, U+000B line tabulation
      {"\xC2\xA0\xE2\x80\xA8id\x0C", "id"},  // U+00A0, U+2028, form feed
      {"\x1Cid\x1F", "\x1Cid\x1F"},          // the information separators are no White_Space
      {"\xE2\x80\x8Bid", "\xE2\x80\x8Bid"},  // U+200B zero width space is no White_Space
      {"\xEF\xBB\xBFid", "\xEF\xBB\xBFid"},  // nor is U+FEFF
      {" \xFF id \xFF ", "\xFF id \xFF"},    // invalid bytes stay and stop trimming
      {"\xE4\xB8\xAD \xE6\x96\x87", "\xE4\xB8\xAD \xE6\x96\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'a'));
}

TEST(UnicodeTest, CountsScalarValues) {
  struct Case {
    std::string in;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xE4\xB8\xAD\xE6\x96\x87", 2},  // two CJK characters, six bytes
      {"\xF0\x9F\x98\x80", 1},          // U+1F600, four bytes
      {"e\xCC\x81", 2},                 // e + combining acute: two scalar values
      {"a\xFF"
       "b",
       3},              // an invalid byte counts as one replacement
      {"\xE4\xB8", 1},  // a truncated sequence is one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(count_scalar_values(c.in), c.count) << c.in;
}

TEST(UnicodeTest, LowerCasesWithFullDefaultMappings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Knowledge BASE", "knowledge base"},
      {"\xC4\xB0", "i\xCC\x87"},  // İ → i + combining dot above
      {"I", "i"},                 // root locale: no Turkish dotless i
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ → σας (final sigma)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ → ß
      {"\xE4\xB8\xAD\xE6\x96\x87 ABC", "\xE4\xB8\xAD\xE6\x96\x87 abc"},
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kivo::support
