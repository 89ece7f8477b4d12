/*
 * Checks the capability list and the hardware address that the welcome code reports.
 * capabilities(screen, shell) should return a fixed base list. The second flag appends macro_shell
 * after that list. The first flag adds the two screen names before it. The hardware address is
 * checked against what the `ip` tool lists for this machine, written as upper-case,
 * colon-separated pairs.
 */
#include "dispatch/welcome.hpp"

#include <cstdlib>
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

namespace ks {
namespace {

using Caps = std::vector<std::string>;

// Order matters as well as contents: with both flags the screen names come before macro_shell, and
// with shell alone only macro_shell follows the base list.
TEST(Capabilities, ScreenAndShellAddTheirNames) {
  const Caps base = {"input", "media", "power", "focus", "macros", "apps", "clipboard"};
  EXPECT_EQ(capabilities(false, false), base);
  Caps x11_shell = base;
  x11_shell.insert(x11_shell.end(), {"screen", "screen2", "macro_shell"});
  EXPECT_EQ(capabilities(true, true), x11_shell);
  Caps wayland_shell = base;
  wayland_shell.push_back("macro_shell");
  EXPECT_EQ(capabilities(false, true), wayland_shell);
}

TEST(HardwareAddress, UpperCaseHexPairs) {
  // Each byte becomes exactly two upper-case hex digits, so 0x0a gives 0A and 0x00 gives 00, never
  // a single digit.
  EXPECT_EQ(format_mac({0x02, 0x0a, 0xff, 0x00, 0x10, 0xbc}), "02:0A:FF:00:10:BC");
}

TEST(HardwareAddress, ComesFromAnInterfaceOfThisMachine) {
  // Every non-loopback interface with a non-zero address, as `ip` lists them in this
  // network namespace (/sys may show another one).
  std::vector<std::string> known;
  FILE* p = ::popen("ip -o link 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string l = line;
    const size_t at = l.find("link/ether ");
    if (at == std::string::npos) continue;
    // The address follows the 11-character prefix and is 17 characters long: six two-digit pairs
    // and five colons.
    std::string addr = l.substr(at + 11, 17);
    if (addr == "00:00:00:00:00:00") continue;
    // Upper-cased so the comparison with format_mac's upper-case output is exact.
    for (char& c : addr) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    known.push_back(addr);
  }
  ::pclose(p);
  const auto mac = hardware_address();
  // With no such interface the function must report nothing rather than pick some other address.
  if (known.empty()) {
    EXPECT_EQ(mac, std::nullopt);
  } else {
    ASSERT_TRUE(mac.has_value());
    EXPECT_NE(std::find(known.begin(), known.end(), *mac), known.end()) << *mac;
  }
}

}  // namespace
}  // namespace ks
