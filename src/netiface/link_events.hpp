#pragma once
// The kernel's notices of links and addresses coming and going (rtnetlink), which the
// mDNS responder and the server follow so that a link that comes up is served at once.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "error.hpp"

namespace ks::netiface {

// What a batch of notices says beyond "look at the links again".
struct LinkEvents {
  // Links seen down or removed, even if up again by now: they met a new network.
  std::vector<unsigned> went_down;
  // Links removed (perhaps made again since, under the same index or not): what
  // was joined on them is gone with them, whatever the sockets still record.
  std::vector<unsigned> removed;
  // Links whose IPv6 link-local address has just become usable (duplicate
  // address detection done), so that IPv6 multicast can leave them.
  std::vector<unsigned> ipv6_ready;
};

// Adds what the netlink messages in `datagram` say to `events`; malformed ones are skipped.
void read_link_events(std::span<const uint8_t> datagram, LinkEvents& events);

// Each link's carrier counter (IFLA_CARRIER_CHANGES). It moves on every change
// of the carrier, also when the kernel's rate limit reports a down and an up as
// one notice that says the link is running, as if nothing happened.
using CarrierCounts = std::map<unsigned, uint32_t>;

// Adds the counters that the link messages in `datagram` carry; malformed ones are skipped.
void read_carrier_counts(std::span<const uint8_t> datagram, CarrierCounts& counts);

// The counters of every link of the calling thread's network namespace, asked of the kernel.
Result<CarrierCounts> carrier_counts();

// A non-blocking socket that receives the link and IPv4/IPv6 address notices of
// the calling thread's network namespace.
Result<int> open_link_events_socket();

}  // namespace ks::netiface
