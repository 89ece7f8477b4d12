/*
 * Tests for serve_listeners, which binds an IPv4 and an IPv6 listener on one port, asks a
 * LocalPeerRule about each peer's address and hands accepted sockets to an AcceptedPeer callback.
 * Served runs the service as a coroutine on its own io_context and records every peer, every
 * address asked about and the final Status. The tests drive that context in short slices while
 * LogCapture collects the log lines. The cases cover accepting on both families, refusing a peer,
 * a taken IPv4 or IPv6 port and running out of file descriptors.
 */
#include "server/listener.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "../input/input_log_capture.hpp"
#include "../linux/descriptor_hog.hpp"
#include "server/peer.hpp"

namespace ks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Binds port 0 on loopback so the kernel picks a free port, then closes the acceptor on return;
// the port is only likely to still be free when the server binds it.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

struct Served {
  asio::io_context io;
  std::vector<std::string> peers;
  // Set by the coroutine's completion handler, so it stays empty while the service keeps running.
  std::optional<Status> ended;
  std::vector<std::string> asked;  // the addresses the rule was asked about
  std::string refused;             // an address the rule refuses

  void start(std::uint16_t port) {
    // Records every address asked about and refuses only the one whose text equals refused.
    LocalPeerRule rule = [this](const asio::ip::address& a) {
      asked.push_back(a.to_string());
      return a.to_string() != refused;
    };
    AcceptedPeer accepted = [this](tcp::socket, tcp::endpoint peer) { peers.push_back(peer_text(peer)); };
    asio::co_spawn(io, serve_listeners(port, std::move(rule), std::move(accepted)),
                   [this](std::exception_ptr, Status s) { ended = std::move(s); });
  }
  // Runs the context in 10 ms slices, at most 200 of them (about two seconds), stopping as soon as
  // done holds; callers assert afterwards, so a timeout shows up as a failed check.
  void run_until(auto done) {
    for (int i = 0; i < 200 && !done(); ++i) io.run_for(std::chrono::milliseconds(10));
  }
};

class WsListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::init_test_logging("info"); }
};

TEST_F(WsListener, AcceptsOnBothFamiliesAndLogsBothListeners) {
  const auto port = free_port();
  Served s;
  testing::LogCapture logs;
  s.start(port);
  s.io.run_for(std::chrono::milliseconds(50));  // let both listeners bind
  tcp::socket c4(s.io), c6(s.io);
  c4.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  c6.connect(tcp::endpoint(asio::ip::make_address("::1"), port));
  s.run_until([&] { return s.peers.size() == 2; });
  ASSERT_EQ(s.peers.size(), 2u);
  bool saw4 = false, saw6 = false;
  for (auto& p : s.peers) {
    // rfind at position 0 is a prefix test; IPv6 peers are printed in brackets.
    saw4 = saw4 || p.rfind("127.0.0.1:", 0) == 0;
    saw6 = saw6 || p.rfind("[::1]:", 0) == 0;
  }
  EXPECT_TRUE(saw4 && saw6);
  EXPECT_FALSE(s.ended.has_value());
  auto lines = logs.lines();
  // The IPv4 listener is logged first, then the IPv6 one.
  EXPECT_EQ(lines.at(0), fmt::format(" INFO kestrown_server::server: listening on 0.0.0.0:{}", port));
  EXPECT_EQ(lines.at(1), fmt::format(" INFO kestrown_server::server: listening on [::]:{}", port));
}

TEST_F(WsListener, APeerTheRuleRefusesIsClosedWithoutAByteAndLogged) {
  const auto port = free_port();
  Served s;
  s.refused = "::1";
  testing::LogCapture logs;
  s.start(port);
  s.io.run_for(std::chrono::milliseconds(50));
  tcp::socket c6(s.io), c4(s.io);
  c6.connect(tcp::endpoint(asio::ip::make_address("::1"), port));
  // The warning names the refused client's local port, so it is read here to build the expected
  // line.
  const auto refused_port = c6.local_endpoint().port();
  c4.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A refusal adds no peer, so the wait also needs both rule calls to have happened.
  s.run_until([&] { return s.peers.size() == 1 && s.asked.size() == 2; });
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].rfind("127.0.0.1:", 0), 0u) << s.peers[0];
  // The two connections may reach the rule in either order, so the list is sorted before
  // comparing.
  std::sort(s.asked.begin(), s.asked.end());
  EXPECT_EQ(s.asked, (std::vector<std::string>{"127.0.0.1", "::1"}));
  char byte;
  boost::system::error_code ec;
  // Closed without a byte: the read ends with end of file or a reset rather than data.
  c6.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format(" WARN kestrown_server::server: rejected non-local peer peer=[::1]:{}", refused_port)),
            lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(WsListener, ATakenIpv4PortEndsTheServiceWithTheBindContext) {
  asio::io_context other;
  // Holds the IPv4 wildcard on a kernel-chosen port on another context, so the server's IPv4 bind
  // on that port fails.
  tcp::acceptor taken(other, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const auto port = taken.local_endpoint().port();
  Served s;
  testing::LogCapture logs;
  s.start(port);
  s.run_until([&] { return s.ended.has_value(); });
  ASSERT_TRUE(s.ended.has_value());
  ASSERT_FALSE(s.ended->ok());
  // The error carries the address and port it failed to bind, ahead of the system message.
  EXPECT_EQ(s.ended->error().full(), fmt::format("binding 0.0.0.0:{}: Address already in use (os error 98)", port));
  EXPECT_TRUE(logs.lines().empty());  // no IPv6 attempt after the failure
}

TEST_F(WsListener, ATakenIpv6PortOnlyWarnsAndIpv4IsServed) {
  const auto port = free_port();
  asio::io_context other;
  // Holds the IPv6 wildcard on the port first, so only the server's IPv6 bind fails.
  auto blocker = bind_ipv6_listener(other.get_executor(), port);
  ASSERT_TRUE(blocker.ok()) << blocker.error().full();
  Served s;
  testing::LogCapture logs;
  s.start(port);
  s.io.run_for(std::chrono::milliseconds(50));  // let both listeners bind
  tcp::socket c4(s.io);
  c4.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.run_until([&] { return s.peers.size() == 1; });
  EXPECT_EQ(s.peers.size(), 1u);
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  // The warning is the second line, after the IPv4 listener's line, and carries the IPv6 bind
  // error.
  EXPECT_EQ(lines[1], fmt::format(" WARN kestrown_server::server: no IPv6 listener (binding [::]:{}: Address already in use "
                                  "(os error 98)); phones can only dial IPv4",
                                  port));
}

TEST_F(WsListener, AcceptingOutOfDescriptorsIsTriedAgainWithBothListenersUp) {
  const auto port = free_port();
  Served s;
  testing::LogCapture logs;
  s.start(port);
  // Let both listeners bind, and a timer run as timers always do in a serving run: the first
  // use of a kind of object is what the sanitizers check with a descriptor of their own.
  asio::steady_timer warm(s.io, std::chrono::milliseconds(1));
  warm.async_wait([](boost::system::error_code) {});
  s.io.run_for(std::chrono::milliseconds(50));
  // Connected while descriptors are left; then every descriptor, up to a low limit, is taken.
  tcp::socket c4(s.io), c6(s.io);
  // Opening the sockets now takes their descriptors before the hog runs, so the connects need no
  // new one while the server's accepts do.
  c4.open(tcp::v4());
  c6.open(tcp::v6());
  testing::DescriptorHog hog;
  ASSERT_TRUE(hog.take());
  c4.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  c6.connect(tcp::endpoint(asio::ip::make_address("::1"), port));
  // Only the server runs meanwhile: the sanitizers' own checks need descriptors too.
  s.io.run_for(std::chrono::milliseconds(450));
  hog.release();
  const std::string retry =
      " WARN kestrown_server::server: accepting a connection failed (Too many open files (os error 24)); trying "
      "again in 100 ms";
  auto lines = logs.lines();
  // With a 100 ms retry over 450 ms, each of the two accept loops fails at least twice, giving
  // four or more identical warnings.
  EXPECT_GE(std::count(lines.begin(), lines.end(), retry), 4) << "both loops, two rounds each at least";
  // Once descriptors are free again the retried accepts take both pending connections, and the
  // service must still be running.
  s.run_until([&] { return s.peers.size() == 2; });
  EXPECT_EQ(s.peers.size(), 2u);
  EXPECT_FALSE(s.ended.has_value());
}

}  // namespace
}  // namespace ks
