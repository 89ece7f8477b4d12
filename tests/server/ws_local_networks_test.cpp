/*
 * Checks that the set of local networks built by follow_local_networks keeps track of address
 * changes inside a network namespace. The coroutine runs on a private io_context, and its
 * completion handler hands back the shared LocalNetworks. The test then adds and removes addresses
 * on lan0 with the ip tool. After each change it pumps the context until admits() shows the new
 * state, so change notices get read between checks.
 */
#include "server/local_networks.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../discovery/mdns_netns.hpp"
#include "../input/input_log_capture.hpp"

namespace ks {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

// Runs `io` until `done` holds, up to `limit`.
template <class Done>
bool run_until(asio::io_context& io, Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each slice lasts at most 10 ms, so the deadline is checked about that often and a failed
    // wait ends soon after the limit.
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(WsLocalNetworks, FollowsTheAddressesOfThisComputerAsTheyComeAndGo) {
  testing::init_test_logging("info");
  testing::NetnsPair ns;
  // Without the namespace pair the test is skipped, and why() gives the reason.
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns.a()});
    return testing::run_program(args);
  };
  ns.in(ns.a(), [&] {
    asio::io_context io;
    std::shared_ptr<LocalNetworks> networks;
    asio::co_spawn(io, follow_local_networks(),
                   [&](std::exception_ptr, std::shared_ptr<LocalNetworks> n) { networks = std::move(n); });
    EXPECT_TRUE(run_until(io, [&] { return networks != nullptr; }));
    // Returning here avoids calling admits() through a null pointer when the coroutine never
    // delivered.
    if (!networks) return 0;
    auto admits = [&](const char* a) { return networks->admits(make_address(a)); };
    // lan0 holds 198.51.100.1/24 from the start.
    EXPECT_TRUE(admits("198.51.100.200"));
    EXPECT_FALSE(admits("2001:db8:50::5"));

    // nodad skips duplicate address detection, so the new IPv6 address is usable at once.
    EXPECT_EQ(ip({"addr", "add", "2001:db8:50::1/64", "dev", "lan0", "nodad"}), 0);
    EXPECT_EQ(ip({"addr", "del", "198.51.100.1/24", "dev", "lan0"}), 0);
    EXPECT_EQ(ip({"addr", "add", "198.51.100.1/25", "dev", "lan0"}), 0);
    EXPECT_TRUE(run_until(io, [&] { return admits("2001:db8:50::5") && !admits("198.51.100.200"); }))
        << "the new addresses were not followed";
    EXPECT_TRUE(admits("198.51.100.2"));
    // 2001:db8:51::5 lies outside 2001:db8:50::/64.
    EXPECT_FALSE(admits("2001:db8:51::5"));

    EXPECT_EQ(ip({"addr", "del", "2001:db8:50::1/64", "dev", "lan0"}), 0);
    EXPECT_TRUE(run_until(io, [&] { return !admits("2001:db8:50::5"); })) << "the removed address still admits";
    // Let a read that more notices started finish before the context goes.
    io.run_for(std::chrono::milliseconds(300));
    return 0;
  });
}

}  // namespace
}  // namespace ks
