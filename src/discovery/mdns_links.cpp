#include "discovery/mdns_links.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "discovery/link_events.hpp"

namespace ks::discovery {
namespace {

std::optional<IpAddress> to_address(const sockaddr* sa) {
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

bool same_address(const IpAddress& a, const IpAddress& b) {
  // Scope ids are not part of what we publish.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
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
  // Without the counters a flap shows only in the flags.
  if (auto counts = carrier_counts())
    for (auto& l : links)
      if (auto it = counts->find(l.index); it != counts->end()) l.carrier_changes = it->second;
  return links;
}

std::vector<ServedLink> choose_links(const std::vector<Link>& links, const ServiceRecord& record, bool include_awdl) {
  std::vector<ServedLink> out;
  constexpr unsigned kNeeded = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  for (const auto& l : links) {
    if ((l.flags & kNeeded) != kNeeded || (l.flags & IFF_LOOPBACK)) continue;
    if (l.name.rfind("awdl", 0) == 0 && !include_awdl) continue;
    ServedLink s{l, {}};
    if (record.auto_addresses) {
      for (const auto& a : l.addrs) s.published.push_back(a.addr);
    } else {
      for (const auto& want : record.addresses)
        if (std::any_of(l.addrs.begin(), l.addrs.end(), [&](const LinkAddress& a) { return same_address(a.addr, want); }))
          s.published.push_back(want);
    }
    if (!s.published.empty()) out.push_back(std::move(s));
  }
  return out;
}

Relinked relink(const std::vector<ServedLink>& served, const std::vector<ServedLink>& chosen,
                const std::vector<unsigned>& went_down) {
  auto by_index = [](const std::vector<ServedLink>& list, unsigned index) {
    return std::find_if(list.begin(), list.end(), [&](const ServedLink& s) { return s.link.index == index; });
  };
  Relinked out;
  for (const auto& now : chosen) {
    auto before = by_index(served, now.link.index);
    bool flapped = std::find(went_down.begin(), went_down.end(), now.link.index) != went_down.end() ||
                   (before != served.end() && before->link.carrier_changes != now.link.carrier_changes);
    out.links.push_back({now, before == served.end() || flapped || before->published != now.published});
  }
  for (const auto& s : served)
    if (by_index(chosen, s.link.index) == chosen.end()) out.left.push_back(s.link.index);
  return out;
}

bool on_link(const Link& link, const IpAddress& source) {
  if (source.is_v6() && source.to_v6().is_link_local()) return true;
  for (const auto& a : link.addrs) {
    if (a.addr.is_v4() && source.is_v4() && a.mask.is_v4() &&
        same_subnet(a.addr.to_v4().to_bytes(), source.to_v4().to_bytes(), a.mask.to_v4().to_bytes()))
      return true;
    if (a.addr.is_v6() && source.is_v6() && a.mask.is_v6() &&
        same_subnet(a.addr.to_v6().to_bytes(), source.to_v6().to_bytes(), a.mask.to_v6().to_bytes()))
      return true;
  }
  return false;
}

}  // namespace ks::discovery
