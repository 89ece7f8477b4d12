/*
 * Escapes text for two places on the pairing page: HTML content and the inside of a quoted
 * JavaScript string. Both functions copy the input byte by byte and replace only the characters
 * they list.
 */
#include "pairing_page/escape.hpp"

#include <fmt/format.h>

namespace ks::pairing_page {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so the bytes of UTF-8 sequences compare as 0x80 and above instead of as negative
    // values.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA8") {  // U+2028 ends a line in older scripts
      out += "\\u2028";
      // Skips the two continuation bytes that the escape has already replaced.
      i += 2;
    } else if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ks::pairing_page
