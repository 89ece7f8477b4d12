#pragma once
// Device tokens: the bearer secret handed to a phone once, and the hash that is
// kept in its place.

#include <string>
#include <string_view>

namespace ks {

// 32 random bytes as 64 lower-case hexadecimal characters.
std::string new_device_token();
// SHA-256 over the token's text (the 64 characters, not the bytes they encode), in lower-case hex.
std::string hash_token(std::string_view token);
// Equality whose time depends only on the lengths, so a wrong guess tells nothing about the stored hash.
bool hashes_equal(std::string_view a, std::string_view b);

}  // namespace ks
