/*
 * Generates pairing PINs and checks guesses against them. A correct guess, or running out of
 * attempts, replaces the PIN with four new digits and five attempts.
 */
#include "config/pin.hpp"

#include <openssl/crypto.h>

#include "config/random.hpp"

namespace ks {

std::string random_digits(std::size_t n, const std::function<std::uint32_t()>& next) {
  // Accepting only fractions below 10/16 of 2^32 gives every digit exactly 2^28 inputs. For
  // example, 2^31 gives product 5·2^32: the low part is 0, so it is kept and the digit is 5.
  constexpr std::uint64_t reject_from = 10ull << 28;  // 2,684,354,560
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    std::uint64_t product = std::uint64_t{next()} * 10;
    if ((product & 0xFFFFFFFFu) >= reject_from) continue;
    out += static_cast<char>('0' + (product >> 32));
  }
  return out;
}

std::string random_digits(std::size_t n) { return random_digits(n, config::random_u32); }

PairingPin new_pairing_pin() { return PairingPin{random_digits(4), 5}; }

void rotate_pin(PairingPin& p) {
  p.pin = random_digits(4);
  p.attempts_left = 5;
}

PinCheck check_pin(PairingPin& p, std::string_view text) {
  // Lengths are compared first, then the bytes in constant time.
  if (text.size() == p.pin.size() && CRYPTO_memcmp(text.data(), p.pin.data(), text.size()) == 0) {
    rotate_pin(p);
    return PinCheck::accepted();
  }
  std::uint8_t before = p.attempts_left;
  p.attempts_left = before > 0 ? before - 1 : 0;
  // With five attempts, four wrong guesses report 4, 3, 2 and 1 left. The fifth rotates the PIN.
  if (before > 1) return PinCheck::wrong(p.attempts_left);
  rotate_pin(p);
  return PinCheck::locked_out();
}

}  // namespace ks
