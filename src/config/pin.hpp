#pragma once
// The pairing PIN: four digits shown at the computer, single-use, replaced after
// a correct entry or the fifth wrong one in a row.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ks {

struct PairingPin {
  std::string pin;                  // four digits; leading zeros are part of it
  std::uint8_t attempts_left = 5;   // wrong tries left before the PIN is replaced
};

// The outcome of one check.
struct PinCheck {
  enum class Kind { Accepted, Wrong, LockedOut };
  Kind kind;
  std::uint8_t attempts_left = 0;  // Wrong only: the tries left after this one (4 to 1)

  static PinCheck accepted() { return {Kind::Accepted, 0}; }
  static PinCheck wrong(std::uint8_t left) { return {Kind::Wrong, left}; }
  static PinCheck locked_out() { return {Kind::LockedOut, 0}; }
  bool operator==(const PinCheck&) const = default;
};

PairingPin new_pairing_pin();
// A new PIN with the full count; it may repeat the old one.
void rotate_pin(PairingPin& p);
// Compares `text` exactly with the PIN and counts the try.
PinCheck check_pin(PairingPin& p, std::string_view text);

// `n` decimal digits, each uniformly drawn by multiplying a 32-bit value by ten and
// rejecting products whose low 32 bits reach 10 * 2^28.
std::string random_digits(std::size_t n);
// The same with the 32-bit values taken from `next`.
std::string random_digits(std::size_t n, const std::function<std::uint32_t()>& next);

}  // namespace ks
