// start_discovery for real in a namespace: its INFO line, then the address
// watcher noticing that the interface's address changed, with a real client
// resolving the new address afterwards.
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "discovery/advertisement.hpp"
#include "logging/log.hpp"
#include "../support/exit_after_tests.hpp"
#include "mdns_netns.hpp"

namespace ks::discovery {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::NetnsPair;

std::filesystem::path g_state;

// The log file of this test process, set up before anything logs.
class LogToTemporaryState : public ::testing::Environment {
 public:
  void SetUp() override {
    g_state = std::filesystem::temp_directory_path() / ("ks-mdns-state-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_state);
    setenv("XDG_STATE_HOME", g_state.c_str(), 1);
    setenv("KESTROWN_LOG", "info", 1);
    log::init();
  }
  void TearDown() override { std::filesystem::remove_all(g_state); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogToTemporaryState);

// Waits until the log file holds a line with `needle`, and returns that line.
std::optional<std::string> wait_for_log(const std::string& needle, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(g_state / "Kestrown" / "kestrown-server.log");
    std::string line;
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) return line;
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

nlohmann::json resolve_from_b(NetnsPair& ns) {
  const char* src = std::getenv("KESTROWN_SOURCE");
  Child c(ns.exec_in(ns.b(), {"/usr/bin/python3", std::string(src ? src : ".") + "/tests/discovery/mdns_browse.py",
                              kServiceType, "15"}));
  auto line = c.line(20s);
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json{{"event", "no output"}};
}

TEST(MdnsDiscoveryLive, AdvertisesThenFollowsTheInterfaceToItsNewAddress) {
  NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  if (testing::run_program({"/usr/bin/python3", "-c", "import zeroconf"}) != 0)
    GTEST_SKIP() << "python3-zeroconf is not installed";

  Config cfg;
  cfg.server_id = "srv-42";
  cfg.name = "Desk";
  cfg.port = 2000;
  Status started = ns.in(ns.a(), [&] { return start_discovery(cfg); });
  ASSERT_TRUE(started.ok()) << started.error().full();

  auto info = wait_for_log("advertising on mDNS (_tovalink._tcp.local.)", 5s);
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("name=Desk (port 2000) port=2000 addresses=198.51.100.1"), std::string::npos) << *info;
  auto first = resolve_from_b(ns);
  ASSERT_EQ(first["event"], "added") << first.dump();
  EXPECT_EQ(first["addresses"], nlohmann::json::array({"198.51.100.1"}));
  EXPECT_EQ(first["txt"], nlohmann::json::array({"proto=1", "os=linux", "ver=0.1.0", "id=srv-42"}));

  // Deleting first: removing a subnet's primary address would take a secondary one with it.
  ASSERT_EQ(testing::run_program({"ip", "-n", ns.a(), "addr", "del", "198.51.100.1/24", "dev", "lan0"}), 0);
  ASSERT_EQ(testing::run_program({"ip", "-n", ns.a(), "addr", "add", "198.51.100.3/24", "dev", "lan0"}), 0);
  // The watcher looks every 10 s.
  auto rebuilt = wait_for_log("rebuilt the mDNS responder", 25s);
  ASSERT_TRUE(rebuilt) << "the watcher did not rebuild";
  EXPECT_NE(rebuilt->find(" INFO kestrown_server::discovery: rebuilt the mDNS responder "
                          "reason=this computer moved from=198.51.100.1 to=198.51.100.3"),
            std::string::npos)
      << *rebuilt;

  auto second = resolve_from_b(ns);
  ASSERT_EQ(second["event"], "added") << second.dump();
  EXPECT_EQ(second["addresses"], nlohmann::json::array({"198.51.100.3"}));
}

}  // namespace
}  // namespace ks::discovery

// The responder and address-watch threads run until the process ends.
int main(int argc, char** argv) { ks::test_support::run_tests_then_exit(argc, argv); }
