// A real mDNS client that no one here wrote (python3-zeroconf) finds the
// advertisement across a veth pair, resolves it, and sees it go.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "discovery/advertisement.hpp"
#include "mdns_netns.hpp"

namespace ks::discovery {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::NetnsPair;
IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }

// The Python browser is found from KESTROWN_SOURCE when it is set, else relative to the current
// directory, so the test must run from the source tree when the variable is absent.
std::string browse_script() {
  const char* src = std::getenv("KESTROWN_SOURCE");
  return std::string(src ? src : ".") + "/tests/discovery/mdns_browse.py";
}

class MdnsZeroconf : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << ns.why();
    // The browser imports zeroconf, so a system without it skips rather than fails.
    if (testing::run_program({"/usr/bin/python3", "-c", "import zeroconf"}) != 0)
      GTEST_SKIP() << "python3-zeroconf is not installed";
  }

  // Runs inside namespace a so the daemon's sockets sit on that side of the veth pair; each
  // failure is reported by an EXPECT and then returns nullptr, leaving the caller's ASSERT to stop
  // the test.
  std::unique_ptr<MdnsResponder> advertise(const AdvertisedService& service, const std::vector<IpAddress>& addrs) {
    return ns.in(ns.a(), [&]() -> std::unique_ptr<MdnsResponder> {
      auto r = start_mdns_daemon();
      EXPECT_TRUE(r.ok()) << r.error().full();
      if (!r) return nullptr;
      auto record = build_service_info(service, addrs);
      EXPECT_TRUE(record.ok()) << record.error().full();
      if (!record) return nullptr;
      auto s = (*r)->register_service(*record);
      EXPECT_TRUE(s.ok()) << s.error().full();
      return std::move(*r);
    });
  }

  // The script runs in namespace b with the service type and "15" as its arguments; extra flags
  // are appended after them.
  std::unique_ptr<Child> browser(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", browse_script(), kServiceType, "15"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(ns.exec_in(ns.b(), argv));
  }

  // A line not seen within 20 s becomes an event named "no output", so the caller's assertion on
  // "event" fails with a readable dump; parse is called without exceptions, so bad output yields a
  // discarded value instead of throwing.
  static nlohmann::json next_event(Child& c) {
    auto line = c.line(20s);
    if (!line) return {{"event", "no output"}};
    return nlohmann::json::parse(*line, nullptr, false);
  }

  NetnsPair ns;
};

TEST_F(MdnsZeroconf, FindsAndResolvesTheServiceThenSeesTheGoodbye) {
  // The port lands in the published instance name, as the expected "Desk (port 2000)" shows.
  auto service = make_advertised_service("Desk", 2000, "3f1c-srv", std::string("desk.local"));
  auto responder = advertise(service, {ip("198.51.100.1")});
  ASSERT_TRUE(responder);
  auto client = browser({"--until-removed"});
  ASSERT_TRUE(client->started());
  auto added = next_event(*client);
  ASSERT_EQ(added["event"], "added") << added.dump();
  EXPECT_EQ(added["name"], "Desk (port 2000)._tovalink._tcp.local.");
  EXPECT_EQ(added["server"], "desk.local.");
  EXPECT_EQ(added["port"], 2000);
  EXPECT_EQ(added["txt"], nlohmann::json::array({"proto=1", "os=linux", "ver=0.1.0", "id=3f1c-srv"}));
  EXPECT_EQ(added["addresses"], nlohmann::json::array({"198.51.100.1"}));

  // The browser was started with --until-removed, so the next line it prints should be the removal
  // that shutdown's goodbye causes.
  responder->shutdown();
  auto removed = next_event(*client);
  EXPECT_EQ(removed["event"], "removed") << removed.dump();
  EXPECT_EQ(removed["name"], "Desk (port 2000)._tovalink._tcp.local.");
}

TEST_F(MdnsZeroconf, AutomaticAddressesPublishTheInterfacesOwn) {
  auto service = make_advertised_service("Desk", 1978, "id", std::nullopt);
  // No host name and no addresses: the published host is "tovalink.local." and the addresses come
  // from the interface itself.
  auto responder = advertise(service, {});
  ASSERT_TRUE(responder);
  auto client = browser();
  auto added = next_event(*client);
  ASSERT_EQ(added["event"], "added") << added.dump();
  EXPECT_EQ(added["name"], "Desk._tovalink._tcp.local.");
  EXPECT_EQ(added["server"], "tovalink.local.");
  // lan0's IPv4 address and its IPv6 link-local one, nothing of another interface.
  ASSERT_FALSE(added["addresses"].empty());
  // The IPv4 address is expected first; any others may only be fe80: link-local ones.
  EXPECT_EQ(added["addresses"][0], "198.51.100.1");
  for (const auto& a : added["addresses"])
    EXPECT_TRUE(a == "198.51.100.1" || a.get<std::string>().rfind("fe80:", 0) == 0) << a;
}

}  // namespace
}  // namespace ks::discovery
