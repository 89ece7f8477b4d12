/*
 * Chooses the IPv6 addresses to offer a phone, filtering interface entries by address kind, by
 * interface name and by the kernel's duplicate-detection and lifetime flags. ipv6_standings reads
 * those flags once from /proc into a map and returns a lookup over that snapshot.
 * choose_reachable_ipv6 consults the lookup for each address, and reachable_ipv6_addrs joins it
 * with a fresh enumeration.
 */
#include "netiface/reachable_ipv6.hpp"

#include <linux/if_addr.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "netiface/reachable.hpp"

namespace ks::netiface {

using boost::asio::ip::address_v6;

bool is_usable_ipv6(const address_v6& ip) {
  return !(ip.is_unspecified() || ip.is_loopback() || ip.is_multicast() || ip.is_link_local() || ip.is_v4_mapped());
}

Ipv6Standing standing_from_flags(unsigned flags) {
  // Checked in this order so that an address with a failed flag reads Failed even when other flags
  // are also set.
  if (flags & IFA_F_DADFAILED) return Ipv6Standing::Failed;
  if (flags & IFA_F_TENTATIVE) return Ipv6Standing::Tentative;
  if (flags & IFA_F_DEPRECATED) return Ipv6Standing::Deprecated;
  return Ipv6Standing::Preferred;
}

namespace {

bool hex_value(std::string_view text, unsigned& out) {
  // Parses base 16 and requires the whole text to be consumed, so "1g" or an empty field fails.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

StandingOf ipv6_standings() {
  // One line per address: 32 hex digits, then the interface index, prefix length,
  // scope and flags in hex, then the name. The calling thread's network namespace,
  // as getifaddrs sees it.
  std::map<address_v6::bytes_type, unsigned> flags;
  std::ifstream in("/proc/thread-self/net/if_inet6");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string hex, index, prefix, scope, flag_text;
    unsigned value = 0;
    // A line with fewer than five fields, an address that is not 32 digits long or unparsable
    // flags is skipped.
    if (!(fields >> hex >> index >> prefix >> scope >> flag_text) || hex.size() != 32 || !hex_value(flag_text, value))
      continue;
    address_v6::bytes_type bytes;
    bool ok = true;
    for (size_t i = 0; i < bytes.size(); ++i) {
      unsigned byte = 0;
      ok = ok && hex_value(std::string_view(hex).substr(2 * i, 2), byte);
      bytes[i] = static_cast<unsigned char>(byte);
    }
    // Flags are OR-ed per address, so an address listed twice carries both sets of flags.
    if (ok) flags[bytes] |= value;
  }
  // The lambda owns the map, so the lookup stays valid after this function returns and answers as
  // of the moment the file was read.
  return [flags = std::move(flags)](const address_v6& ip) -> std::optional<Ipv6Standing> {
    auto it = flags.find(ip.to_bytes());
    if (it == flags.end()) return std::nullopt;
    return standing_from_flags(it->second);
  };
}

std::vector<address_v6> choose_reachable_ipv6(const std::vector<InterfaceEntry>& entries, const StandingOf& standing) {
  struct Candidate {
    const std::string* name;
    address_v6 ip;
    Ipv6Standing standing;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : entries) {
    if (!e.addr.is_v6() || is_virtual_interface(e.name)) continue;
    address_v6 ip(e.addr.to_v6().to_bytes());  // a global address needs no scope
    if (!is_usable_ipv6(ip)) continue;
    auto s = standing(ip);
    if (s == Ipv6Standing::Preferred || s == Ipv6Standing::Deprecated) candidates.push_back({&e.name, ip, *s});
  }
  std::vector<address_v6> out;
  for (const auto& c : candidates) {
    // A deprecated address is hidden only when a candidate with the same interface name is
    // preferred; the comparison uses the name, not the index.
    bool hidden = c.standing == Ipv6Standing::Deprecated &&
                  std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& o) {
                    return *o.name == *c.name && o.standing == Ipv6Standing::Preferred;
                  });
    if (!hidden) out.push_back(c.ip);
  }
  return out;
}

std::vector<address_v6> reachable_ipv6_addrs() {
  auto entries = enumerate_interfaces();
  if (!entries.ok()) return {};
  return choose_reachable_ipv6(entries.value(), ipv6_standings());
}

}  // namespace ks::netiface
