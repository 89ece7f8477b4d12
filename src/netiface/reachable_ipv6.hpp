#pragma once
// The IPv6 addresses of this computer that a phone on the local network can use
// without knowing the interface: global and unique-local ones, on the interfaces
// that the IPv4 choice keeps.

#include <functional>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "netiface/interfaces.hpp"

namespace ks::netiface {

// Not unspecified, loopback, multicast, link-local (fe80::/10) or IPv4-mapped.
bool is_usable_ipv6(const boost::asio::ip::address_v6& ip);

// Whether the system lets a socket use the address now: not while duplicate address
// detection runs or after it failed. Announcing an address before then would also
// contradict another responder here, which waits for it.
using InService = std::function<bool(const boost::asio::ip::address_v6&)>;
bool can_bind(const boost::asio::ip::address_v6& ip);

// The usable IPv6 addresses of non-virtual interfaces that are `in_service`, in
// enumeration order, without scope ids.
std::vector<boost::asio::ip::address_v6> choose_reachable_ipv6(const std::vector<InterfaceEntry>& entries,
                                                               const InService& in_service);

// The same over this computer's interfaces with `can_bind`; a failed enumeration
// gives none (the IPv4 choice logs it).
std::vector<boost::asio::ip::address_v6> reachable_ipv6_addrs();

}  // namespace ks::netiface
