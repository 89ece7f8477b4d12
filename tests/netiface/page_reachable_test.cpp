/*
 * Tests how the IPv4 addresses a phone can reach are chosen from an interface list and an optional
 * probe address, and what gets logged about the choice. Each fixture test feeds a fixed list of
 * InterfaceEntry values to choose_reachable with one AddressReport kept for the whole test. It
 * then reads back only the netiface log lines captured since its last read, so a repeated call
 * shows whether an unchanged list is announced again. Other tests cover virtual-name matching, the
 * AWDL link-local lookup and the primary address text. The last pair reruns this binary inside a
 * fresh network namespace, so the real enumeration and route probe meet interfaces made with ip.
 */
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "../pairing_page/page_support.hpp"
#include "netiface/awdl.hpp"
#include "netiface/reachable.hpp"

namespace ks::netiface {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using ks::testing::captured_log;
using ks::testing::LogLine;

// Flags default to up and running, so only the address and name decide a case; the AWDL table
// passes IFF_UP alone to see a link that is not running turned away.
InterfaceEntry entry(std::string name, const char* addr, unsigned flags = IFF_UP | IFF_RUNNING) {
  return {std::move(name), flags, make_address(addr)};
}

// Turned into strings so a failed EXPECT_EQ prints readable addresses and can be compared with
// plain literals.
std::vector<std::string> dotted(const std::vector<boost::asio::ip::address_v4>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

// take() drains the capture, as the second read in the first test shows: it sees only the lines
// logged after the first read. The prefix filter drops lines from other modules.
std::vector<LogLine> netiface_lines() {
  auto all = captured_log().take();
  std::vector<LogLine> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [](const LogLine& l) { return l.text.starts_with("kestrown_server::netiface: "); });
  return out;
}

class Reachable : public ::testing::Test {
 protected:
  // Drains whatever was captured before this test ran, so each test counts only its own lines.
  void SetUp() override {
    captured_log();
    netiface_lines();
  }
  // One report per test, shared by every choose_reachable call in it; it is what lets a later call
  // see that the list was already announced.
  AddressReport report;
};

// Loopback is dropped without a word, while docker0 is dropped with a DEBUG line naming it and the
// reason. A second call with the same input repeats only that DEBUG line and does not announce the
// list again.
TEST_F(Reachable, DockerIsDroppedAndTheListIsAnnouncedOnce) {
  Result<std::vector<InterfaceEntry>> ifs =
      std::vector{entry("lo", "127.0.0.1"), entry("eth0", "192.168.1.20"), entry("docker0", "172.17.0.1")};
  auto probe = make_address_v4("192.168.1.20");

  EXPECT_EQ(dotted(choose_reachable(probe, ifs, report)), std::vector<std::string>{"192.168.1.20"});
  auto first = netiface_lines();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].level, "DEBUG");
  EXPECT_EQ(first[0].text,
            "kestrown_server::netiface: ignoring addresses a phone cannot reach: docker0 (172.17.0.1), virtual");
  EXPECT_EQ(first[1].level, "INFO");
  EXPECT_EQ(first[1].text, "kestrown_server::netiface: reachable addresses: 192.168.1.20 (eth0)");

  EXPECT_EQ(dotted(choose_reachable(probe, ifs, report)), std::vector<std::string>{"192.168.1.20"});
  auto second = netiface_lines();
  ASSERT_EQ(second.size(), 1u) << "the unchanged list is not announced again";
  EXPECT_EQ(second[0].level, "DEBUG");
}

// A probe found among the addresses moves to the front; with no probe, the enumeration order
// stands. The three calls produce only two different orders, so only two INFO lines appear.
TEST_F(Reachable, ProbeAddressComesFirstOtherwiseEnumerationOrder) {
  Result<std::vector<InterfaceEntry>> ifs =
      std::vector{entry("eth0", "192.168.1.20"), entry("eth1", "192.168.7.3"), entry("wlan0", "10.0.0.5")};
  EXPECT_EQ(dotted(choose_reachable(make_address_v4("10.0.0.5"), ifs, report)),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "192.168.7.3"}));
  EXPECT_EQ(dotted(choose_reachable(std::nullopt, ifs, report)),
            (std::vector<std::string>{"192.168.1.20", "192.168.7.3", "10.0.0.5"}));
  // An unusable probe counts as none.
  EXPECT_EQ(dotted(choose_reachable(make_address_v4("127.0.0.1"), ifs, report)),
            (std::vector<std::string>{"192.168.1.20", "192.168.7.3", "10.0.0.5"}));
  auto lines = netiface_lines();
  ASSERT_EQ(lines.size(), 2u) << "announced at the first call and at the change of order";
  EXPECT_EQ(lines[0].text,
            "kestrown_server::netiface: reachable addresses: 10.0.0.5 (wlan0), 192.168.1.20 (eth0), 192.168.7.3 (eth1)");
  EXPECT_EQ(lines[1].text,
            "kestrown_server::netiface: reachable addresses: 192.168.1.20 (eth0), 192.168.7.3 (eth1), 10.0.0.5 (wlan0)");
}

// Matching ignores case ("Docker0", "PODMAN1") and also finds names inside longer ones
// ("my-zerotier", "xLoopBack"). "br0" and "bridge0" stay ordinary while "br-1a2b" is virtual.
// "ÄTH0" is neither lowered nor matched.
TEST(VirtualNames, MatchedAfterLowerCasing) {
  struct Case {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"Docker0", true},   {"vEthernet (WSL)", true}, {"br0", false},        {"bridge0", false},
      {"br-1a2b", true},   {"tunnel0", true},         {"my-zerotier", true}, {"eth0", false},
      {"wlp3s0", false},   {"enp0s31f6", false},      {"wg0", true},         {"Tailscale", true},
      {"PODMAN1", true},   {"ÄTH0", false},           {"xLoopBack", true},   {"veth12", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_interface(c.name), c.is_virtual) << c.name;
}

TEST_F(Reachable, UnusableAndIpv6AddressesAreSkippedSilently) {
  Result<std::vector<InterfaceEntry>> ifs = std::vector{
      entry("eth0", "169.254.3.4"), entry("eth0", "127.0.0.2"),     entry("eth0", "0.0.0.0"),
      entry("eth0", "255.255.255.255"), entry("eth0", "fe80::1"),  entry("wlan6", "2001:db8::5"),
      entry("eth0", "192.168.1.20"), entry("eth0", "192.168.1.21"), entry("eth0", "169.253.0.1")};
  EXPECT_EQ(dotted(choose_reachable(std::nullopt, ifs, report)),
            (std::vector<std::string>{"192.168.1.20", "192.168.1.21", "169.253.0.1"}));
  auto lines = netiface_lines();
  ASSERT_EQ(lines.size(), 1u) << "no DEBUG line: nothing virtual was dropped";
  EXPECT_EQ(lines[0].text,
            "kestrown_server::netiface: reachable addresses: 192.168.1.20 (eth0), 192.168.1.21 (eth0), "
            "169.253.0.1 (eth0)");
}

// With only a tunnel left, the list is empty, so the probe becomes the fallback. The DEBUG and
// WARN lines come on every call, but "none" is announced only on the first, since the empty list
// does not change.
TEST_F(Reachable, OnlyATunnelFallsBackToTheProbeAddressEveryCall) {
  Result<std::vector<InterfaceEntry>> ifs = std::vector{entry("lo", "127.0.0.1"), entry("tun0", "10.8.0.2")};
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(dotted(choose_reachable(make_address_v4("10.8.0.2"), ifs, report)),
              std::vector<std::string>{"10.8.0.2"});
    auto lines = netiface_lines();
    std::vector<std::string> texts;
    for (auto& l : lines) texts.push_back(l.level + " " + l.text);
    std::vector<std::string> expected{
        "DEBUG kestrown_server::netiface: ignoring addresses a phone cannot reach: tun0 (10.8.0.2), virtual"};
    if (call == 0) expected.push_back("INFO kestrown_server::netiface: reachable addresses: none");
    expected.push_back("WARN kestrown_server::netiface: no ordinary interface found; falling back to 10.8.0.2");
    EXPECT_EQ(texts, expected) << "call " << call;
  }
}

// A failed enumeration logs its error as WARN and gives the same empty list as before, so "none"
// is not announced a second time: two lines in all.
TEST_F(Reachable, NoNetworkAtAllGivesNothing) {
  Result<std::vector<InterfaceEntry>> ifs = std::vector{entry("lo", "127.0.0.1"), entry("lo", "::1")};
  EXPECT_TRUE(choose_reachable(std::nullopt, ifs, report).empty());
  Result<std::vector<InterfaceEntry>> failed = Error("Operation not permitted (os error 1)");
  EXPECT_TRUE(choose_reachable(std::nullopt, failed, report).empty());
  auto lines = netiface_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "kestrown_server::netiface: reachable addresses: none");
  EXPECT_EQ(lines[1].level, "WARN");
  EXPECT_EQ(lines[1].text,
            "kestrown_server::netiface: could not enumerate network interfaces: Operation not permitted (os error 1)");
  // A failed enumeration still leaves the probe address.
  EXPECT_EQ(dotted(choose_reachable(make_address_v4("192.168.4.4"), failed, report)),
            std::vector<std::string>{"192.168.4.4"});
}

// The name must start with a lowercase "awdl" ("AWDL0" and "awd" fail), the link must be running,
// and the address must be IPv6 link-local fe80::/10 (febf::9 passes, fec0::9 fails). When several
// entries qualify, the first in order wins: awdl1's fe80::2 before awdl0's fe80::3.
TEST(Awdl, FirstRunningLinkLocalOfAnAwdlInterface) {
  const unsigned running = IFF_UP | IFF_RUNNING;
  struct Case {
    std::vector<InterfaceEntry> entries;
    std::optional<std::string> expected;
  } cases[] = {
      {{entry("awdl0", "fe80::1", running)}, "fe80::1"},
      {{entry("AWDL0", "fe80::1", running)}, std::nullopt},
      {{entry("awd", "fe80::1", running)}, std::nullopt},
      {{entry("awdl0", "fe80::1", IFF_UP)}, std::nullopt},
      {{entry("awdl0", "2001:db8::1", running)}, std::nullopt},
      {{entry("awdl0", "192.168.1.2", running)}, std::nullopt},
      {{entry("awdl0", "febf::9", running)}, "febf::9"},
      {{entry("awdl0", "fec0::9", running)}, std::nullopt},
      {{entry("eth0", "fe80::7", running), entry("awdl0", "2001:db8::1", running),
        entry("awdl1", "fe80::2", running), entry("awdl0", "fe80::3", running)},
       "fe80::2"},
  };
  for (const auto& c : cases) {
    auto got = find_awdl_link_local(c.entries);
    std::optional<std::string> text;
    if (got) text = got->to_string();
    // The first entry's name and address identify the failing case.
    EXPECT_EQ(text, c.expected) << c.entries.front().name << " " << c.entries.front().addr.to_string();
  }
}

// The address offered on the banner, the page and in the QR code.
TEST(PrimaryAddress, IPv4FirstThenIPv6InBracketsThenLoopback) {
  using boost::asio::ip::make_address_v4;
  using boost::asio::ip::make_address_v6;
  const auto v4 = std::vector{make_address_v4("192.168.1.20"), make_address_v4("10.0.0.5")};
  const auto v6 = std::vector{make_address_v6("2001:db8:60::1"), make_address_v6("fd00::5")};
  // The first IPv4 address wins. IPv6 is used only when there is no IPv4 and is bracketed so it
  // can be followed by a port, and with neither the answer is loopback.
  EXPECT_EQ(primary_address_of(v4, v6), "192.168.1.20");
  EXPECT_EQ(primary_address_of({}, v6), "[2001:db8:60::1]");
  EXPECT_EQ(primary_address_of(v4, {}), "192.168.1.20");
  EXPECT_EQ(primary_address_of({}, {}), "127.0.0.1");
}

// The real system calls, run by the test below inside a network namespace of its own: first
// loopback alone, then an ordinary and a virtual interface (the two ends of a veth pair), then a default route, set up with `ip`.
TEST(ReachableOnThisMachine, DISABLED_InsideOwnNamespace) {
  // Prepends "ip" and requires exit status 0; the message shows the subcommand and its first
  // argument.
  auto ip = [](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    ASSERT_EQ(ks::testing::run_program(args).status, 0) << args[1] << " " << args[2];
  };
  ip({"link", "set", "lo", "up"});
  // With loopback alone there is no route, so no probe, no reachable address, and the primary
  // address falls back to loopback.
  EXPECT_FALSE(route_probe_address().has_value());
  EXPECT_TRUE(reachable_ipv4_addrs().empty());
  EXPECT_EQ(primary_address(), "127.0.0.1");

  // Both ends of one veth pair, so the two links differ only by name: eth7 counts as ordinary and
  // docker0 as virtual. eth7's two addresses come back in the order they were added.
  ip({"link", "add", "eth7", "type", "veth", "peer", "name", "docker0"});
  ip({"addr", "add", "198.51.100.9/24", "dev", "docker0"});
  ip({"addr", "add", "198.51.100.7/24", "dev", "eth7"});
  ip({"addr", "add", "198.51.100.8/24", "dev", "eth7"});
  ip({"link", "set", "docker0", "up"});
  ip({"link", "set", "eth7", "up"});
  EXPECT_EQ(dotted(reachable_ipv4_addrs()), (std::vector<std::string>{"198.51.100.7", "198.51.100.8"}));

  // A default route whose source is the second address makes that address the probe, which then
  // moves to the front of the list.
  ip({"route", "add", "default", "via", "198.51.100.1", "src", "198.51.100.8", "dev", "eth7"});
  auto probe = route_probe_address();
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->to_string(), "198.51.100.8");
  EXPECT_EQ(dotted(reachable_ipv4_addrs()), (std::vector<std::string>{"198.51.100.8", "198.51.100.7"}));
  EXPECT_EQ(primary_address(), "198.51.100.8");

  // The raw enumeration still lists docker0; the dropping happens only when choosing.
  auto entries = enumerate_interfaces();
  ASSERT_TRUE(entries.ok());
  bool saw_docker = std::any_of(entries->begin(), entries->end(), [](const InterfaceEntry& e) {
    return e.name == "docker0" && e.addr.is_v4() && e.addr.to_v4().to_string() == "198.51.100.9";
  });
  EXPECT_TRUE(saw_docker);
  EXPECT_FALSE(awdl_link_local().has_value());
}

// Skipped where unshare -n fails. Otherwise this same executable, found through /proc/self/exe,
// runs only the disabled test above in a new namespace. The gtest summary line is checked too, so
// a filter that matched nothing cannot pass silently.
TEST(ReachableOnThisMachine, RealEnumerationAndRouteProbe) {
  if (ks::testing::run_program({"unshare", "-n", "true"}).status != 0)
    GTEST_SKIP() << "no right to make a network namespace";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = ks::testing::run_program({"unshare", "-n", self,
                                         "--gtest_filter=ReachableOnThisMachine.DISABLED_InsideOwnNamespace",
                                         "--gtest_also_run_disabled_tests"});
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.out;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace ks::netiface
