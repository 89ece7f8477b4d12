#pragma once
// Random values from the kernel's generator (getrandom), which is seeded by the
// system and cryptographically strong: device tokens, the server id and the PIN.

#include <cstdint>
#include <span>
#include <string>

namespace ks::config {

void fill_random(std::span<std::uint8_t> out);
std::uint32_t random_u32();
// Lower-case hexadecimal, high half of each byte first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// A random UUID version 4 in its hyphenated lower-case form.
std::string new_uuid_v4();

}  // namespace ks::config
