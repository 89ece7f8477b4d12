#include "netiface/link_events.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <linux/if_link.h>

#include <cstring>

#include <gtest/gtest.h>

#include "../discovery/mdns_netns.hpp"

namespace ks::netiface {
namespace {

// One netlink message of `type` with `body` as its fixed header, padded as the kernel pads it.
template <class Body>
void append(std::vector<uint8_t>& out, uint16_t type, const Body& body, uint32_t claimed_extra = 0) {
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof body)) + claimed_extra;
  size_t at = out.size();
  out.resize(at + NLMSG_SPACE(sizeof body));
  std::memcpy(out.data() + at, &h, sizeof h);
  std::memcpy(out.data() + at + NLMSG_HDRLEN, &body, sizeof body);
}

ifinfomsg link(int index, unsigned flags) {
  ifinfomsg i{};
  i.ifi_family = AF_UNSPEC;
  i.ifi_index = index;
  i.ifi_flags = flags;
  return i;
}

ifaddrmsg address(int family, unsigned index, uint8_t scope, uint8_t flags) {
  ifaddrmsg a{};
  a.ifa_family = static_cast<uint8_t>(family);
  a.ifa_index = index;
  a.ifa_scope = scope;
  a.ifa_flags = flags;
  return a;
}

TEST(LinkEvents, TellsLinksThatWentDownWereRemovedAndIpv6ThatBecameUsable) {
  constexpr unsigned running = IFF_UP | IFF_RUNNING;
  std::vector<uint8_t> batch;
  append(batch, RTM_NEWLINK, link(2, running));             // up: nothing to remember
  append(batch, RTM_NEWLINK, link(3, IFF_UP));               // carrier lost
  append(batch, RTM_DELLINK, link(4, running));              // removed
  append(batch, RTM_NEWLINK, link(3, IFF_UP));               // told twice, kept once
  append(batch, RTM_NEWADDR, address(AF_INET6, 2, RT_SCOPE_LINK, IFA_F_TENTATIVE));  // still in DAD
  append(batch, RTM_NEWADDR, address(AF_INET6, 5, RT_SCOPE_LINK, IFA_F_PERMANENT));
  append(batch, RTM_NEWADDR, address(AF_INET6, 6, RT_SCOPE_UNIVERSE, 0));  // not what multicast leaves from
  append(batch, RTM_NEWADDR, address(AF_INET6, 7, RT_SCOPE_LINK, IFA_F_DADFAILED));
  append(batch, RTM_NEWADDR, address(AF_INET, 8, RT_SCOPE_LINK, 0));
  append(batch, RTM_NEWLINK, link(0, IFF_UP));  // no such index
  append(batch, RTM_NEWLINK, link(4, running));  // made again under the same index: still removed once
  auto bridge_port = link(10, running);
  bridge_port.ifi_family = AF_BRIDGE;  // left its bridge, still there
  append(batch, RTM_DELLINK, bridge_port);
  LinkEvents events;
  read_link_events(batch, events);
  EXPECT_EQ(events.went_down, (std::vector<unsigned>{3, 4, 10}));
  EXPECT_EQ(events.removed, (std::vector<unsigned>{4}));
  EXPECT_EQ(events.ipv6_ready, (std::vector<unsigned>{5}));

  // A later batch adds to what is gathered.
  std::vector<uint8_t> more;
  append(more, RTM_NEWLINK, link(9, 0));
  read_link_events(more, events);
  EXPECT_EQ(events.went_down, (std::vector<unsigned>{3, 4, 10, 9}));
}

TEST(LinkEvents, MalformedMessagesAreSkippedWithoutReadingPastTheDatagram) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"a header cut short", {16, 0, 0, 0, RTM_NEWLINK, 0}});
  std::vector<uint8_t> long_claim;
  append(long_claim, RTM_NEWLINK, link(3, 0), 4096);  // claims more than there is
  cases.push_back({"a length beyond the end", long_claim});
  std::vector<uint8_t> short_body;
  nlmsghdr h{};
  h.nlmsg_type = RTM_NEWLINK;
  h.nlmsg_len = NLMSG_HDRLEN + 4;  // less than an ifinfomsg
  short_body.resize(NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(short_body.data(), &h, sizeof h);
  cases.push_back({"a body too short for its type", short_body});
  std::vector<uint8_t> zero_length;  // a down notice that claims no length: never moved past, never read
  append(zero_length, RTM_NEWLINK, link(3, 0));
  zero_length[0] = zero_length[1] = zero_length[2] = zero_length[3] = 0;
  cases.push_back({"a length of zero", zero_length});
  for (const auto& c : cases) {
    LinkEvents events;
    read_link_events(c.bytes, events);
    EXPECT_TRUE(events.went_down.empty() && events.ipv6_ready.empty()) << c.what;
  }
}

// A link message with the attributes (type, 4-byte value) after its header; `cut` bytes fewer at the end.
std::vector<uint8_t> link_with(int index, std::vector<std::pair<uint16_t, uint32_t>> attrs, size_t cut = 0) {
  std::vector<uint8_t> body(NLMSG_ALIGN(sizeof(ifinfomsg)));
  auto info = link(index, IFF_UP | IFF_RUNNING);
  std::memcpy(body.data(), &info, sizeof info);
  for (auto [type, value] : attrs) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(sizeof value)), type};
    size_t at = body.size();
    body.resize(at + RTA_SPACE(sizeof value));
    std::memcpy(body.data() + at, &a, sizeof a);
    std::memcpy(body.data() + at + RTA_LENGTH(0), &value, sizeof value);
  }
  body.resize(body.size() - cut);
  nlmsghdr h{};
  h.nlmsg_type = RTM_NEWLINK;
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  std::vector<uint8_t> out(NLMSG_HDRLEN);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  out.resize(NLMSG_ALIGN(out.size()));
  return out;
}

TEST(LinkEvents, ReadsEachLinksCarrierCounter) {
  std::vector<uint8_t> batch;
  for (auto part : {link_with(2, {{IFLA_MTU, 1500}, {IFLA_CARRIER_CHANGES, 7}}),
                    link_with(3, {{IFLA_CARRIER_CHANGES, 1}}),
                    link_with(4, {{IFLA_MTU, 1500}}),                        // none: left out
                    link_with(5, {{IFLA_CARRIER_CHANGES, 9}}, 2),            // the value cut short
                    link_with(0, {{IFLA_CARRIER_CHANGES, 3}})})              // no such index
    batch.insert(batch.end(), part.begin(), part.end());
  CarrierCounts counts;
  read_carrier_counts(batch, counts);
  EXPECT_EQ(counts, (CarrierCounts{{2, 7}, {3, 1}}));
  // An attribute that claims more than its message holds ends the reading of that message only.
  auto bad = link_with(6, {{IFLA_CARRIER_CHANGES, 5}});
  bad[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 200;
  auto good = link_with(7, {{IFLA_CARRIER_CHANGES, 2}});
  bad.insert(bad.end(), good.begin(), good.end());
  read_carrier_counts(bad, counts);
  EXPECT_EQ(counts, (CarrierCounts{{2, 7}, {3, 1}, {7, 2}}));
}

TEST(LinkEvents, TheKernelsCounterMovesOnEveryCarrierChange) {
  ks::testing::NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  ASSERT_TRUE(ns.running());
  auto lan0 = [&] {
    return ns.in(ns.a(), [] {
      auto counts = carrier_counts();
      EXPECT_TRUE(counts.ok());
      unsigned index = if_nametoindex("lan0");
      return counts && counts->count(index) ? std::optional<uint32_t>(counts->at(index)) : std::nullopt;
    });
  };
  auto before = lan0();
  ASSERT_TRUE(before);
  // Down and up twice, faster than the kernel's notices: four changes whatever the flags say.
  for (const char* state : {"down", "up", "down", "up"})
    ASSERT_EQ(ks::testing::run_program({"ip", "-n", ns.b(), "link", "set", "lan1", state}), 0);
  EXPECT_EQ(lan0(), *before + 4);
}

}  // namespace
}  // namespace ks::netiface
