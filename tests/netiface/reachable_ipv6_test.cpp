#include "netiface/reachable_ipv6.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include "../discovery/mdns_netns.hpp"

namespace ks::netiface {
namespace {

using boost::asio::ip::make_address;

InterfaceEntry entry(std::string name, const char* addr) { return {std::move(name), IFF_UP | IFF_RUNNING, make_address(addr)}; }

std::vector<std::string> texts(const std::vector<boost::asio::ip::address_v6>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

TEST(ReachableIpv6, KeepsGlobalAndUniqueLocalAddressesOfOrdinaryInterfaces) {
  auto scoped = boost::asio::ip::make_address_v6("2001:db8:1::20");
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
  auto all = [](const boost::asio::ip::address_v6&) { return true; };
  EXPECT_EQ(texts(choose_reachable_ipv6(entries, all)),
            (std::vector<std::string>{"2001:db8:77::11", "fd00:5::9", "2001:db8:1::20"}));
  EXPECT_EQ(choose_reachable_ipv6(entries, all).back().scope_id(), 0u) << "published without the kernel's scope";
  EXPECT_TRUE(choose_reachable_ipv6({entry("eth0", "fe80::2"), entry("eth0", "10.0.0.5")}, all).empty());
  // One still in duplicate address detection is left out until it is done.
  auto settled = [](const boost::asio::ip::address_v6& a) { return a.to_string() != "fd00:5::9"; };
  EXPECT_EQ(texts(choose_reachable_ipv6(entries, settled)), (std::vector<std::string>{"2001:db8:77::11", "2001:db8:1::20"}));
}

TEST(ReachableIpv6, OnlyAnAddressThisComputerHoldsAndHasSettledCanBeBound) {
  // Loopback is there in any network namespace; documentation addresses never are.
  EXPECT_TRUE(can_bind(boost::asio::ip::address_v6::loopback()));
  EXPECT_FALSE(can_bind(boost::asio::ip::make_address_v6("2001:db8:ffff::1")));

  ks::testing::NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  ASSERT_TRUE(ns.running());
  // Duplicate address detection takes about a second on the link; "nodad" skips it.
  ASSERT_EQ(ks::testing::run_program({"ip", "-n", ns.a(), "addr", "add", "2001:db8:5::1/64", "dev", "lan0"}), 0);
  ASSERT_EQ(ks::testing::run_program({"ip", "-n", ns.a(), "addr", "add", "2001:db8:5::2/64", "dev", "lan0", "nodad"}), 0);
  auto [tentative, settled] = ns.in(ns.a(), [] {
    return std::pair{can_bind(boost::asio::ip::make_address_v6("2001:db8:5::1")),
                     can_bind(boost::asio::ip::make_address_v6("2001:db8:5::2"))};
  });
  EXPECT_FALSE(tentative);
  EXPECT_TRUE(settled);
}

}  // namespace
}  // namespace ks::netiface
