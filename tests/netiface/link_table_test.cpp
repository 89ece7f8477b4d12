/*
 * Tests LinkTable against a fake kernel whose link listing and carrier-counter dump the test swaps
 * between refreshes, with every call counted. refresh takes a new batch from both sources.
 * addresses() and links() then answer from that batch without asking the kernel again. A failed
 * listing keeps the previous links and returns the error. A failed dump still refreshes the links
 * but keeps the last counters for those that had one.
 */
#include "netiface/link_table.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

namespace ks::netiface {
namespace {

using boost::asio::ip::make_address;

// The link is up, running and multicast, and named eth plus its index. Each address gets a /24
// mask if it is IPv4 and a /64 mask if it is IPv6.
Link link(unsigned index, std::vector<const char*> addrs) {
  Link l{index, "eth" + std::to_string(index), IFF_UP | IFF_RUNNING | IFF_MULTICAST, {}};
  for (const char* a : addrs) l.addrs.push_back({make_address(a), make_address(a).is_v4() ? make_address("255.255.255.0") : make_address("ffff:ffff:ffff:ffff::")});
  return l;
}

// What the kernel would say, changed by the test between batches; each question counted.
struct FakeKernel {
  // Both are Results, so a test can make either source fail by assigning an Error to it.
  Result<std::vector<Link>> links = std::vector<Link>{};
  Result<CarrierCounts> counters = CarrierCounts{};
  int listings = 0, dumps = 0;

  LinkSources sources() {
    return {[this] {
              ++listings;
              return links;
            },
            [this] {
              ++dumps;
              return counters;
            }};
  }
};

// Returns the carrier counters in the order links() returns the links.
std::vector<uint32_t> counters_of(const LinkTable& table) {
  std::vector<uint32_t> out;
  for (const auto& l : table.links()) out.push_back(l.carrier_changes);
  return out;
}

TEST(LinkTable, AddressesAreThoseOfTheLastBatchAndReadingThemAsksTheKernelNothing) {
  FakeKernel kernel;
  kernel.links = std::vector{link(2, {"192.168.1.20", "fe80::2"}), link(3, {"10.0.0.5"})};
  LinkTable table(kernel.sources());
  ASSERT_TRUE(table.refresh().ok());
  EXPECT_EQ(table.addresses(),
            (std::vector{make_address("192.168.1.20"), make_address("fe80::2"), make_address("10.0.0.5")}));

  // However many packets ask, until the next batch of notices.
  kernel.links = std::vector{link(2, {"192.168.1.20"})};
  // A thousand reads after the listing changed still cost no listing and no dump. Both counts stay
  // at 1, from the single refresh.
  for (int i = 0; i < 1000; ++i) (void)table.addresses();
  EXPECT_EQ(kernel.listings, 1);
  EXPECT_EQ(kernel.dumps, 1);
  EXPECT_EQ(table.addresses().size(), 3u);

  ASSERT_TRUE(table.refresh().ok());
  EXPECT_EQ(table.addresses(), std::vector{make_address("192.168.1.20")});
  EXPECT_EQ(kernel.listings, 2);

  // A listing that fails keeps what was read last, and says so.
  kernel.links = Error("no interfaces today");
  auto failed = table.refresh();
  ASSERT_FALSE(failed.ok());
  // The error returned by refresh carries the listing's own message somewhere in its chain.
  EXPECT_NE(failed.error().full().find("no interfaces today"), std::string::npos) << failed.error().full();
  EXPECT_EQ(table.addresses(), std::vector{make_address("192.168.1.20")});
  ASSERT_EQ(table.links().size(), 1u);
}

TEST(LinkTable, AFailedCounterDumpKeepsTheLastCounters) {
  FakeKernel kernel;
  kernel.links = std::vector{link(2, {"192.168.1.20"}), link(3, {"10.0.0.5"})};
  kernel.counters = CarrierCounts{{2, 4}, {3, 9}};
  LinkTable table(kernel.sources());
  ASSERT_TRUE(table.refresh().ok());
  EXPECT_EQ(counters_of(table), (std::vector<uint32_t>{4, 9}));

  // The cases run in order on the same table, so each starts from what the one before it left.
  struct Case {
    const char* what;
    std::vector<Link> links;
    Result<CarrierCounts> counters;
    std::vector<uint32_t> expect;
  } cases[] = {
      {"the dump fails: nothing looks flapped", {link(2, {"192.168.1.20"}), link(3, {"10.0.0.5"})},
       Error("recv: ENOBUFS"), {4, 9}},
      {"it fails again with a new address: the links are fresh, the counters still the last",
       {link(2, {"192.168.1.20", "192.168.1.21"}), link(3, {"10.0.0.5"})}, Error("recv: ENOBUFS"), {4, 9}},
      {"a link new while the dump fails has no counter yet", {link(2, {"192.168.1.20"}), link(5, {"10.0.1.5"})},
       Error("recv: ENOBUFS"), {4, 0}},
      {"a dump that works again moves them", {link(2, {"192.168.1.20"}), link(3, {"10.0.0.5"})},
       CarrierCounts{{2, 6}, {3, 9}}, {6, 9}},
      {"a kernel that stops counting a link: 0, as for one that never did", {link(2, {"192.168.1.20"})},
       CarrierCounts{{3, 9}}, {0}},
  };
  // With the dump failing, link 2 keeps its 4 and the new link 5 gets 0. In the last case the dump
  // works but lacks link 2, so link 2 reads 0 rather than keeping its earlier 6.
  for (auto& c : cases) {
    kernel.links = c.links;
    kernel.counters = c.counters;
    EXPECT_TRUE(table.refresh().ok()) << c.what;
    EXPECT_EQ(counters_of(table), c.expect) << c.what;
    // The link list follows the listing every time, even when the dump fails.
    EXPECT_EQ(table.links().size(), c.links.size()) << c.what;
  }
}

}  // namespace
}  // namespace ks::netiface
