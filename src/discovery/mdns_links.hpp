#pragma once
// The interfaces the responder serves and the addresses it publishes on each.

#include <vector>

#include "discovery/mdns_zone.hpp"
#include "netiface/links.hpp"

namespace ks::discovery {

using netiface::Link;
using netiface::LinkAddress;

struct ServedLink {
  Link link;
  std::vector<IpAddress> published;  // what A and AAAA answers on this link carry
};

// Up, running, multicast-capable links other than loopback (awdl* ones only
// when asked) that have something to publish: their own addresses for an
// automatic record, else those of the record's addresses that they hold.
std::vector<ServedLink> choose_links(const std::vector<Link>& links, const ServiceRecord& record, bool include_awdl);

// The links to serve after the system's links changed, from those served and those chosen now.
struct Relinked {
  struct Served {
    ServedLink link;
    // New to us, back after being down (its flags said so, or its carrier
    // counter moved), or publishing other addresses: it may have met another
    // host of our names, and what it sent meanwhile may be lost, so it is
    // probed and announced.
    bool probe = false;
  };
  std::vector<Served> links;  // in the order chosen
  // Served until now, down or gone since: left without goodbyes, which nobody would hear.
  std::vector<unsigned> left;
};
Relinked relink(const std::vector<ServedLink>& served, const std::vector<ServedLink>& chosen,
                const std::vector<unsigned>& went_down);

}  // namespace ks::discovery
