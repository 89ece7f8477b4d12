#pragma once
// A private session bus with the test's own RemoteDesktop portal on it
// (portal_fake.py), and the lines the portal recorded for each call.

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child_line.hpp"
#include "../support/private_bus.hpp"
#include "../support/scratch.hpp"
#include "linux/process.hpp"

namespace ks::testing {

using test_support::read_child_line;
using ScratchDir = test_support::ScratchDir;

class FakePortalBus {
 public:
  // Starts the bus and points DBUS_SESSION_BUS_ADDRESS at it. No portal yet.
  explicit FakePortalBus(const std::filesystem::path& dir) : calls_path_(dir / "portal-calls"), bus_(dir) {
    forget_calls();
  }
  ~FakePortalBus() {
    portal_.kill();
    (void)portal_.wait();
  }

  // Starts portal_fake.py with these settings ("start=1", "handle=none", ...).
  void start_portal(std::vector<std::string> settings = {}) {
    std::string script = std::string(std::getenv("KESTROWN_SOURCE")) + "/tests/linux/portal_fake.py";
    std::vector<std::string> argv{"/usr/bin/python3", script, calls_path_.string(),
                                  "bus_pid=" + std::to_string(bus_.pid())};
    argv.insert(argv.end(), settings.begin(), settings.end());
    auto p = proc::spawn(argv, {proc::Stdio::Null, proc::Stdio::Pipe, proc::Stdio::Inherit});
    ASSERT_TRUE(p.ok()) << p.error().full();
    portal_ = std::move(*p);
    ASSERT_EQ(read_child_line(portal_.stdout_fd()), "ready");
  }

  // Every call the portal received so far, one line each.
  std::vector<std::string> calls() const {
    std::ifstream in(calls_path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_calls() const { std::filesystem::remove(calls_path_); }

 private:
  std::filesystem::path calls_path_;
  test_support::PrivateBus bus_;
  proc::Child portal_;
};

}  // namespace ks::testing
