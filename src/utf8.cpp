#include "utf8.hpp"

#include <utility>

namespace ks {
namespace {

struct Sequence {
  std::size_t length;  // bytes it covers, at least 1
  bool valid;
};

// The sequence that starts at `s[i]`: a well-formed one, or the ill-formed bytes that one
// replacement character stands for.
Sequence sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {1, true};
  // Length and the allowed range of the second byte, which excludes overlong forms,
  // surrogates and code points above U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) len = 2;
  else if (b >= 0xE0 && b <= 0xEF) len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
  else if (b >= 0xF0 && b <= 0xF4) len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
  else return {1, false};
  std::size_t good = 1;
  while (good < len && i + good < s.size()) {
    const unsigned char c = byte(i + good);
    if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) break;
    ++good;
  }
  return {good, good == len};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const Sequence seq = sequence_at(s, i);
  return seq.valid ? seq.length : 0;
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence seq = sequence_at(bytes, i);
    if (!seq.valid) break;
    i += seq.length;
  }
  return i;
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) {
    const Sequence seq = sequence_at(s, i);
    i += seq.valid ? seq.length : 1;
  }
  return i;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.valid) out.append(bytes.substr(i, seq.length));
    else out += "\xEF\xBF\xBD";
    i += seq.length;
  }
  return out;
}

namespace {

// The code point of the well-formed sequence of `len` bytes at `s[i]`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_invisible_format(char32_t c) {
  // Format characters (general category Cf) and the other default-ignorable code points:
  // joiners, direction marks, variation selectors, fillers and tags.
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},
      {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  for (const auto& [lo, hi] : kRanges)
    if (c >= lo && c <= hi) return true;
  return false;
}

bool has_visible_char(std::string_view text) {
  if (!is_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    const char32_t c = decode_at(text, i, len);
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !is_white_space(c) && !is_invisible_format(c)) return true;
    i += len;
  }
  return false;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return std::string(text);  // never more characters than bytes
  if (max_chars == 0) return {};
  std::size_t at = 0, chars = 0, keep = 0;
  while (at < text.size()) {
    if (chars == max_chars - 1) keep = at;
    if (chars == max_chars) break;
    at += sequence_at(text, at).length;
    ++chars;
  }
  if (at >= text.size() && chars <= max_chars) return std::string(text);
  std::string out(text.substr(0, keep));
  out += "\u2026";
  return out;
}

}  // namespace ks
