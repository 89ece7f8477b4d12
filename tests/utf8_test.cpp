#include "utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ks {
namespace {

// A name needs a character that shows: spaces, controls and format characters do not count.
TEST(VisibleChar, SpacesControlsAndFormatCharactersDoNotCount) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"\u00a0\u3000\u2028\u2029\u205f", false},  // Unicode white space
      {"\u200b", false},                            // zero width space
      {"\u200b\u200c\u200d\u2060\ufeff", false},   // joiners, word joiner, byte order mark
      {"\u200e\u202e\u2066", false},                // direction marks and overrides
      {"\u00ad\u034f\ufe0f", false},                // soft hyphen, grapheme joiner, variation selector
      {"\u3164\u115f\u2800", false},                // fillers and the blank Braille pattern
      {"\xf3\xa0\x80\x81\xf3\xa0\x81\xa1", false},  // tag characters
      {"\x7f\xc2\x85\xc2\x9f", false},              // C0 and C1 controls
      {"\u200bA", true},
      {" x ", true},
      {"\u00e9", true},
      {"\u2603", true},
      {"\xf0\x9f\x98\x80", true},  // an emoji
      {"\u0301", true},          // a combining mark shows on its own
      {"a\xff", false},           // ill-formed
  };
  for (const auto& [text, visible] : cases) EXPECT_EQ(has_visible_char(text), visible) << text;
}

TEST(CutText, KeepsShortTextAndCutsLongTextToItsLengthWithAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string e = "\u00e9";  // two bytes, one character
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abc\u2026"},
      {e + e + e + e, 4, e + e + e + e},  // eight bytes, four characters: kept
      {e + e + e + e + e, 4, e + e + e + "\u2026"},
      {"ab\xff\xff" "cd", 4, "ab\xff\u2026"},  // an ill-formed byte counts as one character
      {"abc", 0, ""},
      {std::string(100000, 'x'), 128, std::string(127, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, c.max), c.expected) << c.text.substr(0, 20) << " " << c.max;
}

}  // namespace
}  // namespace ks
