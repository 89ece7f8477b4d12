#include "utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ks {
namespace {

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
