#pragma once
// A private D-Bus session bus for one test, configured by the test: it activates only the services
// of the test's own folder, never the machine's (a desktop's portal would answer in place of a fake).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "child_line.hpp"
#include "linux/process.hpp"

namespace ks::test_support {

// The bus's config: a path socket (reachable from any network namespace), services from
// `services` only, and anyone may own, send and receive anything.
inline std::string private_bus_config(const std::filesystem::path& socket, const std::filesystem::path& services) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <servicedir>" + services.string() + "</servicedir>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

class PrivateBus {
 public:
  // Starts dbus-daemon with its config, socket and service folder in `dir`, and points
  // DBUS_SESSION_BUS_ADDRESS at it. A bus that does not come up fails the test.
  explicit PrivateBus(const std::filesystem::path& dir) {
    const auto config = dir / "bus.conf";
    std::filesystem::create_directories(dir / "bus-services");
    std::filesystem::remove(dir / "bus");
    std::ofstream(config) << private_bus_config(dir / "bus", dir / "bus-services");
    auto bus = proc::spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                           {proc::Stdio::Null, proc::Stdio::Pipe, proc::Stdio::Inherit});
    if (!bus.ok()) {
      ADD_FAILURE() << bus.error().full();
      return;
    }
    child_ = std::move(*bus);
    address_ = read_child_line(child_.stdout_fd());
    if (address_.empty()) {
      ADD_FAILURE() << "the private bus did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    child_.kill();
    (void)child_.wait();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return child_.pid(); }

 private:
  proc::Child child_;
  std::string address_;
};

}  // namespace ks::test_support
