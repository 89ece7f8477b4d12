/*
 * Picks the interfaces to serve and the addresses to publish on each, then compares that choice
 * with what was served before. `choose_links` filters interfaces by their flags and pairs each
 * with addresses. `relink` matches links by index, marks which ones need probing, and lists the
 * served ones that vanished.
 */
#include "discovery/mdns_links.hpp"

#include <net/if.h>

#include <algorithm>

namespace ks::discovery {
namespace {

// IPv6 addresses are compared by their 16 bytes only.
bool same_address(const IpAddress& a, const IpAddress& b) {
  // Scope ids are not part of what we publish.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

}  // namespace

std::vector<ServedLink> choose_links(const std::vector<Link>& links, const ServiceRecord& record, bool include_awdl) {
  std::vector<ServedLink> out;
  // All three flags are required; any one missing excludes the link.
  constexpr unsigned kNeeded = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  for (const auto& l : links) {
    if ((l.flags & kNeeded) != kNeeded || (l.flags & IFF_LOOPBACK)) continue;
    // A name that starts with "awdl" is left out unless asked for.
    if (l.name.rfind("awdl", 0) == 0 && !include_awdl) continue;
    ServedLink s{l, {}};
    if (record.auto_addresses) {
      for (const auto& a : l.addrs) s.published.push_back(a.addr);
    } else {
      // Publishes, in the record's order, those record addresses the link holds.
      for (const auto& want : record.addresses)
        if (std::any_of(l.addrs.begin(), l.addrs.end(), [&](const LinkAddress& a) { return same_address(a.addr, want); }))
          s.published.push_back(want);
    }
    // A link with nothing to publish is not served.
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
    // It flapped if a notice saw it down, or if its carrier counter differs from the last time it
    // was served.
    bool flapped = std::find(went_down.begin(), went_down.end(), now.link.index) != went_down.end() ||
                   (before != served.end() && before->link.carrier_changes != now.link.carrier_changes);
    // Published lists are compared in order, so the same addresses in another order also trigger a
    // probe.
    out.links.push_back({now, before == served.end() || flapped || before->published != now.published});
  }
  for (const auto& s : served)
    if (by_index(chosen, s.link.index) == chosen.end()) out.left.push_back(s.link.index);
  return out;
}

}  // namespace ks::discovery
