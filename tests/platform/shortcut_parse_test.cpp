/*
 * Feeds shortcut texts to parse_shortcut and checks the parts or the error that come back. One
 * table holds texts that must parse, with the expected modifier flags and key; the other holds
 * texts that must be refused. Both loops name the current text through SCOPED_TRACE, so a failing
 * row can be told from its neighbours.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/shortcut.hpp"

namespace kivo::platform {
namespace {

TEST(ParseShortcut, AcceptsModifiersInAnyCaseAndNormalisesTheKey) {
  struct Case {
    std::string text;
    bool ctrl, shift, alt, super;
    std::string key;
  };
  const Case cases[] = {
      {"Ctrl+Shift+1", true, true, false, false, "1"},
      {"ctrl+shift+1", true, true, false, false, "1"},
      {"CONTROL+a", true, false, false, false, "A"},
      {"Alt+F5", false, false, true, false, "F5"},
      {"Option+f12", false, false, true, false, "F12"},
      {"Super+Meta+z", false, false, false, true, "Z"},
      {"Cmd+F24", false, false, false, true, "F24"},
      {"Command+Shift+F1", false, true, false, true, "F1"},
      {"Q", false, false, false, false, "Q"},
      {"F", false, false, false, false, "F"},
      {"Shift+Ctrl+Alt+Super+9", true, true, true, true, "9"},
  };
  // "Super+Meta+z" names one flag twice and still parses, while "F" alone is the letter, not an
  // incomplete function key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->ctrl, c.ctrl);
    EXPECT_EQ(parsed->shift, c.shift);
    EXPECT_EQ(parsed->alt, c.alt);
    EXPECT_EQ(parsed->super, c.super);
    EXPECT_EQ(parsed->key, c.key);
    // The key is normalised, "f12" to "F12", but text keeps the spelling given.
    EXPECT_EQ(parsed->text, c.text);
  }
}

TEST(ParseShortcut, RefusesMalformedTextsWithAnError) {
  const std::string cases[] = {
      "",            // nothing at all
      "Ctrl+",       // trailing separator
      "+1",          // leading separator
      "Ctrl++1",     // empty part
      "Ctrl+Shift",  // modifiers only
      "Ctrl+1+2",    // key not last
      "1+Ctrl",      // key before a modifier
      "Ctrl+F0",     // no such function key
      "Ctrl+F25",
      "Ctrl+F100",
      "Ctrl+Space",  // named keys are not part of the set
      "Ctrl+Shift+!",
      "Hyper+1",
      "Ctrl + 1",  // spaces are not trimmed
      "Ctrl+\xC3\xA9",
  };
  // F0 and F25 sit just outside the accepted F1 to F24.
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_shortcut(text);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().empty());
  }
}

}  // namespace
}  // namespace kivo::platform
