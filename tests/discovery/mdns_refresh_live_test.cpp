// The address watcher's rebuilds with real responders across a veth pair, its
// clock moved on by hand: what a browser on the other side receives.
#include <gtest/gtest.h>

#include <thread>

#include "discovery/address_watch.hpp"
#include "mdns_client.hpp"

namespace ks::discovery {
namespace {

using namespace std::chrono_literals;
using namespace ks::testing;
IpAddress ip(const char* t) { return boost::asio::ip::make_address(t); }

std::vector<std::string> with_ttl(const std::vector<dns::Message>& seen, bool goodbye) {
  std::vector<std::string> out;
  for (const auto& m : seen)
    for (const auto& r : m.answers)
      if ((r.ttl == 0) == goodbye) out.push_back(fmt::format("{} {}", r.name.text(), r.type));
  return out;
}

TEST(MdnsRefreshLive, AnUnchangedRefreshSaysNoGoodbyeAndAMoveOnlyToTheOldAddress) {
  NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  int listener = client_socket(ns, kMdnsPort);
  ASSERT_GE(listener, 0);

  auto service = make_advertised_service("Desk", 2000, "srv-1", std::string("desk"));
  std::vector<IpAddress> addresses{ip("198.51.100.1")};
  auto now = std::chrono::steady_clock::now();
  WatchDeps deps{[&] { return addresses; }, [&] { return now; },
                 [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, start_mdns_daemon};
  auto watcher = ns.in(ns.a(), [&]() -> std::unique_ptr<AddressWatcher> {
    auto responder = start_mdns_daemon();
    auto record = build_service_info(service, addresses);
    if (!responder || !record || !(*responder)->register_service(*record)) return nullptr;
    return std::make_unique<AddressWatcher>(std::move(*responder), service, addresses, deps);
  });
  ASSERT_TRUE(watcher);
  // A loaded machine may take a while to bring the link up; then the rest of the first
  // announcements are let pass, so that they are not taken for the refresh's.
  auto first = next_response(listener, 15s);
  ASSERT_TRUE(first && !with_ttl({*first}, false).empty()) << "never announced";
  responses_within(listener, 4s);

  now += kRefreshAfter;
  auto refresh = ns.in(ns.a(), [&] { return watcher->check(); });
  ASSERT_TRUE(std::holds_alternative<Rebuilt>(refresh));
  EXPECT_EQ(std::get<Rebuilt>(refresh).reason, "periodic refresh");
  auto seen = responses_within(listener, 4s);
  EXPECT_EQ(with_ttl(seen, true), std::vector<std::string>{}) << "a goodbye while nothing changed";
  EXPECT_FALSE(with_ttl(seen, false).empty()) << "not announced again after the refresh";

  ASSERT_EQ(run_program({"ip", "-n", ns.a(), "addr", "add", "198.51.100.3/24", "dev", "lan0"}), 0);
  addresses = {ip("198.51.100.3")};
  auto moved = ns.in(ns.a(), [&] { return watcher->check(); });
  ASSERT_TRUE(std::holds_alternative<Rebuilt>(moved));
  seen = responses_within(listener, 4s);
  EXPECT_EQ(with_ttl(seen, true), std::vector<std::string>{"desk.local. 1"});
  bool new_address = false;
  for (const auto& m : seen)
    for (const auto& r : m.answers)
      if (r.ttl > 0 && r.type == dns::kTypeA)
        new_address |= std::get<dns::AData>(r.data).bytes == std::array<uint8_t, 4>{198, 51, 100, 3};
  EXPECT_TRUE(new_address);
  close(listener);
}

}  // namespace
}  // namespace ks::discovery
