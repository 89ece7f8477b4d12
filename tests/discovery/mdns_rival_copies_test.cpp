/*
 * Checks how RivalCopies::only_copies tells a rival's repeated claim from a new one. Each case
 * starts a fresh RivalCopies and feeds it timed arrivals, each with a link, an address family and
 * its record keys, comparing every return with the expected flag. From the cases, a copy needs the
 * same link, the other family, at most a second after the first, keys no wider than the first's,
 * and a first that has not already been paired.
 */
#include "discovery/rival_copies.hpp"

#include <gtest/gtest.h>

namespace ks::discovery {
namespace {

using namespace std::chrono_literals;

TEST(MdnsRivalCopies, OneRecordOverBothFamiliesWithinASecondCountsOnce) {
  // One arrival of a rival's records as only_copies sees it, with the answer it should get.
  struct Copy {
    int ms;  // since the first
    unsigned link;
    bool v6;
    std::vector<std::string> keys;
    bool only_copies;
  };
  struct Case {
    const char* what;
    std::vector<Copy> copies;
  } cases[] = {
      {"IPv4 then IPv6: the second is the first's copy", {{0, 2, false, {"A"}, false}, {3, 2, true, {"A"}, true}}},
      {"IPv6 first", {{0, 2, true, {"A"}, false}, {40, 2, false, {"A"}, true}}},
      {"the same family twice: two claims", {{0, 2, false, {"A"}, false}, {3, 2, false, {"A"}, false}}},
      {"the other family after more than a second", {{0, 2, false, {"A"}, false}, {1001, 2, true, {"A"}, false}}},
      {"on another link", {{0, 2, false, {"A"}, false}, {3, 3, true, {"A"}, false}}},
      {"a record the first did not carry", {{0, 2, false, {"A"}, false}, {3, 2, true, {"A", "SRV"}, false}}},
      {"fewer records than the first", {{0, 2, false, {"A", "SRV"}, false}, {3, 2, true, {"SRV"}, true}}},
      // The rival answers our probe again over both: each pair counts once, the answer counts.
      {"a copy pairs once",
       {{0, 2, false, {"A"}, false}, {3, 2, true, {"A"}, true}, {300, 2, true, {"A"}, false}, {302, 2, false, {"A"}, true}}},
      {"nothing to count", {{0, 2, false, {}, false}}},
  };
  for (const auto& c : cases) {
    RivalCopies copies;
    // All times are offsets from one start, so the ms field alone sets the spacing (40 ms pairs,
    // 1001 ms does not).
    auto start = RivalCopies::Clock::now();
    for (size_t i = 0; i < c.copies.size(); ++i) {
      const auto& k = c.copies[i];
      EXPECT_EQ(copies.only_copies(k.link, k.v6, k.keys, start + std::chrono::milliseconds(k.ms)), k.only_copies)
          << c.what << ", copy " << i;
    }
  }
}

}  // namespace
}  // namespace ks::discovery
