/*
 * Finds the link-local IPv6 address of a running awdl interface in an interface listing;
 * awdl_link_local runs the search over the live enumeration.
 */
#include "netiface/awdl.hpp"

#include <net/if.h>

namespace ks::netiface {

std::optional<boost::asio::ip::address_v6> find_awdl_link_local(const std::vector<InterfaceEntry>& entries) {
  for (const auto& e : entries) {
    if (e.name.size() < 4 || !e.name.starts_with("awdl")) continue;
    if (!(e.flags & IFF_RUNNING) || !e.addr.is_v6()) continue;
    auto bytes = e.addr.to_v6().to_bytes();
    // The fe80::/10 test: the first byte is 0xFE and the second byte's top two bits are 10, so
    // fe80 through febf pass.
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return e.addr.to_v6();
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::address_v6> awdl_link_local() {
  auto entries = enumerate_interfaces();
  if (!entries.ok()) return std::nullopt;
  return find_awdl_link_local(entries.value());
}

}  // namespace ks::netiface
