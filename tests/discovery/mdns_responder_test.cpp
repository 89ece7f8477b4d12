// The responder on real sockets, across a veth pair between two namespaces,
// with a hand-made client in the second one.
#include "discovery/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "discovery/dns_message.hpp"
#include "mdns_client.hpp"
#include "netiface/reachable_ipv6.hpp"
#include "../support/desk_fixtures.hpp"

namespace ks::discovery {
namespace {

using namespace std::chrono_literals;
using namespace ks::testing;
IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }

ServiceRecord desk(const char* address = "198.51.100.1", const char* id = "abc") {
  return *make_service_record("_tovalink._tcp.local.", "Desk", "desk.local.", {ip(address)}, 1978,
                              {{"proto", "1"}, {"os", "linux"}, {"ver", "0.1.0"}, {"id", id}});
}

// The instance and host names that answer a browse from namespace b, as "instance -> host".
std::set<std::string> browse(int client) {
  send_to(client, "224.0.0.251", query("_tovalink._tcp.local.", dns::kTypePtr, false, 9));
  std::set<std::string> seen;
  for (const auto& m : responses_within(client, 1500ms))
    for (const auto& r : m.additionals)
      if (const auto* srv = std::get_if<dns::SrvData>(&r.data)) seen.insert(r.name.text() + " -> " + srv->target.text());
  return seen;
}

// Waits for an announcement of ours (it carries 198.51.100.1), past probes and others' packets.
bool announced(int listener) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (auto m = next_message(listener, deadline))
    for (const auto& r : m->answers)
      if (m->is_response() && r.ttl > 0 && r.type == dns::kTypeA &&
          std::get<dns::AData>(r.data).bytes == std::array<uint8_t, 4>{198, 51, 100, 1})
        return true;
  return false;
}

class MdnsResponderLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << ns.why();
  }
  std::unique_ptr<MdnsResponder> start(const ServiceRecord& record, bool in_b = false) {
    return ns.in(in_b ? ns.b() : ns.a(), [&]() -> std::unique_ptr<MdnsResponder> {
      auto r = start_socket_responder();
      EXPECT_TRUE(r.ok()) << r.error().full();
      if (!r) return nullptr;
      auto s = (*r)->register_service(record);
      EXPECT_TRUE(s.ok()) << s.error().full();
      return std::move(*r);
    });
  }
  NetnsPair ns;
};

TEST_F(MdnsResponderLive, AnnouncesTwiceOneSecondApartAndSaysGoodbye) {
  int listener = client_socket(ns, kMdnsPort);
  ASSERT_GE(listener, 0);
  auto responder = start(desk());
  ASSERT_TRUE(responder);
  auto first = next_response(listener, 4s);  // after about 750 ms of probing
  auto t1 = std::chrono::steady_clock::now();
  auto second = next_response(listener, 3s);
  auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(first && second);
  EXPECT_GE(t2 - t1, 800ms);
  EXPECT_EQ(first->answers.size(), 5u);  // PTR, SRV, TXT, A, services PTR
  for (const auto& r : first->answers) EXPECT_GT(r.ttl, 0u);

  responder->shutdown();
  auto bye = next_response(listener, 2s);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->answers.size(), 5u);
  for (const auto& r : bye->answers) EXPECT_EQ(r.ttl, 0u);
  close(listener);
}

TEST_F(MdnsResponderLive, IgnoresHostilePacketsAndKeepsAnsweringWithItsOwnData) {
  int listener = client_socket(ns, kMdnsPort);
  ASSERT_GE(listener, 0);
  auto responder = start(desk());
  ASSERT_TRUE(responder);
  // Nothing is answered while it probes for its names.
  ASSERT_TRUE(announced(listener));
  int client = client_socket(ns, 0);
  ASSERT_GE(client, 0);

  std::vector<std::vector<uint8_t>> hostile = {
      {},
      {0, 0, 0, 0, 0, 1},                                            // truncated header
      {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},  // huge counts, no body
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1},    // pointer to itself
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0xC0, 12, 0, 12, 0, 1},  // pointer loop through a label
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 200, 0, 12, 0, 1},  // pointer forwards
  };
  // Our own records, sent back as a "response" claiming another address, and
  // a query whose known answer is someone else's record.
  dns::Message forged;
  forged.flags = dns::kFlagResponse;
  forged.answers.push_back({*dns::Name::from_text("desk.local."), dns::kTypeA, dns::kClassIn, true, 120,
                            dns::AData{{203, 0, 113, 9}}});
  hostile.push_back(*dns::encode_message(forged));
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> junk(12 + rng() % 200);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    hostile.push_back(junk);
  }
  for (const auto& p : hostile) {
    send_to(client, "224.0.0.251", p);
    send_to(client, "198.51.100.1", p);
  }
  EXPECT_FALSE(next_response(client, 500ms)) << "answered something that was not a query for it";
  // The forged record makes it probe its names again (nobody defends them) before it answers.
  ASSERT_TRUE(announced(listener));

  // A one-shot resolver (not from port 5353) gets an ordinary reply with its id,
  // our address only, short TTLs.
  send_to(client, "224.0.0.251", query("_tovalink._tcp.local.", dns::kTypePtr, false, 0x4242));
  auto legacy = next_response(client, 2s);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->id, 0x4242);
  ASSERT_EQ(legacy->questions.size(), 1u);
  ASSERT_EQ(legacy->answers.size(), 1u);
  bool saw_address = false;
  for (const auto& r : legacy->additionals) {
    EXPECT_LE(r.ttl, kLegacyTtl);
    if (r.type == dns::kTypeA) {
      saw_address = true;
      EXPECT_EQ(std::get<dns::AData>(r.data).bytes, (std::array<uint8_t, 4>{198, 51, 100, 1}));
    }
  }
  EXPECT_TRUE(saw_address);

  send_to(client, "224.0.0.251", query("somebody-else.local.", dns::kTypeA, false, 7));
  EXPECT_FALSE(next_response(client, 500ms));
  close(client);
  close(listener);
}

TEST_F(MdnsResponderLive, UnicastBitGetsADirectReply) {
  auto responder = start(desk());
  ASSERT_TRUE(responder);
  int peer = client_socket(ns, kMdnsPort);
  ASSERT_GE(peer, 0);
  // Let the probes and the two announcements pass first.
  ASSERT_TRUE(announced(peer));
  while (next_response(peer, 1500ms)) {
  }
  // A second socket on 5353 that has not joined the group sees only what is sent to it.
  int direct = ns.in(ns.b(), [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    addr.sin_addr.s_addr = inet_addr("198.51.100.2");
    in_addr out{};
    out.s_addr = inet_addr("198.51.100.2");
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
  });
  ASSERT_GE(direct, 0);
  send_to(direct, "224.0.0.251", query("Desk._tovalink._tcp.local.", dns::kTypeSrv, true));
  auto reply = next_response(direct, 2s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].type, dns::kTypeSrv);
  EXPECT_EQ(reply->answers[0].ttl, kHostTtl);
  EXPECT_TRUE(reply->answers[0].cache_flush);
  EXPECT_FALSE(next_response(peer, 300ms)) << "a unicast-response question was answered by multicast";
  close(direct);
  close(peer);
}

TEST_F(MdnsResponderLive, TwoRespondersOfOneNameStartedTogetherEndUnderTwoNames) {
  ASSERT_TRUE(ns.running());  // a link that is not running yet would not be served
  auto first = start(desk("198.51.100.1", "one"));
  auto second = start(desk("198.51.100.2", "two"), true);
  ASSERT_TRUE(first && second);
  int client = client_socket(ns, 0);
  ASSERT_GE(client, 0);
  std::this_thread::sleep_for(3s);  // probing, a tie-break and probing again take about 2 s
  EXPECT_EQ(browse(client), (std::set<std::string>{"Desk._tovalink._tcp.local. -> desk.local.",
                                                   "Desk (2)._tovalink._tcp.local. -> desk-2.local."}));
  close(client);
}

TEST_F(MdnsResponderLive, AConflictFoundLaterMakesItProbeAgainAndTakeTheNextNames) {
  ASSERT_TRUE(ns.running());
  int peer = client_socket(ns, kMdnsPort);
  int client = client_socket(ns, 0);
  ASSERT_GE(peer, 0);
  ASSERT_GE(client, 0);
  auto responder = start(desk("198.51.100.1", "one"));
  ASSERT_TRUE(responder);
  ASSERT_TRUE(announced(peer));
  EXPECT_EQ(browse(client), (std::set<std::string>{"Desk._tovalink._tcp.local. -> desk.local."}));

  // Another computer, cut off until now, announces the same names, then defends them.
  auto rival_record = desk("198.51.100.2", "two");
  auto rival = *dns::encode_message(announcement(rival_record, std::vector{ip("198.51.100.2")}));
  send_to(peer, "224.0.0.251", rival);
  auto until = std::chrono::steady_clock::now() + 3s;
  while (auto m = next_message(peer, until))
    if (!m->is_response() && !m->authorities.empty()) send_to(peer, "224.0.0.251", rival);
  EXPECT_EQ(browse(client), (std::set<std::string>{"Desk (2)._tovalink._tcp.local. -> desk-2.local."}));
  // A rebuild keeps the names taken: the next responder starts from them.
  auto next = desk("198.51.100.1", "one");
  responder->hand_over(next);
  EXPECT_EQ(next.instance.text(), "Desk (2)._tovalink._tcp.local.");
  EXPECT_EQ(next.host.text(), "desk-2.local.");
  close(client);
  close(peer);
}

// Whether a probe of ours (a query with proposals, from 198.51.100.1) arrives within `window`.
bool probes_within(int listener, std::chrono::milliseconds window) {
  auto deadline = std::chrono::steady_clock::now() + window;
  while (auto m = next_message(listener, deadline))
    if (!m->is_response() && !m->authorities.empty() && m->questions.size() == 2 &&
        m->questions[1].name == *dns::Name::from_text("desk.local."))
      return true;
  return false;
}

TEST_F(MdnsResponderLive, AnAddressRecordOfOursIsJudgedByTheAddressesHeldWhenItArrives) {
  ASSERT_TRUE(ns.running());
  int peer = client_socket(ns, kMdnsPort);
  ASSERT_GE(peer, 0);
  auto responder = start(desk());
  ASSERT_TRUE(responder);
  ASSERT_TRUE(announced(peer));
  // What an avahi-daemon beside us sends the moment an address is added to lan0.
  dns::Message avahi;
  avahi.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  avahi.answers.push_back({*dns::Name::from_text("desk.local."), dns::kTypeA, dns::kClassIn, true, 120,
                           dns::AData{{192, 168, 77, 11}}});
  auto bytes = *dns::encode_message(avahi);

  ASSERT_EQ(run_program({"ip", "-n", ns.a(), "addr", "add", "192.168.77.11/24", "dev", "lan0"}), 0);
  send_to(peer, "224.0.0.251", bytes);
  EXPECT_FALSE(probes_within(peer, 1500ms)) << "an address added after registration was taken for another computer's";

  // Once the address is gone the same record is another computer's: the name is probed again.
  ASSERT_EQ(run_program({"ip", "-n", ns.a(), "addr", "del", "192.168.77.11/24", "dev", "lan0"}), 0);
  send_to(peer, "224.0.0.251", bytes);
  EXPECT_TRUE(probes_within(peer, 1500ms));
  close(peer);
}

// An IPv6 socket on lan1 in namespace b, from port 5353, once lan1's link-local address is past
// duplicate address detection (before that nothing leaves it over IPv6); -1 when it never is.
int ipv6_peer(NetnsPair& ns) {
  return ns.in(ns.b(), [] {
    unsigned index = if_nametoindex("lan1");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      bool ready = false;
      ifaddrs* head = nullptr;
      if (getifaddrs(&head) == 0) {
        auto standing = netiface::ipv6_standings();
        for (ifaddrs* it = head; it; it = it->ifa_next)
          if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET6 && std::string(it->ifa_name) == "lan1") {
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr.s6_addr, 16);
            ready |= standing(boost::asio::ip::address_v6(b)) == netiface::Ipv6Standing::Preferred;
          }
        freeifaddrs(head);
      }
      if (ready) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(50ms);
    }
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kMdnsPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    return fd;
  });
}

void send_v6(int fd, const std::vector<uint8_t>& bytes) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kMdnsPort);
  inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

TEST_F(MdnsResponderLive, ARivalsAnnouncementOverBothFamiliesCountsOnceAndTheNamesAreKept) {
  ASSERT_TRUE(ns.running());
  int peer = client_socket(ns, kMdnsPort);
  int peer_v6 = ipv6_peer(ns);
  int client = client_socket(ns, 0);
  ASSERT_GE(peer, 0);
  ASSERT_GE(peer_v6, 0) << "lan1 never got a usable IPv6 link-local address";
  ASSERT_GE(client, 0);
  // Past the IPv6 announcements too: the responder hears lan0 over IPv6 once lan0's address is usable.
  auto responder = start(desk("198.51.100.1", "one"));
  ASSERT_TRUE(responder);
  ASSERT_TRUE(announced(peer));
  std::this_thread::sleep_for(2500ms);

  // A dual-stack rival, gone again at once, announces our names over IPv4 and IPv6, and answers nothing.
  auto rival = *dns::encode_message(announcement(desk("198.51.100.2", "two"), std::vector{ip("198.51.100.2")}));
  send_to(peer, "224.0.0.251", rival);
  send_v6(peer_v6, rival);
  EXPECT_TRUE(probes_within(peer, 1500ms)) << "the announcement was not taken for a rival's";
  std::this_thread::sleep_for(1500ms);  // the probes unanswered, it announces again under the same names
  EXPECT_EQ(browse(client), (std::set<std::string>{"Desk._tovalink._tcp.local. -> desk.local."}));
  auto next = desk("198.51.100.1", "one");
  responder->hand_over(next);
  EXPECT_EQ(next.host.text(), "desk.local.");
  close(client);
  close(peer_v6);
  close(peer);
}

TEST_F(MdnsResponderLive, AGroupThatCannotBeJoinedIsAWarningNamingTheLinkOnce) {
  ASSERT_TRUE(ns.running());
  // No socket may join any group here: neither the first nor one of its own.
  ASSERT_EQ(run_program(ns.exec_in(ns.a(), {"sysctl", "-q", "-w", "net.ipv4.igmp_max_memberships=0"})), 0);
  testing_desk::init_test_logging();
  testing_desk::capture_stdout();
  auto responder = start(desk());
  ASSERT_TRUE(responder);
  std::this_thread::sleep_for(500ms);
  // A notice about lan0 makes the responder look at its links again, and try the join again.
  ASSERT_EQ(run_program({"ip", "-n", ns.a(), "addr", "add", "192.168.77.11/24", "dev", "lan0"}), 0);
  std::this_thread::sleep_for(500ms);
  responder.reset();
  std::string out = testing_desk::captured_stdout();
  const std::string warning = "WARN kestrown_server::discovery: mDNS IPv4 group not joined on lan0, which gets no IPv4 mDNS: ";
  auto first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << "told more than once:\n" << out;
}

}  // namespace
}  // namespace ks::discovery
