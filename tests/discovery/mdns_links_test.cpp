/*
 * Tests relink, which takes the links served before, the links seen now and the indexes reported
 * down since the last look. It decides which links are kept, which are probed again, and which
 * were left. plan flattens each result into strings, so a case reads as an ordered list. served
 * builds up, running, multicast links whose published addresses carry a /24 or /64 mask by family.
 */
#include "discovery/mdns_links.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

namespace ks::discovery {
namespace {

IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }

// Each address is added both to the link's address list and to its published list, so the two
// start out equal.
ServedLink served(unsigned index, std::vector<const char*> published) {
  ServedLink s{Link{index, "eth" + std::to_string(index), IFF_UP | IFF_RUNNING | IFF_MULTICAST, {}}, {}};
  for (const char* a : published) {
    s.link.addrs.push_back({ip(a), ip(a).is_v4() ? ip("255.255.255.0") : ip("ffff:ffff:ffff:ffff::")});
    s.published.push_back(ip(a));
  }
  return s;
}

// "index:probe" for each link served next, then "left index" for each link left.
std::vector<std::string> plan(const std::vector<ServedLink>& before, const std::vector<ServedLink>& now,
                              const std::vector<unsigned>& went_down = {}) {
  // The kept or probed links come first, then the left indexes, so the order relink gives is part
  // of each expectation.
  auto r = relink(before, now, went_down);
  std::vector<std::string> out;
  // ":keep" means the link stays served without probing. ":probe" means its names must be probed
  // again.
  for (const auto& l : r.links) out.push_back(std::to_string(l.link.link.index) + (l.probe ? ":probe" : ":keep"));
  for (unsigned i : r.left) out.push_back("left " + std::to_string(i));
  return out;
}

// A down notice for a link that is served both before and now forces a probe. A notice for a link
// served in neither list is ignored. A change in published addresses also forces a probe.
TEST(MdnsLinks, RelinkProbesWhatIsNewOrBackAndLeavesWhatWentDown) {
  using V = std::vector<std::string>;
  auto a = served(2, {"192.168.1.20"});
  auto b = served(3, {"10.0.0.5"});
  struct Case {
    const char* what;
    std::vector<ServedLink> before, now;
    std::vector<unsigned> went_down;
    V expect;
  } cases[] = {
      {"nothing changed (a notice about something else)", {a, b}, {a, b}, {}, {"2:keep", "3:keep"}},
      {"a link came up", {a}, {a, b}, {}, {"2:keep", "3:probe"}},
      {"the first link comes up", {}, {a}, {}, {"2:probe"}},
      {"a link went down", {a, b}, {a}, {3}, {"2:keep", "left 3"}},
      {"a link was removed without a notice of its own", {a, b}, {b}, {}, {"3:keep", "left 2"}},
      {"down and up again between two looks: it may have met a new network", {a, b}, {a, b}, {3}, {"2:keep", "3:probe"}},
      {"a down notice of a link that is not served and still down", {a}, {a}, {7}, {"2:keep"}},
      {"another address published on it", {a}, {served(2, {"192.168.1.20", "192.168.1.21"})}, {}, {"2:probe"}},
      {"everything went down", {a, b}, {}, {2, 3}, {"left 2", "left 3"}},
  };
  // Each case names itself in the failure message, so a mismatch points to the scenario.
  for (const auto& c : cases) EXPECT_EQ(plan(c.before, c.now, c.went_down), c.expect) << c.what;

  // The links served next carry what the system says now (an IPv6 address appeared on eth2).
  auto with_v6 = served(2, {"192.168.1.20"});
  // fe80::2 goes only into the system's address list, not the published one, so the published set
  // is unchanged.
  with_v6.link.addrs.push_back({ip("fe80::2"), ip("ffff:ffff:ffff:ffff::")});
  auto r = relink({a}, {with_v6}, {});
  ASSERT_EQ(r.links.size(), 1u);
  // The link is kept without a probe, yet the result carries the fresh two-address list.
  EXPECT_FALSE(r.links[0].probe);
  EXPECT_EQ(r.links[0].link.link.addrs.size(), 2u);
}

// Any rise in carrier_changes, by one or by two, forces a probe even with no down notice. Equal
// counters keep the link, including zero on both sides.
TEST(MdnsLinks, RelinkProbesALinkWhoseCarrierCounterMoved) {
  // The kernel's link-watch rate limit merges a down and an up into one notice that
  // says the link is running: only the counter tells that the carrier went away.
  auto counted = [](unsigned index, uint32_t changes) {
    // Each index gets its own address, so the two links differ in more than their counters.
    auto s = served(index, {index == 2 ? "192.168.1.20" : "10.0.0.5"});
    s.link.carrier_changes = changes;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<ServedLink> before, now;
    std::vector<unsigned> went_down;
    std::vector<std::string> expect;
  } cases[] = {
      {"running, counter unchanged", {counted(2, 4)}, {counted(2, 4)}, {}, {"2:keep"}},
      {"running, counter up by two: a merged down and up", {counted(2, 4)}, {counted(2, 6)}, {}, {"2:probe"}},
      {"running, counter up by one: down, the notice still to come", {counted(2, 4)}, {counted(2, 5)}, {}, {"2:probe"}},
      {"only the link that flapped", {counted(2, 4), counted(3, 1)}, {counted(2, 4), counted(3, 3)}, {},
       {"2:keep", "3:probe"}},
      {"counter moved and a down notice too", {counted(2, 4)}, {counted(2, 6)}, {2}, {"2:probe"}},
      {"a kernel without counters", {counted(2, 0)}, {counted(2, 0)}, {}, {"2:keep"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.before, c.now, c.went_down), c.expect) << c.what;
}

}  // namespace
}  // namespace ks::discovery
