/*
 * Checks the config layer's token and identifier helpers. Device tokens must be 64 lowercase hex
 * characters and must not repeat across 200 draws. hash_token must give fixed SHA-256 hex digests
 * over the token text, and hashes_equal must compare whole strings. new_uuid_v4 output must have
 * the dashed 36-character layout with the version and variant digits in place.
 */
#include "config/token.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config/random.hpp"

namespace ks {
namespace {

// True when every character is a digit or a to f, so any upper case fails; an empty string also
// passes because find_first_not_of then finds nothing.
bool lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeviceToken, SixtyFourLowerHexCharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = new_device_token();
    ASSERT_EQ(t.size(), 64u);
    ASSERT_TRUE(lower_hex(t)) << t;
    seen.insert(t);
  }
  // A set of 200 distinct entries means no draw repeated.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceToken, HashIsSha256OverTheHexText) {
  // Known digests: the empty text, "abc", and a token-shaped text.
  EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string token(64, '0');
  EXPECT_EQ(hash_token(token), "60e05bd1b195af2f94112fa7197a5c88289058840ce7c6df9693756bc6250f55");
  // Upper case is another text and another hash.
  EXPECT_NE(hash_token("ab"), hash_token("AB"));
}

TEST(DeviceToken, HashComparison) {
  EXPECT_TRUE(hashes_equal("abc", "abc"));
  EXPECT_FALSE(hashes_equal("abc", "abd"));
  EXPECT_FALSE(hashes_equal("abc", "abcd"));
  EXPECT_FALSE(hashes_equal("", "a"));
  EXPECT_TRUE(hashes_equal("", ""));
}

TEST(ServerId, UuidVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = config::new_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    // Dashes sit at positions 8, 13, 18 and 23 in the 8-4-4-4-12 layout, and the 32 characters
    // left after erasing them must be lowercase hex.
    for (std::size_t k : {8u, 13u, 18u, 23u}) ASSERT_EQ(u[k], '-') << u;
    std::string digits = u;
    std::erase(digits, '-');
    ASSERT_TRUE(lower_hex(digits)) << u;
    // Position 14 is the version digit and must be 4; position 19 is the variant digit and must be
    // one of 8, 9, a or b.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ks
