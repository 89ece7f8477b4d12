#pragma once
// The IPv6 addresses of this computer that a phone on the local network can use
// without knowing the interface: global and unique-local ones, on the interfaces
// that the IPv4 choice keeps.

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "netiface/interfaces.hpp"

namespace ks::netiface {

// Not unspecified, loopback, multicast, link-local (fe80::/10) or IPv4-mapped.
bool is_usable_ipv6(const boost::asio::ip::address_v6& ip);

// What the kernel says of one address of ours.
enum class Ipv6Standing {
  Preferred,
  Deprecated,  // its preferred lifetime ran out (an old privacy address): kept for old connections only
  Tentative,   // duplicate address detection still runs
  Failed,      // another host on the link holds it
};
// The standing of an address by its IFA_F_* flags.
Ipv6Standing standing_from_flags(unsigned flags);

// The standing of each address now; none for one the system no longer lists.
using StandingOf = std::function<std::optional<Ipv6Standing>(const boost::asio::ip::address_v6&)>;
StandingOf ipv6_standings();

// The usable IPv6 addresses of non-virtual interfaces, in enumeration order,
// without scope ids. Tentative and failed ones are left out: another responder
// here waits for them too. A deprecated one is left out while its interface has
// a preferred one, as another responder here leaves it out, so that it never
// takes our record of it for a rival's.
std::vector<boost::asio::ip::address_v6> choose_reachable_ipv6(const std::vector<InterfaceEntry>& entries,
                                                               const StandingOf& standing);

// The same over this computer's interfaces and standings; a failed enumeration
// gives none (the IPv4 choice logs it).
std::vector<boost::asio::ip::address_v6> reachable_ipv6_addrs();

}  // namespace ks::netiface
