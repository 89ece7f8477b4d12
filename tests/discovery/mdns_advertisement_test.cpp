/*
 * Tests naming, record building and interface choice for the mDNS advertisement.
 * make_instance_name and fit_label cut names to one 63-byte DNS label without splitting a UTF-8
 * character, and in these cases add a port suffix for ports other than 1978. make_host_name turns
 * the system host name into one name under .local. build_service_info produces the service record
 * with its TXT pairs, and choose_links with on_link picks which interfaces can carry that record.
 */
#include "discovery/advertisement.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include "discovery/dns_label.hpp"
#include "discovery/mdns_links.hpp"

namespace ks::discovery {
namespace {

IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }

TEST(MdnsAdvertisement, LongNamesAreCutToOneLabelAtACharacter) {
  // Two-, three- and four-byte UTF-8 sequences, used to check that cuts fall between whole
  // characters.
  const std::string e_acute = "\xC3\xA9", snowman = "\xE2\x98\x83", emoji = "\xF0\x9F\x98\x80";
  struct {
    std::string name;
    uint16_t port;
    std::string expect;
  } cases[] = {
      {std::string(63, 'a'), 1978, std::string(63, 'a')},
      {std::string(64, 'a'), 1978, std::string(63, 'a')},
      {std::string(60, 'a'), 2500, std::string(51, 'a') + " (port 2500)"},
      {std::string(50, 'a'), 0, std::string(50, 'a') + " (port 0)"},
      {std::string(200, 'a'), 65535, std::string(50, 'a') + " (port 65535)"},
      // 62 bytes then a two-byte character: it does not fit and is left out whole.
      {std::string(62, 'a') + e_acute, 1978, std::string(62, 'a')},
      {std::string(61, 'a') + e_acute, 1978, std::string(61, 'a') + e_acute},
      {std::string(49, 'a') + snowman + "b", 65535, std::string(49, 'a') + " (port 65535)"},
      {std::string(47, 'a') + emoji + "b", 2000, std::string(47, 'a') + emoji + " (port 2000)"},
      {std::string(48, 'a') + emoji, 2000, std::string(48, 'a') + " (port 2000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_instance_name(c.name, c.port), c.expect) << c.name << " " << c.port;
    EXPECT_LE(make_instance_name(c.name, c.port).size(), 63u);
  }
  // The cut itself, with the room a suffix leaves.
  EXPECT_EQ(fit_label(snowman + snowman, std::string(58, 'x')), snowman + std::string(58, 'x'));
  // 2 bytes of room is less than one snowman, so the name part becomes empty.
  EXPECT_EQ(fit_label(snowman, std::string(61, 'x')), std::string(61, 'x'));
  // A 63-byte suffix leaves no room at all, so "abc" is dropped entirely.
  EXPECT_EQ(fit_label("abc", std::string(63, 'x')), std::string(63, 'x'));
}

TEST(MdnsAdvertisement, InstanceAndHostNames) {
  EXPECT_EQ(make_instance_name("Desk", 1978), "Desk");
  EXPECT_EQ(make_instance_name("Desk", 2000), "Desk (port 2000)");
  struct {
    std::optional<std::string> system;
    std::string expect;
  } hosts[] = {{"desk", "desk.local."},
               {"desk.local", "desk.local."},
               {"desk.local.local", "desk.local."},
               {"desk.localdomain", "desk.localdomain.local."},
               {std::string(64, 'h'), std::string(63, 'h') + ".local."},
               {std::string(64, 'h') + ".local", std::string(63, 'h') + ".local."},
               {"a." + std::string(64, 'h'), "a." + std::string(63, 'h') + ".local."},
               {std::nullopt, "tovalink.local."}};
  for (const auto& h : hosts) EXPECT_EQ(make_host_name(h.system), h.expect) << h.system.value_or("(none)");
  auto s = make_advertised_service("Desk", 2000, "id-1", "desk");
  EXPECT_EQ(s.instance_name, "Desk (port 2000)");
  EXPECT_EQ(s.host_name, "desk.local.");
  // os and ver are not taken from the arguments.
  EXPECT_EQ(s.os, "linux");
  EXPECT_EQ(s.ver, "0.1.0");
  EXPECT_EQ(s.port, 2000);
}

TEST(MdnsAdvertisement, ServiceInfoCarriesTheFourTxtKeysInOrder) {
  auto s = make_advertised_service("Desk", 1978, "id-1", "desk");
  auto rec = build_service_info(s, {ip("192.168.1.20")});
  ASSERT_TRUE(rec.ok()) << rec.error().full();
  EXPECT_EQ(rec->service_type.text(), "_tovalink._tcp.local.");
  EXPECT_EQ(rec->instance.text(), "Desk._tovalink._tcp.local.");
  EXPECT_EQ(rec->host.text(), "desk.local.");
  EXPECT_EQ(rec->port, 1978);
  EXPECT_EQ(rec->txt, (TxtPairs{{"proto", "1"}, {"os", "linux"}, {"ver", "0.1.0"}, {"id", "id-1"}}));
  // Explicit addresses leave auto_addresses false, while an empty list sets it true.
  EXPECT_FALSE(rec->auto_addresses);
  auto empty = build_service_info(s, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->auto_addresses);

  // Assigning instance_name directly skips the cut, so 70 bytes cannot fit one label and building
  // fails with that context.
  s.instance_name = std::string(70, 'x');
  auto refused = build_service_info(s, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "building service info");
}

TEST(MdnsAdvertisement, JoinAddressesUsesTheUsualTextForms) {
  EXPECT_EQ(join_addresses({}), "");
  EXPECT_EQ(join_addresses({ip("192.168.1.20")}), "192.168.1.20");
  EXPECT_EQ(join_addresses({ip("192.168.1.20"), ip("fe80:0:0:0:0:0:0:1"), ip("2001:db8::a:0:0:1")}),
            "192.168.1.20, fe80::1, 2001:db8::a:0:0:1");
}

Link link(unsigned index, const char* name, unsigned flags, std::vector<const char*> addrs) {
  Link l{index, name, flags, {}};
  for (const char* a : addrs) {
    auto addr = ip(a);
    // A /24 mask for IPv4 and a /64 mask for IPv6, which on_link uses to decide which addresses
    // share the link.
    l.addrs.push_back({addr, addr.is_v4() ? ip("255.255.255.0") : ip("ffff:ffff:ffff:ffff::")});
  }
  return l;
}

TEST(MdnsAdvertisement, ResponderServesOnlyLinksThatCanCarryTheRecord) {
  constexpr unsigned up = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  std::vector<Link> links = {
      link(1, "lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, {"127.0.0.1"}),
      link(2, "eth0", up, {"192.168.1.20", "fe80::2"}),
      link(3, "wlan0", IFF_UP | IFF_MULTICAST, {"10.0.0.5"}),  // no carrier
      link(4, "docker0", up, {"172.17.0.1"}),
      link(5, "awdl0", up, {"fe80::1"}),
      link(6, "ptp0", IFF_UP | IFF_RUNNING, {"10.9.0.1"}),  // no multicast
  };
  auto s = make_advertised_service("Desk", 1978, "id", "desk");
  auto explicit_rec = *build_service_info(s, {ip("192.168.1.20"), ip("fe80::1")});
  // lo, wlan0 without carrier and ptp0 without multicast drop out, and docker0 holds neither
  // requested address; eth0 publishes only the requested IPv4 address, not fe80::2.
  auto chosen = choose_links(links, explicit_rec, true);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].link.name, "eth0");
  EXPECT_EQ(chosen[0].published, (std::vector<IpAddress>{ip("192.168.1.20")}));
  EXPECT_EQ(chosen[1].link.name, "awdl0");
  EXPECT_EQ(chosen[1].published, (std::vector<IpAddress>{ip("fe80::1")}));
  // With false, awdl0 is left out and only eth0 remains.
  EXPECT_EQ(choose_links(links, explicit_rec, false).size(), 1u);

  auto auto_rec = *build_service_info(s, {});
  auto all = choose_links(links, auto_rec, false);
  ASSERT_EQ(all.size(), 2u);
  // An automatic record publishes every address of an eligible link, so eth0 gives both of its
  // own, and docker0 now qualifies.
  EXPECT_EQ(all[0].published, (std::vector<IpAddress>{ip("192.168.1.20"), ip("fe80::2")}));
  EXPECT_EQ(all[1].link.name, "docker0");

  EXPECT_TRUE(on_link(links[1], ip("192.168.1.77")));
  EXPECT_FALSE(on_link(links[1], ip("192.168.2.77")));
  EXPECT_TRUE(on_link(links[1], ip("fe80::99")));
  EXPECT_FALSE(on_link(links[1], ip("2001:db8::1")));
}

}  // namespace
}  // namespace ks::discovery
