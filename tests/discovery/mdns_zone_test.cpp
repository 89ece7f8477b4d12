/*
 * Exercises the pure record logic of the mDNS zone without sockets: make_service_record validates
 * names, reply_to turns one decoded query plus the interface's addresses and the query's source
 * port into an optional reply with a delivery mode, and announcement builds the unsolicited hello
 * or, with TTL 0, the goodbye. Every test builds the same desk record through the helpers below,
 * so expected names and TXT strings match across tests. An empty optional from reply_to means
 * nothing is sent.
 */
#include "discovery/mdns_zone.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ks::discovery {
namespace {

using dns::Name;
// Only for literals known to parse; the result is dereferenced directly.
Name name(const char* t) { return *Name::from_text(t); }
IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }

ServiceRecord desk() {
  return *make_service_record("_tovalink._tcp.local.", "Desk", "desk.local.", {ip("198.51.100.1")}, 1978,
                              {{"proto", "1"}, {"os", "linux"}, {"ver", "0.1.0"}, {"id", "abc"}});
}

// A bare question with id 0 and no flags, that is a standard query; qu sets the unicast-response
// bit on the question.
dns::Message query(const char* qname, uint16_t type, bool qu = false) {
  dns::Message m;
  m.questions.push_back({name(qname), type, dns::kClassIn, qu});
  return m;
}

// First record of the given type in a section, or nullptr when there is none, so a test can assert
// presence before dereferencing.
const dns::Record* find(const std::vector<dns::Record>& list, uint16_t type) {
  auto it = std::find_if(list.begin(), list.end(), [&](const dns::Record& r) { return r.type == type; });
  return it == list.end() ? nullptr : &*it;
}

TEST(MdnsZone, ServiceRecordRefusesNamesDnsCannotCarry) {
  // 64 bytes is one more than a DNS label may hold.
  EXPECT_FALSE(make_service_record("_tovalink._tcp.local.", std::string(64, 'x'), "desk.local.", {}, 1, {}).ok());
  EXPECT_FALSE(make_service_record("_tovalink._tcp.local.", "", "desk.local.", {}, 1, {}).ok());
  // A service type must have the underscore-prefixed service and protocol labels.
  EXPECT_FALSE(make_service_record("tovalink.local.", "Desk", "desk.local.", {}, 1, {}).ok());
  // The double dot would be an empty label in the host name.
  EXPECT_FALSE(make_service_record("_tovalink._tcp.local.", "Desk", "desk..local.", {}, 1, {}).ok());
  // A TXT key may not contain '=', since the string is key=value.
  EXPECT_FALSE(make_service_record("_tovalink._tcp.local.", "Desk", "d.local.", {}, 1, {{"a=b", "c"}}).ok());
  // Blanks, dots and UTF-8 are fine inside an instance label.
  auto odd = make_service_record("_tovalink._tcp.local.", "Jo's Desk (port 2000) é.x", "desk.local.", {}, 2000, {});
  ASSERT_TRUE(odd.ok()) << odd.error().full();
  EXPECT_EQ(odd->instance.labels.front(), "Jo's Desk (port 2000) é.x");
}

TEST(MdnsZone, BrowseQueryGetsPointerAndEverythingBehindItWithStandardTtls) {
  auto rec = desk();
  std::vector<IpAddress> here{ip("198.51.100.1")};
  // The upper-case query still matches, so names compare case-insensitively; a source port of
  // kMdnsPort makes this an ordinary multicast reply, which carries id 0 and no questions.
  auto reply = reply_to(rec, here, query("_TOVALINK._tcp.local.", dns::kTypePtr), kMdnsPort);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->delivery, Delivery::Multicast);
  EXPECT_EQ(reply->message.id, 0);
  EXPECT_TRUE(reply->message.questions.empty());
  ASSERT_EQ(reply->message.answers.size(), 1u);
  const auto& ptr = reply->message.answers[0];
  EXPECT_EQ(ptr.ttl, kServiceTtl);
  // The PTR is a shared record, so it has no cache-flush bit, while SRV and A below are unique and
  // set it.
  EXPECT_FALSE(ptr.cache_flush);
  EXPECT_EQ(std::get<dns::PtrData>(ptr.data).target, name("Desk._tovalink._tcp.local."));

  const auto& add = reply->message.additionals;
  auto* srv = find(add, dns::kTypeSrv);
  auto* txt = find(add, dns::kTypeTxt);
  auto* a = find(add, dns::kTypeA);
  ASSERT_TRUE(srv && txt && a);
  EXPECT_EQ(srv->ttl, kHostTtl);
  EXPECT_TRUE(srv->cache_flush);
  EXPECT_EQ(std::get<dns::SrvData>(srv->data).port, 1978);
  EXPECT_EQ(std::get<dns::SrvData>(srv->data).target, name("desk.local."));
  EXPECT_EQ(txt->ttl, kServiceTtl);
  EXPECT_EQ(std::get<dns::TxtData>(txt->data).strings,
            (std::vector<std::string>{"proto=1", "os=linux", "ver=0.1.0", "id=abc"}));
  EXPECT_EQ(a->ttl, kHostTtl);
  EXPECT_EQ(std::get<dns::AData>(a->data).bytes, (std::array<uint8_t, 4>{198, 51, 100, 1}));
  EXPECT_FALSE(find(add, dns::kTypePtr));  // the answer is not repeated
}

TEST(MdnsZone, AddressQueriesAnswerWithThisInterfacesAddressesOnly) {
  auto rec = desk();
  // fe80::1 is what answers AAAA; an ANY query then gets one A and one AAAA.
  std::vector<IpAddress> here{ip("198.51.100.1"), ip("fe80::1")};
  auto a = reply_to(rec, here, query("Desk.Local.", dns::kTypeA), kMdnsPort);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->message.answers.size(), 1u);
  EXPECT_EQ(a->message.answers[0].type, dns::kTypeA);
  EXPECT_TRUE(a->message.additionals.empty());
  auto aaaa = reply_to(rec, here, query("desk.local.", dns::kTypeAaaa), kMdnsPort);
  ASSERT_TRUE(aaaa);
  ASSERT_EQ(aaaa->message.answers.size(), 1u);
  EXPECT_EQ(std::get<dns::AaaaData>(aaaa->message.answers[0].data).bytes, ip("fe80::1").to_v6().to_bytes());
  auto any = reply_to(rec, here, query("desk.local.", dns::kTypeAny), kMdnsPort);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->message.answers.size(), 2u);
  // An interface that publishes nothing has no address to give.
  EXPECT_FALSE(reply_to(rec, {}, query("desk.local.", dns::kTypeA), kMdnsPort));
}

TEST(MdnsZone, DeliveryFollowsTheUnicastBitAndTheSourcePort) {
  auto rec = desk();
  std::vector<IpAddress> here{ip("198.51.100.1")};
  auto qu = reply_to(rec, here, query("Desk._tovalink._tcp.local.", dns::kTypeSrv, true), kMdnsPort);
  ASSERT_TRUE(qu);
  EXPECT_EQ(qu->delivery, Delivery::Unicast);

  // One question without the unicast bit is enough to force a multicast reply.
  dns::Message mixed = query("Desk._tovalink._tcp.local.", dns::kTypeSrv, true);
  mixed.questions.push_back({name("desk.local."), dns::kTypeA, dns::kClassIn, false});
  EXPECT_EQ(reply_to(rec, here, mixed, kMdnsPort)->delivery, Delivery::Multicast);

  dns::Message legacy = query("_tovalink._tcp.local.", dns::kTypePtr);
  legacy.id = 0x4242;
  // A source port other than 5353 marks a one-shot resolver: the reply echoes its id and question
  // and caps every TTL at kLegacyTtl without cache flush.
  auto l = reply_to(rec, here, legacy, 40000);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->delivery, Delivery::Legacy);
  EXPECT_EQ(l->message.id, 0x4242);
  ASSERT_EQ(l->message.questions.size(), 1u);
  for (const auto* section : {&l->message.answers, &l->message.additionals})
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, kLegacyTtl);
      EXPECT_FALSE(r.cache_flush);
    }
}

TEST(MdnsZone, KnownAnswersWithHalfTheirLifeLeftAreNotRepeated) {
  auto rec = desk();
  std::vector<IpAddress> here{ip("198.51.100.1")};
  auto ptr = service_records(rec, here)[0];
  dns::Message q = query("_tovalink._tcp.local.", dns::kTypePtr);
  q.answers.push_back(ptr);
  // The known answer suppresses the reply while its TTL is at least half of kServiceTtl; at
  // kServiceTtl / 2 - 1 it is too stale and the PTR is sent again.
  q.answers.back().ttl = kServiceTtl / 2;
  EXPECT_FALSE(reply_to(rec, here, q, kMdnsPort));
  q.answers.back().ttl = kServiceTtl / 2 - 1;
  EXPECT_TRUE(reply_to(rec, here, q, kMdnsPort));
}

TEST(MdnsZone, IgnoresResponsesOtherOpcodesAndOtherNames) {
  auto rec = desk();
  std::vector<IpAddress> here{ip("198.51.100.1")};
  auto response = query("_tovalink._tcp.local.", dns::kTypePtr);
  response.flags = dns::kFlagResponse;
  EXPECT_FALSE(reply_to(rec, here, response, kMdnsPort));
  auto update = query("_tovalink._tcp.local.", dns::kTypePtr);
  // Opcode 5 shifted into the DNS opcode field at bits 11-14.
  update.flags = 5 << 11;
  EXPECT_FALSE(reply_to(rec, here, update, kMdnsPort));
  auto failed = query("_tovalink._tcp.local.", dns::kTypePtr);
  // A nonzero response code in the low four bits.
  failed.flags = 3;
  EXPECT_FALSE(reply_to(rec, here, failed, kMdnsPort));
  EXPECT_FALSE(reply_to(rec, here, query("other.local.", dns::kTypeA), kMdnsPort));
  EXPECT_FALSE(reply_to(rec, here, query("_http._tcp.local.", dns::kTypePtr), kMdnsPort));
  // The host name has A and AAAA records only, so a TXT question for it is not answered.
  EXPECT_FALSE(reply_to(rec, here, query("desk.local.", dns::kTypeTxt), kMdnsPort));
}

TEST(MdnsZone, AnnouncementsCarryEveryRecordAndGoodbyesCarryTtlZero) {
  auto rec = desk();
  std::vector<IpAddress> here{ip("198.51.100.1")};
  auto hello = announcement(rec, here);
  EXPECT_TRUE(hello.is_response());
  std::vector<uint16_t> types;
  for (const auto& r : hello.answers) types.push_back(r.type);
  // Instance PTR, SRV, TXT, A, then the PTR listing the service type under the DNS-SD enumeration
  // name.
  EXPECT_EQ(types, (std::vector<uint16_t>{dns::kTypePtr, dns::kTypeSrv, dns::kTypeTxt, dns::kTypeA, dns::kTypePtr}));
  EXPECT_EQ(hello.answers.back().name, name("_services._dns-sd._udp.local."));
  // The third argument is the TTL; 0 turns every record into a goodbye that must still encode.
  auto bye = announcement(rec, here, 0);
  for (const auto& r : bye.answers) EXPECT_EQ(r.ttl, 0u);
  EXPECT_TRUE(dns::encode_message(bye).ok());
}

}  // namespace
}  // namespace ks::discovery
