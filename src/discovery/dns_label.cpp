/*
 * Fits DNS labels into 63 bytes and builds the numbered labels tried after a name conflict. The
 * base is cut only at UTF-8 sequence boundaries, so a multibyte character is never split, and the
 * suffix is always kept whole.
 */
#include "discovery/dns_label.hpp"

#include <fmt/format.h>

#include "discovery/dns_message.hpp"
#include "utf8.hpp"

namespace ks::discovery {

std::string fit_label(std::string_view base, std::string_view suffix) {
  // Room left for the base. With the suffix " (2)" of 4 bytes, room is 59. A suffix of 63 bytes or
  // more leaves room 0, so the base is dropped and the suffix alone is returned.
  size_t room = suffix.size() < dns::kMaxLabel ? dns::kMaxLabel - suffix.size() : 0;
  size_t cut = 0;
  while (cut < base.size()) {
    // A zero length marks a byte that starts no valid sequence.
    size_t n = utf8_sequence_length(base, cut);
    if (n == 0) n = 1;  // a stray byte is a character of its own here
    // Stops at the first character that does not fit. With room 59, a base of 58 ASCII bytes
    // followed by a 3-byte character is cut after the 58 bytes.
    if (cut + n > room) break;
    cut += n;
  }
  return fmt::format("{}{}", base.substr(0, cut), suffix);
}

std::string numbered_instance(std::string_view label, unsigned n) {
  // Both 0 and 1 give the bare label, which is still cut to 63 bytes.
  return n <= 1 ? fit_label(label, "") : fit_label(label, fmt::format(" ({})", n));
}

std::string numbered_host(std::string_view label, unsigned n) {
  // Hosts take a hyphen suffix, so the 3rd choice of "desk" is "desk-3".
  return n <= 1 ? fit_label(label, "") : fit_label(label, fmt::format("-{}", n));
}

}  // namespace ks::discovery
