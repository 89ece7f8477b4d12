/*
 * Builds the pairing link that the QR code carries, percent-encoding the name within it.
 */
#include "pairing_page/url.hpp"

#include <fmt/format.h>

namespace ks::pairing_page {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each byte is encoded on its own, so a two-byte UTF-8 letter becomes two %XX triples; a space
  // becomes %20, never "+".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string build_pairing_url(std::string_view host, std::uint16_t port, std::string_view name,
                              std::string_view pin) {
  // host and pin go in unencoded, so a & in either would start a new parameter.
  return fmt::format("tovalink://pair?v=1&host={}&port={}&name={}&pin={}", host, port, percent_encode(name), pin);
}

}  // namespace ks::pairing_page
