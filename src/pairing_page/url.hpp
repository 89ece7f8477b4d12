#pragma once
// The pairing URL that the QR code carries, and the percent-encoding it uses.

#include <cstdint>
#include <string>
#include <string_view>

namespace ks::pairing_page {

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// "tovalink://pair?v=1&host={}&port={}&name={}&pin={}"; only the name is encoded.
std::string build_pairing_url(std::string_view host, std::uint16_t port, std::string_view name,
                              std::string_view pin);

}  // namespace ks::pairing_page
