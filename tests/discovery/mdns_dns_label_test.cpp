/*
 * Checks how DNS labels are fitted to the 63-byte limit and numbered. fit_label keeps the suffix
 * whole and cuts only the base, always at a UTF-8 character boundary. numbered_instance and
 * numbered_host build the names tried in turn.
 */
#include "discovery/dns_label.hpp"

#include <gtest/gtest.h>

#include "utf8.hpp"

namespace ks::discovery {
namespace {

// Builds a string of `n` copies of `piece`, so multi-byte pieces give exact byte counts.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Example: a 70-byte base with the 12-byte suffix " (port 2000)" keeps 51 bytes of base, because
// 51 + 12 = 63.
TEST(DnsLabel, TheSuffixStaysWholeAndTheBaseIsCutAtACharacterBoundary) {
  struct Case {
    std::string base, suffix, expect;
  } cases[] = {
      {"Desk", " (2)", "Desk (2)"},
      {"Desk", "", "Desk"},
      {repeat("x", 63), "", repeat("x", 63)},
      {repeat("x", 63), " (2)", repeat("x", 59) + " (2)"},
      {repeat("x", 70), " (port 2000)", repeat("x", 51) + " (port 2000)"},
      // 2-byte characters: 59 bytes of room holds 29 of them, not 29 and a half.
      {repeat("é", 40), " (2)", repeat("é", 29) + " (2)"},
      // A 4-byte character that would end past the room is left out whole.
      {repeat("x", 57) + "🙂", " (12)", repeat("x", 57) + " (12)"},
      {repeat("d", 63), "-2", repeat("d", 61) + "-2"},
  };
  for (const auto& c : cases) {
    auto got = fit_label(c.base, c.suffix);
    EXPECT_EQ(got, c.expect) << c.base << " + " << c.suffix;
    EXPECT_LE(got.size(), 63u);
    EXPECT_TRUE(is_utf8(got));
  }
}

TEST(DnsLabel, NumberedChoicesStartFromTheConfiguredName) {
  // Choice 1 is the configured name unchanged. From 2 on, instances gain " (n)" and hosts gain
  // "-n".
  EXPECT_EQ(numbered_instance("Desk", 1), "Desk");
  EXPECT_EQ(numbered_instance("Desk", 2), "Desk (2)");
  EXPECT_EQ(numbered_instance("Desk (port 2000)", 3), "Desk (port 2000) (3)");
  EXPECT_EQ(numbered_host("desk", 1), "desk");
  EXPECT_EQ(numbered_host("desk", 2), "desk-2");
  // The 3-byte "-10" leaves room for 60 of the 63 d's, so the result is exactly 63 bytes.
  EXPECT_EQ(numbered_host(repeat("d", 63), 10), repeat("d", 60) + "-10");
}

}  // namespace
}  // namespace ks::discovery
