/*
 * Makes device tokens from random bytes, hashes token text with SHA-256 into lower-case hex, and
 * compares such hashes.
 */
#include "config/token.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "config/random.hpp"

namespace ks {

std::string new_device_token() {
  std::array<std::uint8_t, 32> bytes;
  config::fill_random(bytes);
  std::string token = config::hex_lower(bytes);
  // Wipes the raw bytes once they are encoded.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string hash_token(std::string_view token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return config::hex_lower(digest);
}

bool hashes_equal(std::string_view a, std::string_view b) {
  // Different lengths return false at once; equal lengths always compare every byte.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ks
