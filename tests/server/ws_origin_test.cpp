/*
 * Runs origin_allowed, which takes an optional Origin header and a Host header, against a table of
 * cases. The cases show that a missing Origin passes. Hosts are compared case-insensitively and
 * ports are ignored. A matching name that is not local, such as evil.example, is still refused,
 * and so are malformed origins: "null", userinfo, an unclosed bracket, or an empty value.
 */
#include "server/origin.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(WsOrigin, BrowsersReachOnlyTheAddressTheyDialled) {
  const struct {
    std::optional<std::string_view> origin;
    std::string_view host;
    bool allowed;
  } cases[] = {
      {std::nullopt, "192.168.1.5:1978", true},           // phone apps send none
      {"http://192.168.1.5:1978", "192.168.1.5:1978", true},
      {"http://192.168.1.5", "192.168.1.5:1978", true},    // the port may differ
      {"https://LOCALHOST:3000", "localhost:1978", true},
      {"http://[::1]:1978", "[::1]:1978", true},
      {"http://desk.local", "Desk.local:1978", true},
      {"http://127.0.0.1:8080", "127.0.0.1:1978", true},
      {"https://evil.example", "127.0.0.1:1978", false},   // another site through loopback
      {"http://evil.example", "evil.example:1978", false}, // DNS rebinding: same name, not local
      {"http://192.168.1.6", "192.168.1.5:1978", false},
      {"null", "127.0.0.1:1978", false},
      {"http://127.0.0.1@evil.example", "127.0.0.1:1978", false},
      {"http://.local", ".local:1978", false},
      {"http://[::1", "[::1]:1978", false},
      {"", "127.0.0.1:1978", false},
      {"http://127.0.0.1", "", false},
  };
  // Both headers go into the failure message so the failing row can be named.
  for (const auto& c : cases)
    EXPECT_EQ(origin_allowed(c.origin, c.host), c.allowed) << (c.origin ? *c.origin : "(none)") << " / " << c.host;
}

}  // namespace
}  // namespace ks
