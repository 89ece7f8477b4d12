#include "quote.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace ks {
namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte comes back as itself
// with length 1 and is escaped like an unprintable character.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  valid = len > 0 && i + len <= s.size();
  for (std::size_t k = 1; valid && k < len; ++k) valid = (b(i + k) & 0xC0) == 0x80;
  if (!valid) {
    ++i;
    return c;
  }
  char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  // Overlong forms, surrogates and values beyond Unicode are not text.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    valid = false;
    ++i;
    return c;
  }
  i += len;
  return cp;
}

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  // Invisible characters that would hide or reorder what follows, and the line separators.
  return !is_invisible_format(cp) && cp != 0x2028 && cp != 0x2029;
}

}  // namespace

std::string_view quoted_part(std::string_view text, bool& cut) {
  const std::string_view part = text.substr(0, utf8_prefix_bytes(text, kQuotedChars));
  cut = part.size() < text.size();
  return part;
}

std::string quote_text(std::string_view whole) {
  bool cut = false;
  const std::string_view text = quoted_part(whole, cut);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    bool valid = true;
    char32_t cp = next_code_point(text, i, valid);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (valid && printable(cp)) {
      out.append(text.substr(start, i - start));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }
  if (cut) out += "…";
  out += '"';
  return out;
}

}  // namespace ks
