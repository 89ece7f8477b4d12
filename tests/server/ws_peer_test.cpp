/*
 * Tests three helpers applied to a peer's address. is_local_peer accepts fixed private, loopback
 * and link-local ranges and, given the computer's links, any address on the subnet of one of their
 * addresses. peer_text writes an endpoint as text, and pin_peer_key reduces an address to a text
 * key. IPv4-mapped addresses are judged and keyed as the IPv4 address they carry, while peer_text
 * keeps the mapped form.
 */
#include "server/peer.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

using boost::asio::ip::make_address;

TEST(WsPeer, LocalRangesAreAcceptedAndEverythingElseRefused) {
  const struct {
    const char* addr;
    bool local;
  } cases[] = {
      {"10.1.2.3", true},        {"127.0.0.1", true},      {"169.254.7.7", true},   {"172.16.0.1", true},
      {"172.31.255.255", true},  {"192.168.0.9", true},    {"::1", true},           {"fe80::1", true},
      {"febf::1", true},         {"fd12::3", true},        {"fc00::1", true},       {"::ffff:192.168.1.5", true},
      {"::ffff:127.0.0.1", true}, {"172.32.0.1", false},   {"172.15.0.1", false},   {"100.64.0.1", false},
      {"8.8.8.8", false},        {"0.0.0.0", false},       {"198.51.100.5", false}, {"169.253.1.1", false},
      {"192.169.0.1", false},    {"11.0.0.1", false},      {"::", false},           {"::2", false},
      {"fec0::1", false},        {"2001:db8::1", false},   {"::ffff:8.8.8.8", false}, {"::192.168.1.5", false},
      {"fe00::1", false},        {"::ffff:0.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_peer(make_address(c.addr), {}), c.local) << c.addr;
}

// lan0 holds 198.51.100.1/25 and 2001:db8:50::1/64, wan0 a lone 203.0.113.7/32.
std::vector<netiface::Link> these_links() {
  auto a = [](const char* s) { return make_address(s); };
  return {{2, "lan0", 0, {{a("198.51.100.1"), a("255.255.255.128")}, {a("2001:db8:50::1"), a("ffff:ffff:ffff:ffff::")}}},
          {3, "wan0", 0, {{a("203.0.113.7"), a("255.255.255.255")}}}};
}

TEST(WsPeer, PeersOnTheSubnetOfOneOfOurAddressesAreLocal) {
  const auto links = these_links();
  const struct {
    const char* addr;
    bool local;
  } cases[] = {
      {"198.51.100.5", true},         {"198.51.100.127", true},   {"198.51.100.128", false},  // the /25 ends at .127
      {"198.51.101.5", false},        {"::ffff:198.51.100.5", true}, {"::ffff:198.51.100.200", false},
      {"2001:db8:50::5", true},       {"2001:db8:50:0:ffff::1", true}, {"2001:db8:51::5", false},
      {"2001:db8:50:1::5", false},    {"203.0.113.7", true},      {"203.0.113.8", false},  // /32: only the address itself
      {"8.8.8.8", false},             {"192.168.4.4", true},      {"2001:db9::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_peer(make_address(c.addr), links), c.local) << c.addr;
  // A peer's scope id does not hide it from the subnet.
  auto scoped = make_address("2001:db8:50::9").to_v6();
  // The scoped copy of an address inside lan0's /64 must still match that subnet.
  scoped.scope_id(2);
  EXPECT_TRUE(is_local_peer(scoped, links));
}

TEST(WsPeer, PeerTextNamesTheAddressAndPort) {
  using boost::asio::ip::tcp;
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("192.168.1.5"), 50000)), "192.168.1.5:50000");
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("::1"), 1978)), "[::1]:1978");
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(3);
  // The scope id follows a % inside the brackets, before the port.
  EXPECT_EQ(peer_text(tcp::endpoint(scoped, 7)), "[fe80::1%3]:7");
  // peer_text keeps the IPv4-mapped form as given, whereas pin_peer_key unmaps it.
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("::ffff:10.0.0.1"), 9)), "[::ffff:10.0.0.1]:9");
}

TEST(WsPeer, TheKeyIsTheWholeAddressSoANeighbourOnTheSame64IsSomeoneElse) {
  const struct {
    const char* addr;
    const char* key;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},     {"::ffff:192.168.1.5", "192.168.1.5"}, {"fd00:1:2:3::7", "fd00:1:2:3::7"},
      {"fd00:1:2:3::8", "fd00:1:2:3::8"}, {"::1", "::1"},                        {"fe80::1", "fe80::1"},
  };
  // IPv6 keys keep the whole address, so fd00:1:2:3::7 and ::8 on the same /64 get different keys.
  for (const auto& c : cases) EXPECT_EQ(pin_peer_key(make_address(c.addr)), c.key) << c.addr;
  // Without its scope.
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(3);
  // The scope id is dropped, so fe80::1 gives one key whatever interface it came in on.
  EXPECT_EQ(pin_peer_key(scoped), "fe80::1");
}

}  // namespace
}  // namespace ks
