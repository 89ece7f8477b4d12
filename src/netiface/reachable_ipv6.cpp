#include "netiface/reachable_ipv6.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "netiface/reachable.hpp"

namespace ks::netiface {

using boost::asio::ip::address_v6;

bool is_usable_ipv6(const address_v6& ip) {
  return !(ip.is_unspecified() || ip.is_loopback() || ip.is_multicast() || ip.is_link_local() || ip.is_v4_mapped());
}

bool can_bind(const address_v6& ip) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  auto bytes = ip.to_bytes();
  std::memcpy(at.sin6_addr.s6_addr, bytes.data(), bytes.size());
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

std::vector<address_v6> choose_reachable_ipv6(const std::vector<InterfaceEntry>& entries, const InService& in_service) {
  std::vector<address_v6> out;
  for (const auto& e : entries) {
    if (!e.addr.is_v6() || is_virtual_interface(e.name)) continue;
    address_v6 ip(e.addr.to_v6().to_bytes());  // a global address needs no scope
    if (is_usable_ipv6(ip) && in_service(ip)) out.push_back(ip);
  }
  return out;
}

std::vector<address_v6> reachable_ipv6_addrs() {
  auto entries = enumerate_interfaces();
  if (!entries.ok()) return {};
  return choose_reachable_ipv6(entries.value(), can_bind);
}

}  // namespace ks::netiface
