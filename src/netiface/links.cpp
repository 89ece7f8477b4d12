/*
 * Lists this computer's interfaces as Link records and tests whether a source address lies on one
 * of a link's subnets. list_links groups each getifaddrs entry under its interface index, together
 * with its address and netmask. on_link compares those addresses byte by byte under each netmask.
 */
#include "netiface/links.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>


namespace ks::netiface {
namespace {

using IpAddress = boost::asio::ip::address;

std::optional<IpAddress> to_address(const sockaddr* sa) {
  // A null sockaddr, such as a missing netmask, or a family other than IPv4 or IPv6 gives none.
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IpAddress(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), b.begin());
    return IpAddress(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

template <class Bytes>
bool same_subnet(const Bytes& a, const Bytes& b, const Bytes& mask) {
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  return true;
}

IpAddress all_ones(const IpAddress& like) {
  if (like.is_v4()) return boost::asio::ip::address_v4::broadcast();
  boost::asio::ip::address_v6::bytes_type b;
  b.fill(0xff);
  return boost::asio::ip::address_v6(b);
}

}  // namespace

Result<std::vector<Link>> list_links() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Error::os(errno).context("enumerating network interfaces");
  std::vector<Link> links;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    auto addr = to_address(it->ifa_addr);
    if (!addr) continue;
    auto mask = to_address(it->ifa_netmask);
    // Entries are merged by index, not by name. An index of 0 means the name no longer resolves,
    // and the entry is dropped.
    unsigned index = ::if_nametoindex(it->ifa_name);
    if (index == 0) continue;
    auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == index; });
    if (link == links.end()) {
      links.push_back(Link{index, it->ifa_name, it->ifa_flags, {}});
      link = links.end() - 1;
    }
    if (addr->is_v6()) {
      // The kernel's scope id is dropped: addresses are compared and published without it.
      *addr = boost::asio::ip::address_v6(addr->to_v6().to_bytes());
    }
    // Without a netmask only the address itself counts as on the link.
    link->addrs.push_back({*addr, mask ? *mask : all_ones(*addr)});
  }
  ::freeifaddrs(head);
  return links;
}

bool on_link(const Link& link, const IpAddress& source) {
  // A link-local IPv6 source is accepted for any link without looking at addrs.
  if (source.is_v6() && source.to_v6().is_link_local()) return true;
  for (const auto& a : link.addrs) {
    // Address, source and mask must share a family, so an IPv4 source never matches an IPv6 entry.
    if (a.addr.is_v4() && source.is_v4() && a.mask.is_v4() &&
        same_subnet(a.addr.to_v4().to_bytes(), source.to_v4().to_bytes(), a.mask.to_v4().to_bytes()))
      return true;
    if (a.addr.is_v6() && source.is_v6() && a.mask.is_v6() &&
        same_subnet(a.addr.to_v6().to_bytes(), source.to_v6().to_bytes(), a.mask.to_v6().to_bytes()))
      return true;
  }
  return false;
}

}  // namespace ks::netiface
