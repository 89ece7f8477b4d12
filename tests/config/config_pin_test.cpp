#include "config/pin.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "config/random.hpp"

namespace ks {
namespace {

using Source = std::function<std::uint32_t()>;

// Pearson's statistic of the digit counts in each of four positions over `draws` PINs.
std::array<double, 4> position_chi_square(std::size_t draws, const Source& next) {
  std::array<std::array<double, 10>, 4> counts{};
  for (std::size_t i = 0; i < draws; ++i) {
    std::string pin = random_digits(4, next);
    for (std::size_t pos = 0; pos < 4; ++pos) counts[pos][pin[pos] - '0'] += 1;
  }
  std::array<double, 4> out{};
  const double expected = static_cast<double>(draws) / 10.0;
  for (std::size_t pos = 0; pos < 4; ++pos)
    for (double c : counts[pos]) out[pos] += (c - expected) * (c - expected) / expected;
  return out;
}

// 9 degrees of freedom: a uniform source exceeds 33.7 with a chance below 1e-4.
constexpr double kBound = 33.7;
constexpr std::size_t kDraws = 100000;

TEST(PinDigits, UniformInEveryPositionFromTheSystemGenerator) {
  for (double s : position_chi_square(kDraws, config::random_u32)) EXPECT_LT(s, kBound);
}

TEST(PinDigits, TheBoundCatchesASlightlyBiasedSource) {
  // Every 100th value is forced to zero: digit 0 comes up about 11 % of the time.
  std::size_t n = 0;
  Source biased = [&n] { return ++n % 100 == 0 ? 0u : config::random_u32(); };
  for (double s : position_chi_square(kDraws, biased)) EXPECT_GT(s, kBound);
}

TEST(PinDigits, MultiplyAndRejectRule) {
  // Each value with what it must give: a digit, or rejection ('-').
  const std::vector<std::pair<std::uint32_t, char>> script = {
      {0xFFFFFFFFu, '-'},   // low half of the product 4294967286
      {268435456u, '-'},    // 2^28: the low half is exactly 10 * 2^28
      {0u, '0'},
      {429496729u, '-'},    // low half 4294967290
      {268435455u, '0'},    // 2^28 - 1: just under the bound
      {429496730u, '1'},    // the first value of digit 1
      {3865470567u, '9'},   // the first value of digit 9
  };
  std::size_t i = 0;
  Source next = [&] { return script.at(i++).first; };
  EXPECT_EQ(random_digits(4, next), "0019");
  EXPECT_EQ(i, script.size());
  EXPECT_EQ(random_digits(0, next), "");
  EXPECT_EQ(i, script.size());
}

TEST(PairingPin, NewPinHasFourDigitsAndFiveTries) {
  PairingPin p = new_pairing_pin();
  ASSERT_EQ(p.pin.size(), 4u);
  for (char c : p.pin) EXPECT_TRUE(c >= '0' && c <= '9') << p.pin;
  EXPECT_EQ(p.attempts_left, 5);
}

TEST(PairingPin, FiveWrongTriesCountDownThenLockOut) {
  PairingPin p{"0042", 5};
  EXPECT_EQ(check_pin(p, "1111"), PinCheck::wrong(4));
  EXPECT_EQ(check_pin(p, "1111"), PinCheck::wrong(3));
  EXPECT_EQ(check_pin(p, ""), PinCheck::wrong(2));
  EXPECT_EQ(check_pin(p, "42"), PinCheck::wrong(1));
  EXPECT_EQ(p.pin, "0042");
  EXPECT_EQ(check_pin(p, "1111"), PinCheck::locked_out());
  EXPECT_EQ(p.attempts_left, 5);
  EXPECT_EQ(p.pin.size(), 4u);
}

TEST(PairingPin, CorrectPinAcceptedAfterFourWrongAndReplaced) {
  PairingPin p{"0042", 5};
  for (int i = 0; i < 4; ++i) (void)check_pin(p, "9999");
  EXPECT_EQ(check_pin(p, "0042"), PinCheck::accepted());
  EXPECT_EQ(p.attempts_left, 5);
  // The old PIN now counts as a wrong try, unless the new draw repeated it.
  if (p.pin != "0042") {
    EXPECT_EQ(check_pin(p, "0042"), PinCheck::wrong(4));
  }
}

TEST(PairingPin, OnlyTheExactTextMatches) {
  for (const char* text : {" 0042", "0042 ", "00420", "042", "٠٠٤٢", "0042\n"}) {
    PairingPin p{"0042", 5};
    EXPECT_EQ(check_pin(p, text), PinCheck::wrong(4)) << text;
    EXPECT_EQ(p.pin, "0042");
  }
}

TEST(PairingPin, ZeroCountLocksOutAtOnce) {
  PairingPin p{"1234", 0};
  EXPECT_EQ(check_pin(p, "0000"), PinCheck::locked_out());
  EXPECT_EQ(p.attempts_left, 5);
}

}  // namespace
}  // namespace ks
