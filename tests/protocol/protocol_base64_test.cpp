/*
 * Tests base64_encode and base64_decode. The encoder writes the standard alphabet with `=`
 * padding. The decoder skips whitespace and `=` wherever they appear, accepts missing padding, and
 * rejects any other byte outside the alphabet with the error "invalid base64". A seeded random
 * sweep checks the round trip and the encoded length for every size from 0 to 299.
 */
#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ks {
namespace {

// The copy goes into uint8_t, so high bytes such as 0xfb arrive as 251 and never as negative
// chars.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The `\xfb\xff\xfe` case is the only one that yields `+` and `/`, the two symbols at the top of
// the standard alphabet.
TEST(Base64, EncodesPaddedStandardAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded) << plain;
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes(plain)) << encoded;
  }
}

// A leftover symbol holds only 6 bits, which is less than a byte, so "Zm9vY" gives the same three
// bytes as "Zm9v".
TEST(Base64, DecoderIsLenientAboutLayoutAndPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\nYmFy", "foobar"},
      {"  Zm9v\r\n\tYmFy\f ", "foobar"},
      {"Zm=9vYmFy", "foobar"},
      {"==Zm9vYmFy==", "foobar"},
      {"Zg", "f"},
      {"Zg=", "f"},
      {"Zm9vY", "foo"},   // a single leftover symbol adds nothing
      {"Zh==", "f"},       // non-zero trailing bits are not checked
      {"=", ""},
      {"", ""},
  };
  for (const auto& [encoded, plain] : cases) {
    auto r = base64_decode(encoded);
    ASSERT_TRUE(r.ok()) << encoded;
    EXPECT_EQ(*r, bytes(plain)) << encoded;
  }
}

// The URL-safe symbols `-` and `_` are rejected, and so is the vertical tab, although the lenient
// cases show that other whitespace is skipped.
TEST(Base64, RejectsBytesOutsideTheAlphabet) {
  const std::string bads[] = {"Zm9v-", "Zm9v_", "Zm9v.", std::string("Zm\0v", 4), "Zm9v\v", "\xc3\xa9"};
  for (const std::string& bad : bads) {
    auto r = base64_decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().full(), "invalid base64");
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::string enc = base64_encode(data);
    // Each 3 input bytes become 4 symbols, and padding rounds the count up, so for n = 4 the
    // length is (4+2)/3*4 = 8.
    EXPECT_EQ(enc.size(), (n + 2) / 3 * 4);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, data) << n;
  }
}

}  // namespace
}  // namespace ks
