/*
 * Tests probing and conflict handling for the service's names. probe_message builds the probe for
 * a service record. conflicts_in decides whether received records contest the instance name or the
 * host name. lost_to_probe settles two simultaneous probes, and with_names renumbers the names.
 * OwnRecords bundles the service record, its records for the published addresses, and a callback
 * listing this computer's current addresses. Records that carry this computer's addresses, or this
 * computer's HINFO sent from one of its addresses, are not rivals.
 */
#include "discovery/mdns_probe.hpp"

#include <gtest/gtest.h>

namespace ks::discovery {
namespace {

using dns::Name;
// Dereferences from_text unchecked, so it is only given valid names.
Name name(const char* t) { return *Name::from_text(t); }
IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }

// The default is the instance "Desk" with host desk.local., port 2000 and TXT proto and id.
// Changing the port or id gives rival data under the same names.
ServiceRecord desk(uint16_t port = 2000, const char* id = "abc") {
  return *make_service_record("_tovalink._tcp.local.", "Desk", "desk.local.", {ip("198.51.100.1")}, port,
                              {{"proto", "1"}, {"id", id}});
}

// This computer: lan0 with 198.51.100.1 and a link-local address that only avahi publishes.
OwnRecords own(const ServiceRecord& rec = desk()) {
  return {rec, service_records(rec, std::vector{ip("198.51.100.1")}),
          [] { return std::vector{ip("198.51.100.1"), ip("fe80::1"), ip("127.0.0.1")}; }};
}

// An A record with cache-flush set. A TTL of 0 makes it a goodbye.
dns::Record a(const char* owner, std::array<uint8_t, 4> bytes, uint32_t ttl = 120) {
  return {name(owner), dns::kTypeA, dns::kClassIn, true, ttl, dns::AData{bytes}};
}

dns::Record record_of(const ServiceRecord& rec, uint16_t type) {
  for (const auto& r : service_records(rec, std::vector{ip("198.51.100.1")}))
    if (r.type == type) return r;
  return {};
}

TEST(MdnsProbe, AsksForEachUniqueNameAndProposesItsRecords) {
  auto m = probe_message(desk(), std::vector{ip("198.51.100.1")});
  EXPECT_FALSE(m.is_response());
  ASSERT_EQ(m.questions.size(), 2u);
  // The instance is asked first, then the host, both as ANY with the unicast-response bit clear.
  EXPECT_EQ(m.questions[0], (dns::Question{name("Desk._tovalink._tcp.local."), dns::kTypeAny, dns::kClassIn, false}));
  EXPECT_EQ(m.questions[1], (dns::Question{name("desk.local."), dns::kTypeAny, dns::kClassIn, false}));
  std::vector<uint16_t> types;
  for (const auto& r : m.authorities) {
    // The proposed records must also have cache-flush clear.
    types.push_back(r.type);
    EXPECT_FALSE(r.cache_flush);
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{dns::kTypeSrv, dns::kTypeTxt, dns::kTypeA}));  // no shared PTRs
  EXPECT_TRUE(m.answers.empty());
}

// Each case gives the expected instance and host verdicts. The sender decides whether a HINFO is
// this computer's own.
TEST(MdnsProbe, ConflictsAreLiveRecordsOfOurNamesWithDataOfTheirOwn) {
  dns::Record hinfo{name("desk.local."), 13, dns::kClassIn, true, 120, dns::RawData{{1, 'x', 1, 'y'}}};
  dns::Record other_srv = record_of(desk(2001), dns::kTypeSrv);
  dns::Record other_aaaa{name("desk.local."), dns::kTypeAaaa, dns::kClassIn, true, 120,
                         dns::AaaaData{ip("2001:db8:77::99").to_v6().to_bytes()}};
  const char* here = "198.51.100.1";      // sent by another responder of this computer
  const char* here_v6 = "fe80::1";        // the same over IPv6
  const char* elsewhere = "198.51.100.2";  // sent by another computer
  struct Case {
    const char* what;
    std::vector<dns::Record> records;
    const char* sender;
    bool instance, host;
  } cases[] = {
      {"our own records echoed", service_records(desk(), std::vector{ip("198.51.100.1")}), here, false, false},
      {"another port under our instance name", {other_srv}, elsewhere, true, false},
      {"another port under our instance name, sent from here", {other_srv}, here, true, false},
      {"another TXT under our instance name", {record_of(desk(2000, "xyz"), dns::kTypeTxt)}, elsewhere, true, false},
      {"another computer's address under our host name", {a("desk.local.", {198, 51, 100, 2})}, elsewhere, false, true},
      {"another computer's address, even sent from here", {a("desk.local.", {198, 51, 100, 2})}, here, false, true},
      {"another computer's IPv6 address, sent from here", {other_aaaa}, here_v6, false, true},
      {"the name in another case", {a("DESK.local.", {198, 51, 100, 2})}, elsewhere, false, true},
      {"an address of this computer (avahi beside us)", {a("desk.local.", {127, 0, 0, 1})}, elsewhere, false, false},
      {"its IPv6 link-local address too",
       {{name("desk.local."), dns::kTypeAaaa, dns::kClassIn, true, 120, dns::AaaaData{ip("fe80::1").to_v6().to_bytes()}}},
       here, false, false},
      {"the HINFO of this computer's avahi", {hinfo}, here, false, false},
      {"the same over IPv6", {hinfo}, here_v6, false, false},
      {"a HINFO of another computer of our host name", {hinfo}, elsewhere, false, true},
      {"this computer's HINFO beside another computer's address", {hinfo, a("desk.local.", {198, 51, 100, 2})}, here,
       false, true},
      {"a goodbye", {a("desk.local.", {198, 51, 100, 2}, 0)}, elsewhere, false, false},
      {"someone else's name", {a("laptop.local.", {198, 51, 100, 2})}, elsewhere, false, false},
      {"both at once", {other_srv, a("desk.local.", {198, 51, 100, 2})}, elsewhere, true, true},
  };
  for (const auto& c : cases) {
    auto got = conflicts_in(own(), c.records, ip(c.sender));
    EXPECT_EQ(got.instance, c.instance) << c.what;
    EXPECT_EQ(got.host, c.host) << c.what;
    // Each contested name contributes one record key, so the "both at once" case must give two.
    EXPECT_EQ(got.records.size(), size_t(c.instance) + size_t(c.host)) << c.what << ": one key per rival record";
  }
  auto both = conflicts_in(own(), {other_srv, a("desk.local.", {198, 51, 100, 2})}, ip(elsewhere));
  // The keys are those of the two rival records, in the order they appear here.
  EXPECT_EQ(both.records, (std::vector{record_key(other_srv), record_key(a("desk.local.", {198, 51, 100, 2}))}));
}

TEST(MdnsProbe, AnAddressOfThisComputerCountsAsOursFromTheMomentItIsHeld) {
  // avahi-daemon here announces an address the moment it is added: the one asked is the list of now.
  std::vector<IpAddress> held{ip("198.51.100.1")};
  int lookups = 0;
  // The callback counts its calls, so the test can check how often the address list is asked for.
  OwnRecords mine{desk(), service_records(desk(), std::vector{ip("198.51.100.1")}), [&] {
                    ++lookups;
                    return held;
                  }};
  auto added = a("desk.local.", {192, 168, 77, 11});
  dns::Record added_v6{name("desk.local."), dns::kTypeAaaa, dns::kClassIn, true, 120,
                       dns::AaaaData{ip("2001:db8:77::11").to_v6().to_bytes()}};
  EXPECT_TRUE(conflicts_in(mine, {added}, ip("198.51.100.1")).host) << "not held yet";
  held.push_back(ip("192.168.77.11"));
  held.push_back(ip("2001:db8:77::11"));
  // Once held, the same A record and the AAAA record are this computer's, and neither conflicts.
  EXPECT_FALSE(conflicts_in(mine, {added, added_v6}, ip("198.51.100.1")).any());
  // Dropped again: the same record now names another computer.
  held = {ip("198.51.100.1")};
  EXPECT_TRUE(conflicts_in(mine, {added_v6}, ip("198.51.100.1")).host);
  // Three calls so far, each with records that needed the address list, and one lookup each.
  EXPECT_EQ(lookups, 3) << "one lookup per batch of records";
  // Records that need no lookup (our own, another name, a goodbye) do not cost one.
  conflicts_in(mine, {record_of(desk(), dns::kTypeA), a("laptop.local.", {198, 51, 100, 2}),
                      a("desk.local.", {198, 51, 100, 2}, 0)},
               ip("198.51.100.1"));
  // Our own A record, another name and a goodbye are settled without asking for addresses, so the
  // count stays at 3.
  EXPECT_EQ(lookups, 3);
}

TEST(MdnsProbe, ASimultaneousProbeWithLaterDataWins) {
  // Builds a rival probe for our names that proposes the given IPv4 address and port.
  auto rival = [](std::array<uint8_t, 4> address, uint16_t port) {
    auto rec = desk(port);
    rec.addresses = {boost::asio::ip::address_v4(address)};
    return probe_message(rec, rec.addresses);
  };
  auto ours = std::vector{ip("198.51.100.1")};
  EXPECT_TRUE(lost_to_probe(own(), ours, rival({198, 51, 100, 9}, 2000), ip("198.51.100.9"))) << "a later address for our host name";
  EXPECT_FALSE(lost_to_probe(own(), ours, rival({198, 51, 100, 0}, 1999), ip("198.51.100.9"))) << "our data is later: theirs is ignored";
  // Both names contested: one comparison over all of them, so the two sides never both give way.
  EXPECT_TRUE(lost_to_probe(own(), ours, rival({198, 51, 100, 9}, 1999), ip("198.51.100.9")));
  EXPECT_FALSE(lost_to_probe(own(desk(1999)), ours, [&] {
    auto rec = desk(2000);
    rec.addresses = {ip("198.51.100.0")};
    return probe_message(rec, rec.addresses);
  }(), ip("198.51.100.9")));
  // Our own probe looped back, and one that only proposes this computer's addresses.
  EXPECT_FALSE(lost_to_probe(own(), ours, probe_message(desk(), ours), ip("198.51.100.1")));
  EXPECT_FALSE(lost_to_probe(own(), ours, rival({127, 0, 0, 1}, 2000), ip("198.51.100.9")));
  // avahi here probing its HINFO under the host name: its own, no contest; from another computer it is one.
  dns::Message hinfo_probe;
  hinfo_probe.authorities.push_back({name("desk.local."), 13, dns::kClassIn, false, 120, dns::RawData{{1, 'x', 1, 'y'}}});
  // fe80::1 is this computer's address, so its HINFO probe is its own.
  EXPECT_FALSE(lost_to_probe(own(), ours, hinfo_probe, ip("fe80::1")));
  EXPECT_TRUE(lost_to_probe(own(), ours, hinfo_probe, ip("198.51.100.9"))) << "13 (HINFO) sorts after 1 (A)";
  auto response = rival({198, 51, 100, 9}, 2001);
  // With the response flag set, the message is not a probe, so it cannot make us give way.
  response.flags = dns::kFlagResponse;
  EXPECT_FALSE(lost_to_probe(own(), ours, response, ip("198.51.100.9")));
}

TEST(MdnsProbe, RecordsTakeTheirNumberedNamesFromTheConfiguredOnes) {
  // The pair gives the instance number, then the host number. The SRV target follows the renamed
  // host.
  auto renamed = with_names(desk(), {2, 3});
  EXPECT_EQ(renamed.instance.text(), "Desk (2)._tovalink._tcp.local.");
  EXPECT_EQ(renamed.host.text(), "desk-3.local.");
  EXPECT_EQ(record_of(renamed, dns::kTypeSrv).data, (dns::RData{dns::SrvData{0, 0, 2000, name("desk-3.local.")}}));
  auto again = with_names(renamed, {3, 3});
  // Numbering always starts from the configured names, so renaming "Desk (2)" gives "Desk (3)" and
  // not "Desk (2) (3)".
  EXPECT_EQ(again.instance.text(), "Desk (3)._tovalink._tcp.local.");
  // An empty pair brings back the configured names exactly.
  EXPECT_EQ(with_names(again, {}).instance, desk().instance);
  EXPECT_EQ(with_names(again, {}).host, desk().host);
}

}  // namespace
}  // namespace ks::discovery
