#pragma once
// This computer's links: their flags, addresses, netmasks and carrier counters.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error.hpp"

namespace ks::netiface {

struct LinkAddress {
  boost::asio::ip::address addr;
  boost::asio::ip::address mask;
  bool operator==(const LinkAddress&) const = default;
};

struct Link {
  unsigned index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_* bits
  std::vector<LinkAddress> addrs;
  uint32_t carrier_changes = 0;  // see CarrierCounts; 0 where the kernel keeps none or it was not read
  bool operator==(const Link&) const = default;
};

// The system's interfaces with their addresses and netmasks, in its order (no carrier counters:
// LinkTable adds them).
Result<std::vector<Link>> list_links();

// Whether `source` lies on one of the link's subnets (IPv6 link-local always does).
bool on_link(const Link& link, const boost::asio::ip::address& source);

}  // namespace ks::netiface
