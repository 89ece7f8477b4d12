/*
 * Tests how IPv6 addresses are chosen for a phone to reach. choose_reachable_ipv6 filters
 * InterfaceEntry values by address kind and interface name, and a StandingOf callback tells it how
 * settled each address is. standing_from_flags maps the kernel's address flags to an Ipv6Standing.
 * ipv6_standings and reachable_ipv6_addrs read the calling thread's namespace; the last test
 * checks that through a namespace pair built with ip.
 */
#include "netiface/reachable_ipv6.hpp"

#include <linux/if_addr.h>
#include <net/if.h>

#include <map>

#include <gtest/gtest.h>

#include "../discovery/mdns_netns.hpp"

namespace ks::netiface {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;

// Always up and running, so flags play no part except in the one entry built by hand.
InterfaceEntry entry(std::string name, const char* addr) { return {std::move(name), IFF_UP | IFF_RUNNING, make_address(addr)}; }

std::vector<std::string> texts(const std::vector<boost::asio::ip::address_v6>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

// Calls every address Preferred, so only address kind and interface name decide what is kept.
StandingOf all_preferred = [](const boost::asio::ip::address_v6&) { return Ipv6Standing::Preferred; };

// Kept: global and fd00::/8 unique-local addresses of ordinary interfaces, in input order.
// Dropped: IPv4, link-local, loopback, docker0 and tailscale0, v4-mapped, multicast and the
// unspecified address. The eth1 entry is kept with IFF_UP alone, and its scope id 3 is cleared in
// the result.
TEST(ReachableIpv6, KeepsGlobalAndUniqueLocalAddressesOfOrdinaryInterfaces) {
  auto scoped = make_address_v6("2001:db8:1::20");
  scoped.scope_id(3);
  std::vector<InterfaceEntry> entries = {
      entry("eth0", "192.168.1.20"),      // IPv4: not this list's
      entry("eth0", "fe80::1"),           // needs the interface to be reached
      entry("eth0", "2001:db8:77::11"),
      entry("lo", "::1"),
      entry("wlan0", "fd00:5::9"),        // unique local
      entry("docker0", "2001:db8:9::1"),  // virtual
      entry("tailscale0", "fd7a:115c::1"),
      entry("eth0", "::ffff:192.168.1.20"),
      entry("eth0", "ff02::fb"),
      entry("eth0", "::"),
      {"eth1", IFF_UP, scoped},
  };
  EXPECT_EQ(texts(choose_reachable_ipv6(entries, all_preferred)),
            (std::vector<std::string>{"2001:db8:77::11", "fd00:5::9", "2001:db8:1::20"}));
  EXPECT_EQ(choose_reachable_ipv6(entries, all_preferred).back().scope_id(), 0u) << "published without the kernel's scope";
  // Only link-local and IPv4 on offer, so nothing is chosen.
  EXPECT_TRUE(choose_reachable_ipv6({entry("eth0", "fe80::2"), entry("eth0", "10.0.0.5")}, all_preferred).empty());
}

// A deprecated address is dropped only when a Preferred one exists on the same interface. A
// tentative address is neither kept nor counted as that Preferred one. Failed and vanished
// addresses (nullopt) are dropped.
TEST(ReachableIpv6, LeavesOutWhatIsNotSettledAndWhatIsDeprecatedBesideAPreferredOne) {
  using S = Ipv6Standing;
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> addrs;  // interface, address
    std::map<std::string, std::optional<S>> standing;        // Preferred when not named
    std::vector<std::string> expect;
  } cases[] = {
      {"preferred", {{"eth0", "2001:db8:77::11"}}, {}, {"2001:db8:77::11"}},
      {"deprecated beside a preferred one (an old privacy address)",
       {{"eth0", "2001:db8:77::12"}, {"eth0", "2001:db8:77::11"}}, {{"2001:db8:77::12", S::Deprecated}},
       {"2001:db8:77::11"}},
      {"deprecated beside a preferred unique-local one", {{"eth0", "2001:db8:77::12"}, {"eth0", "fd00:5::9"}},
       {{"2001:db8:77::12", S::Deprecated}}, {"fd00:5::9"}},
      {"deprecated alone: still the only way to reach the interface", {{"eth0", "2001:db8:77::12"}},
       {{"2001:db8:77::12", S::Deprecated}}, {"2001:db8:77::12"}},
      {"deprecated beside a preferred one of another interface",
       {{"eth0", "2001:db8:77::12"}, {"wlan0", "2001:db8:88::1"}}, {{"2001:db8:77::12", S::Deprecated}},
       {"2001:db8:77::12", "2001:db8:88::1"}},
      {"deprecated beside one still tentative", {{"eth0", "2001:db8:77::12"}, {"eth0", "2001:db8:77::11"}},
       {{"2001:db8:77::12", S::Deprecated}, {"2001:db8:77::11", S::Tentative}}, {"2001:db8:77::12"}},
      {"tentative", {{"eth0", "2001:db8:77::11"}}, {{"2001:db8:77::11", S::Tentative}}, {}},
      {"duplicate address detection failed", {{"eth0", "2001:db8:77::11"}, {"eth0", "fd00:5::9"}},
       {{"2001:db8:77::11", S::Failed}}, {"fd00:5::9"}},
      {"gone from the system between two looks", {{"eth0", "2001:db8:77::11"}}, {{"2001:db8:77::11", std::nullopt}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<InterfaceEntry> entries;
    for (auto [name, addr] : c.addrs) entries.push_back(entry(name, addr));
    // Addresses not named in the case's map are Preferred; a map entry holding nullopt stands for
    // an address the system no longer knows.
    auto standing = [&](const boost::asio::ip::address_v6& ip) -> std::optional<S> {
      auto it = c.standing.find(ip.to_string());
      return it == c.standing.end() ? std::optional<S>(S::Preferred) : it->second;
    };
    EXPECT_EQ(texts(choose_reachable_ipv6(entries, standing)), c.expect) << c.what;
  }
}

// Precedence shown here: DADFAILED over TENTATIVE over DEPRECATED; PERMANENT, NODAD and TEMPORARY
// alone leave Preferred.
TEST(ReachableIpv6, StandingFollowsTheKernelsFlags) {
  EXPECT_EQ(standing_from_flags(IFA_F_PERMANENT), Ipv6Standing::Preferred);
  EXPECT_EQ(standing_from_flags(IFA_F_NODAD | IFA_F_TEMPORARY), Ipv6Standing::Preferred);
  EXPECT_EQ(standing_from_flags(IFA_F_DEPRECATED | IFA_F_TEMPORARY), Ipv6Standing::Deprecated);
  EXPECT_EQ(standing_from_flags(IFA_F_TENTATIVE | IFA_F_DEPRECATED), Ipv6Standing::Tentative);
  EXPECT_EQ(standing_from_flags(IFA_F_DADFAILED | IFA_F_TENTATIVE), Ipv6Standing::Failed);
}

// Read right after being added, ::1 is still in duplicate address detection and so Tentative; ::2
// skips it and is Preferred; ::3, with a preferred lifetime of 0, is Deprecated. An address never
// added gives nullopt.
TEST(ReachableIpv6, TheSystemsStandingsAreThoseOfTheCallersNamespace) {
  ks::testing::NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  ASSERT_TRUE(ns.running());
  // Duplicate address detection takes about a second on the link; "nodad" skips it.
  for (std::vector<std::string> add : {std::vector<std::string>{"2001:db8:5::1/64"},
                                       {"2001:db8:5::2/64", "nodad"},
                                       {"2001:db8:5::3/64", "nodad", "preferred_lft", "0"}}) {
    std::vector<std::string> argv{"ip", "-n", ns.a(), "addr", "add"};
    argv.insert(argv.end(), add.begin(), add.end());
    argv.insert(argv.end(), {"dev", "lan0"});
    ASSERT_EQ(ks::testing::run_program(argv), 0) << add[0];
  }
  // Runs the lambda inside namespace a and hands back its value, so both the lookups and the
  // choice see lan0's addresses.
  auto seen = ns.in(ns.a(), [] {
    auto standing = ipv6_standings();
    std::vector<std::optional<Ipv6Standing>> out;
    for (const char* a : {"2001:db8:5::1", "2001:db8:5::2", "2001:db8:5::3", "2001:db8:ffff::1"})
      out.push_back(standing(make_address_v6(a)));
    auto chosen = reachable_ipv6_addrs();
    return std::pair{out, chosen};
  });
  EXPECT_EQ(seen.first, (std::vector<std::optional<Ipv6Standing>>{Ipv6Standing::Tentative, Ipv6Standing::Preferred,
                                                                  Ipv6Standing::Deprecated, std::nullopt}));
  // ::1 is tentative and ::3 is deprecated beside the preferred ::2 on the same lan0, leaving only
  // ::2.
  EXPECT_EQ(texts(seen.second), (std::vector<std::string>{"2001:db8:5::2"}));
  // This thread's namespace has none of them.
  EXPECT_EQ(ipv6_standings()(make_address_v6("2001:db8:5::2")), std::nullopt);
}

}  // namespace
}  // namespace ks::netiface
