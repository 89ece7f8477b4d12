/*
 * Maps text to key codes for typing and combos. A table built at compile time gives each unshifted
 * printable ASCII character its key. A second list reaches shifted symbols through their base
 * character, and two name tables cover named keys and modifiers. Names are matched after ASCII
 * lower-casing, by exact equality in a linear search. The file also decodes UTF-8 into code
 * points, replacing malformed sequences.
 */
#include "input/key_names.hpp"

#include <array>

namespace ks {
namespace {

// Unshifted keys of the printable characters from space (32) to 'z' (122); 0 = no key.
constexpr std::array<KeyCode, 91> make_base_table() {
  // The index is the character minus 32, so the 91 entries run from space (index 0) to 'z' (index
  // 90). Entries left 0 mean no key, which includes every upper-case letter; char_key_code reaches
  // those through lower case.
  std::array<KeyCode, 91> t{};
  auto set = [&](char c, KeyCode code) { t[static_cast<unsigned char>(c) - 32] = code; };
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  const KeyCode letter_codes[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                  49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  for (int i = 0; i < 26; ++i) set(letters[i], letter_codes[i]);
  // Digits '1' to '9' get codes 2 to 10 in one run, and '0' is set separately as 11.
  for (int d = 1; d <= 9; ++d) set(static_cast<char>('0' + d), static_cast<KeyCode>(1 + d));
  set('0', 11);
  set(' ', 57);
  set('-', 12);
  set('=', 13);
  set('[', 26);
  set(']', 27);
  set(';', 39);
  set('\'', 40);
  set('`', 41);
  set('\\', 43);
  set(',', 51);
  set('.', 52);
  set('/', 53);
  return t;
}
constexpr auto kBase = make_base_table();

struct Named {
  std::string_view name;
  KeyCode code;
};

// Characters typed with Shift on the key of their base character.
constexpr std::pair<char, char> kShifted[] = {
    {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'}, {'&', '7'},
    {'*', '8'}, {'(', '9'}, {')', '0'}, {'_', '-'}, {'+', '='}, {'{', '['}, {'}', ']'},
    {':', ';'}, {'"', '\''}, {'~', '`'}, {'|', '\\'}, {'<', ','}, {'>', '.'}, {'?', '/'},
};

constexpr Named kKeys[] = {
    {"esc", 1},        {"escape", 1},      {"minus", 12},      {"equal", 13},        {"backspace", 14},
    {"tab", 15},       {"leftbracket", 26}, {"rightbracket", 27}, {"enter", 28},     {"return", 28},
    {"semicolon", 39}, {"quote", 40},      {"apostrophe", 40}, {"grave", 41},        {"backslash", 43},
    {"comma", 51},     {"dot", 52},        {"period", 52},     {"slash", 53},        {"space", 57},
    {"f1", 59},        {"f2", 60},         {"f3", 61},         {"f4", 62},           {"f5", 63},
    {"f6", 64},        {"f7", 65},         {"f8", 66},         {"f9", 67},           {"f10", 68},
    {"f11", 87},       {"f12", 88},        {"prtsc", 99},      {"sysrq", 99},        {"printscreen", 99},
    {"home", 102},     {"up", 103},        {"pageup", 104},    {"left", 105},        {"right", 106},
    {"end", 107},      {"down", 108},      {"pagedown", 109},  {"insert", 110},      {"delete", 111},
};

constexpr Named kModifiers[] = {
    {"shift", 42}, {"alt", 56},     {"option", 56}, {"super", 125},   {"meta", 125},
    {"win", 125},  {"ctrl", 29},    {"control", 29}, {"cmd", 29},     {"command", 29},
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Callers lower-case the name first, so the tables hold only lower-case names. The first exact
// match wins.
template <std::size_t N>
std::optional<KeyCode> find(const Named (&table)[N], std::string_view name) {
  for (const auto& n : table) {
    if (n.name == name) return n.code;
  }
  return std::nullopt;
}

std::optional<KeyCode> base_of(char32_t c) {
  // Returns nothing for controls below space, for anything past 'z' (including every non-ASCII
  // code point), and for characters without an unshifted key, such as upper-case letters or '!'.
  if (c < 32 || c > 122 || kBase[c - 32] == 0) return std::nullopt;
  return kBase[c - 32];
}

}  // namespace

std::vector<char32_t> utf8_code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4. Any
    // other lead byte, such as a stray continuation byte, gives 0 and is invalid.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The payload bits of the lead byte start the code point. For length 0 the mask does not
    // matter, since ok is already false.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      ok = (cont & 0xC0) == 0x80;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // A bad or truncated sequence yields one U+FFFD and advances a single byte, so decoding
    // resumes at the next byte. For example, the bytes C3 41 give U+FFFD then 'A'.
    out.push_back(ok ? cp : U'\uFFFD');
    i += ok ? len : 1;
  }
  return out;
}

std::optional<KeyCode> base_key_code(std::string_view text) {
  // Only a single byte qualifies, so "a" maps but "ab" or a multibyte character does not.
  if (text.size() != 1) return std::nullopt;
  return base_of(static_cast<unsigned char>(text[0]));
}

std::optional<std::pair<KeyCode, bool>> char_key_code(char32_t c) {
  bool shift = false;
  // Upper-case letters share the lower-case key with Shift, so 'Q' gives the code of 'q' and true.
  if (c >= U'A' && c <= U'Z') {
    c = c - U'A' + U'a';
    shift = true;
  }
  if (auto code = base_of(c)) return std::pair{*code, shift};
  // Tab and newline lie outside the printable table and get their own codes.
  if (c == U'\t') return std::pair{KeyCode{15}, false};
  if (c == U'\n') return std::pair{KeyCode{28}, false};
  for (auto [shifted, base] : kShifted) {
    // Every base character in kShifted has a table entry, so this lookup always yields a value.
    // For example, '?' becomes the code of '/' with Shift.
    if (c == static_cast<char32_t>(shifted)) return std::pair{*base_of(static_cast<char32_t>(base)), true};
  }
  return std::nullopt;
}

std::optional<KeyCode> parse_key_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  // Named keys are tried first, then a single character such as "a" or "/". Lower-casing comes
  // first, so "Enter" resolves like "enter" and "Q" like "q".
  if (auto code = find(kKeys, lower)) return code;
  return base_key_code(lower);
}

std::optional<KeyCode> modifier_key_code(std::string_view name) { return find(kModifiers, ascii_lower(name)); }

std::vector<KeyCode> modifier_codes(const std::vector<std::string>& names) {
  std::vector<KeyCode> out;
  for (const auto& n : names) {
    // Unknown modifier names are dropped silently, so the result can be shorter than the input;
    // {"ctrl", "hyper"} gives one code.
    if (auto code = modifier_key_code(n)) out.push_back(*code);
  }
  return out;
}

}  // namespace ks
