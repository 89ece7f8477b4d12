#pragma once
// Base64 in the standard alphabet: a padded encoder, and a lenient decoder
// for images sent by the phone.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ks {

// 4 * ceil(n / 3) characters with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Skips blanks, line breaks and "=" wherever they stand and drops bits left
// over at the end; any other byte outside the alphabet fails with "invalid base64".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ks
