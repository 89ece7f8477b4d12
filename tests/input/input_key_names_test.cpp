/*
 * Checks the key lookup functions against fixed expected codes. char_key_code maps a character of
 * typed text to a code and a flag for shift. parse_key_name, modifier_key_code and base_key_code
 * each answer only for names in their own set and return nothing for the rest. Named keys match
 * whatever their case, while base characters are case-sensitive. modifier_codes and
 * utf8_code_points are checked for order, duplicates and invalid input.
 */
#include "input/key_names.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

using Key = std::optional<KeyCode>;
using CharKey = std::optional<std::pair<KeyCode, bool>>;

TEST(InputKeyNames, CharactersOfTypedText) {
  const struct {
    char32_t c;
    CharKey want;
  } cases[] = {
      {U'A', std::pair<KeyCode, bool>{30, true}},   {U'a', std::pair<KeyCode, bool>{30, false}},
      {U'Z', std::pair<KeyCode, bool>{44, true}},   {U'!', std::pair<KeyCode, bool>{2, true}},
      {U'"', std::pair<KeyCode, bool>{40, true}},   {U' ', std::pair<KeyCode, bool>{57, false}},
      {U'\t', std::pair<KeyCode, bool>{15, false}}, {U'\n', std::pair<KeyCode, bool>{28, false}},
      {U'0', std::pair<KeyCode, bool>{11, false}},  {U'9', std::pair<KeyCode, bool>{10, false}},
      {U'`', std::pair<KeyCode, bool>{41, false}},  {U'~', std::pair<KeyCode, bool>{41, true}},
      {U'|', std::pair<KeyCode, bool>{43, true}},   {U'?', std::pair<KeyCode, bool>{53, true}},
      {U'{', std::pair<KeyCode, bool>{26, true}},   {U'_', std::pair<KeyCode, bool>{12, true}},
      {U'\r', std::nullopt},                        {U'\u00e9', std::nullopt},
      {U'\x7f', std::nullopt},                      {U'\U0001F600', std::nullopt},
      {U'\0', std::nullopt},
  };
  // A shifted character shares the code of its unshifted key with the flag set, e.g. A and a both
  // give 30. Characters with no key, such as a carriage return, give nothing.
  for (const auto& c : cases) EXPECT_EQ(char_key_code(c.c), c.want) << "U+" << std::hex << int(c.c);
}

TEST(InputKeyNames, KeyNamesModifiersAndBaseCharacters) {
  const struct {
    const char* name;
    Key key;       // parse_key_name
    Key modifier;  // modifier_key_code
    Key base;      // base_key_code
  } cases[] = {
      {"Enter", 28, {}, {}},       {"ENTER", 28, {}, {}},       {"return", 28, {}, {}},
      {"F12", 88, {}, {}},         {"f11", 87, {}, {}},         {"f1", 59, {}, {}},
      {"f10", 68, {}, {}},         {"f13", {}, {}, {}},         {"PrintScreen", 99, {}, {}},
      {"a", 30, {}, 30},           {"A", 30, {}, {}},           {"7", 8, {}, 8},
      {"+", {}, {}, {}},           {"!", {}, {}, {}},           {"", {}, {}, {}},
      {"ctrl", {}, 29, {}},        {"Command", {}, 29, {}},     {"cmd", {}, 29, {}},
      {"WIN", {}, 125, {}},        {"Option", {}, 56, {}},      {"shift", {}, 42, {}},
      {"lshift", {}, {}, {}},      {"altgr", {}, {}, {}},       {"Esc", 1, {}, {}},
      {"delete", 111, {}, {}},     {"pagedown", 109, {}, {}},   {"period", 52, {}, {}},
      {"space", 57, {}, {}},       {" ", 57, {}, 57},           {"ab", {}, {}, {}},
      {"\xc3\xa9", {}, {}, {}},    {"/", 53, {}, 53},           {"`", 41, {}, 41},
  };
  // Each name goes through all three functions, so a name must be absent from the sets it does not
  // belong to: ctrl is a modifier but not a key, and A parses as a key but is not a base
  // character.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_key_name(c.name), c.key) << c.name;
    EXPECT_EQ(modifier_key_code(c.name), c.modifier) << c.name;
    EXPECT_EQ(base_key_code(c.name), c.base) << c.name;
  }
}

TEST(InputKeyNames, ModifierListsKeepOrderAndDuplicatesAndDropUnknown) {
  // Unknown names are skipped without failing the whole list. Aliases give the same code twice, in
  // the order given.
  EXPECT_EQ(modifier_codes({"ctrl", "hyper", "shift"}), (std::vector<KeyCode>{29, 42}));
  EXPECT_EQ(modifier_codes({"ctrl", "cmd"}), (std::vector<KeyCode>{29, 29}));
  EXPECT_EQ(modifier_codes({}), std::vector<KeyCode>{});
}

TEST(InputKeyNames, Utf8CodePoints) {
  EXPECT_EQ(utf8_code_points("Hi!"), (std::vector<char32_t>{U'H', U'i', U'!'}));
  EXPECT_EQ(utf8_code_points("\xc3\xa9\xf0\x9f\x98\x80x"), (std::vector<char32_t>{U'\u00e9', U'\U0001F600', U'x'}));
  // Each invalid byte, and a sequence cut short at the end, becomes one replacement character, and
  // decoding goes on after it.
  EXPECT_EQ(utf8_code_points("\xff" "a\xc3"), (std::vector<char32_t>{U'\uFFFD', U'a', U'\uFFFD'}));
}

}  // namespace
}  // namespace ks
