/*
 * Reads this computer's interface addresses through getifaddrs into InterfaceEntry values, keeping
 * IPv4 and IPv6 entries only. It also finds the source address the routing table would pick for
 * outbound traffic, by connecting a UDP socket. The two functions share no state, and each
 * releases what it took from the system before it returns.
 */
#include "netiface/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace ks::netiface {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

Result<std::vector<InterfaceEntry>> enumerate_interfaces() {
  ifaddrs* list = nullptr;
  // On failure no list was allocated, so nothing needs freeing; errno becomes the error.
  if (::getifaddrs(&list) != 0) return Error::os(errno);
  std::vector<InterfaceEntry> out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // ifa_addr may be null, and reading sa_family through it would fault.
    if (!it->ifa_addr) continue;
    InterfaceEntry e{it->ifa_name ? it->ifa_name : "", it->ifa_flags, {}};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      e.addr = address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
      // The scope id is kept, so a link-local IPv6 address still names its interface.
      e.addr = address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<address_v4> route_probe_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<address_v4> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  remote.sin_addr.s_addr = htonl(0x08080808);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a datagram socket only fixes the route and the source address, which getsockname
  // then reports. Any failed step leaves result empty, and the socket is closed either way.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    result = address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return result;
}

}  // namespace ks::netiface
