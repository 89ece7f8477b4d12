#pragma once
// The IPv6 link-local address of an Apple peer-to-peer (AWDL) interface, which the
// mDNS record adds when there is one.

#include <optional>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "netiface/interfaces.hpp"

namespace ks::netiface {

// First running "awdl*" entry (case-sensitive) with an fe80::/10 address, in enumeration order.
std::optional<boost::asio::ip::address_v6> find_awdl_link_local(const std::vector<InterfaceEntry>& entries);
// The same over this computer's interfaces; a failed enumeration gives none, silently.
std::optional<boost::asio::ip::address_v6> awdl_link_local();

}  // namespace ks::netiface
