#include <gtest/gtest.h>

#include "config/text_util.hpp"

namespace kivo::config {
namespace {

TEST(PercentDecoding, StrictRefusesMalformedEscapes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%2Fhome%2fu", "/home/u"},
      {"a%20b", "a b"},
      {"%E6%88%AA", "\xE6\x88\xAA"},
      {"%00", std::string(1, '\0')},
      {"+", "+"},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"ok%2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_strict(c.text), c.decoded) << c.text;
}

TEST(PercentDecoding, LenientKeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode_lenient("a%2Db"), "a-b");
  EXPECT_EQ(percent_decode_lenient("100%"), "100%");
  EXPECT_EQ(percent_decode_lenient("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode_lenient("%4"), "%4");
}

TEST(Utf8Lossy, ReplacesEachMaximalBadSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"\xE6\x88\xAA\xE5\x9B\xBE", "\xE6\x88\xAA\xE5\x9B\xBE"},
      {"\xF0\x9F\x8D\x83", "\xF0\x9F\x8D\x83"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE6\x88", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE6\x88"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

TEST(Messages, FillReplacesHolesInOrder) {
  EXPECT_EQ(fill_message("a {} b {}", "1", "2"), "a 1 b 2");
  EXPECT_EQ(fill_message("no holes", "x"), "no holes");
  EXPECT_EQ(fill_message("{}{}", "x"), "x{}");
  EXPECT_EQ(fill_message("{}", "{}"), "{}");
}

TEST(QueryAndFragment, AreDropped) {
  EXPECT_EQ(strip_query_and_fragment("/a?b#c"), "/a");
  EXPECT_EQ(strip_query_and_fragment("/a#c?d"), "/a");
  EXPECT_EQ(strip_query_and_fragment("/a"), "/a");
}

}  // namespace
}  // namespace kivo::config
