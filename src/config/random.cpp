/*
 * Reads bytes from getrandom and builds 32-bit values, lower-case hex and version-4 UUIDs from
 * them, every value going through fill_random.
 */
#include "config/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace ks::config {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom can return fewer bytes than asked, so the loop resumes at `done`; EINTR is
    // retried.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator there is no safe token or PIN to hand out.
      fmt::print(stderr, "kestrown-server: getrandom failed: {}\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t random_u32() {
  std::array<std::uint8_t, 4> b;
  fill_random(b);
  std::uint32_t v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xA7 gives "a7".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b;
  fill_random(b);
  // Byte 6 is hex characters 12 and 13, so the third group starts with 4; byte 8 makes the fourth
  // group start with 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace ks::config
