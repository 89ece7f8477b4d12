/*
 * Maps XDG_CURRENT_DESKTOP to a short family name. It lowercases the value and searches each
 * colon-separated entry for a known mark, first entry first. detect_desktop rejects a value that
 * is not valid UTF-8 before any matching.
 */
#include "linux/desktop.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace ks {
namespace {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned cp;
    if (b < 0x80) { ++i; continue; }
    // 0xC0 and 0xC1 are refused as lead bytes because they could only start overlong two-byte
    // forms. 0xF5 and above are refused because they would pass U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong three- and four-byte forms and surrogates are caught only after the value is
    // assembled: E0 80 80 assembles to 0, which is below 0x800.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string desktop_family(std::string_view current_desktop) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMarks{{
      {"gnome", "gnome"},
      {"unity", "gnome"},
      {"kde", "kde"},
      {"plasma", "kde"},
      {"xfce", "xfce"},
      {"cinnamon", "cinnamon"},
      {"mate", "mate"},
  }};
  std::string lower(current_desktop);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = lower;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    for (const auto& [mark, family] : kMarks) {
      // Matching is by substring, so "ubuntu:GNOME" becomes "ubuntu:gnome", whose second part
      // contains "gnome". Within one part the table order decides.
      if (part.find(mark) != std::string_view::npos) return std::string(family);
    }
    // No part held a mark, so the result is the empty string.
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

std::string detect_desktop() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  if (value == nullptr || !valid_utf8(value)) return {};
  return desktop_family(value);
}

}  // namespace ks
