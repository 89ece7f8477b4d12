#pragma once
// netiface/: this computer's network interfaces and reachable addresses.
//
// This computer's interface addresses and the route the system would pick to the outside.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "error.hpp"

namespace ks::netiface {

// One address of one interface, as the system lists it.
struct InterfaceEntry {
  std::string name;
  unsigned flags = 0;  // IFF_* bits
  boost::asio::ip::address addr;
};

// Every IPv4 and IPv6 address entry in the system's order.
Result<std::vector<InterfaceEntry>> enumerate_interfaces();

// The source address the system chooses for a UDP socket connected to 8.8.8.8:80
// (connecting sends nothing). None on any failure or when it is not IPv4.
std::optional<boost::asio::ip::address_v4> route_probe_address();

}  // namespace ks::netiface
