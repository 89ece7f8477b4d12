/*
 * Encodes bytes as padded standard base64 and decodes it back, through a 256-entry table built at
 * compile time that gives each byte its six-bit value, a skip mark (blanks and "="), or a bad
 * mark.
 */
#include "protocol/base64.hpp"

#include <array>

namespace ks {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr signed char kSkip = -2;
constexpr signed char kBad = -1;

constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[c] = kSkip;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The last one or two bytes are padded with zero bits: one byte gives two characters and "==",
    // two bytes give three characters and "=".
    std::uint32_t n = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int pending = 0;
  for (unsigned char c : text) {
    signed char v = kTable[c];
    if (v == kSkip) continue;
    if (v == kBad) return Error("invalid base64");
    // acc keeps only its low 24 bits, and pending counts the bits not yet output, always 0, 2, 4
    // or 6. From 0, a character leaves 6 bits and no byte. From any other count it yields the byte
    // just above the pending bits, and the cast keeps its low eight. Four characters run 0, 6, 4,
    // 2, 0 and output three bytes. A lone trailing character is dropped: "QQ" gives one byte, "Q"
    // none.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    if (pending < 2) {
      pending += 6;
    } else {
      pending -= 2;
      out.push_back(static_cast<std::uint8_t>(acc >> pending));
    }
  }
  return out;
}

}  // namespace ks
