// The tests' private bus offers only the services of the test's own folder: one of the machine's
// (a desktop's portal) would answer in place of the test's fake.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "private_bus.hpp"
#include "scratch.hpp"

namespace ks {
namespace {

using ::testing::UnorderedElementsAre;

std::vector<std::string> activatable_names() {
  auto conn = sdbus::createSessionBusConnection();
  auto daemon = sdbus::createProxy(*conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  daemon->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  return names;
}

TEST(PrivateBus, ActivatesOnlyTheServicesOfItsOwnFolder) {
  test_support::ScratchDir dir;
  const auto services = dir.path() / "bus-services";
  std::filesystem::create_directories(services);
  std::ofstream(services / "org.kestrown.Own.service") << "[D-BUS Service]\nName=org.kestrown.Own\nExec=/bin/false\n";
  test_support::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  const char* exported = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(std::string(exported ? exported : ""), bus.address());
  EXPECT_THAT(activatable_names(), UnorderedElementsAre("org.freedesktop.DBus", "org.kestrown.Own"));
}

}  // namespace
}  // namespace ks
