#pragma once
// The kernel's notices of links and addresses coming and going (rtnetlink), which
// the responder follows so that a link that comes up is served at once.

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace ks::discovery {

// What a batch of notices says beyond "look at the links again".
struct LinkEvents {
  // Links seen down or removed, even if up again by now: they met a new network.
  std::vector<unsigned> went_down;
  // Links whose IPv6 link-local address has just become usable (duplicate
  // address detection done), so that IPv6 multicast can leave them.
  std::vector<unsigned> ipv6_ready;
};

// Adds what the netlink messages in `datagram` say to `events`; malformed ones are skipped.
void read_link_events(std::span<const uint8_t> datagram, LinkEvents& events);

// A non-blocking socket that receives the link and IPv4/IPv6 address notices of
// the calling thread's network namespace.
Result<int> open_link_events_socket();

}  // namespace ks::discovery
