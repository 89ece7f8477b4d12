#include "server/opening_limit.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using enum OpeningStage;

struct Open {
  const char* key;
  OpeningStage stage;
  int at;  // seconds after a common start
};

struct ChoiceCase {
  const char* name;
  std::vector<Open> openings;
  std::optional<const char*> only;
  std::optional<std::size_t> closed;
};

class OpeningChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(OpeningChoice, ClosesTheOneThatStandsLongestInTheWay) {
  const auto& c = GetParam();
  const auto start = Clock::now();
  std::vector<OpeningView> views;
  for (const auto& o : c.openings) views.push_back({o.key, o.stage, start + std::chrono::seconds(o.at)});
  std::optional<std::string_view> only;
  if (c.only) only = *c.only;
  EXPECT_EQ(opening_to_close(views, only), c.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningChoice,
    testing::Values(
        ChoiceCase{"nothing_to_close", {}, std::nullopt, std::nullopt},
        // Asked for the PIN first, the longest wait since pair_required, however old the connection.
        ChoiceCase{"longest_wait_for_a_pin",
                   {{"a", AskedForPin, 30}, {"b", Arriving, 0}, {"c", AskedForPin, 10}, {"d", Heard, 1}},
                   std::nullopt, 2},
        // Nobody asked for the PIN: a phone that just arrived alone on its address stays, and of the
        // crowded address the oldest goes, even when a lone one is older.
        ChoiceCase{"a_trickling_flood_before_a_lone_phone",
                   {{"phone", Arriving, 0}, {"flood", Arriving, 5}, {"flood", Arriving, 2}, {"flood", Arriving, 3}},
                   std::nullopt, 2},
        ChoiceCase{"the_oldest_of_equally_crowded_addresses",
                   {{"a", Arriving, 4}, {"b", Arriving, 1}, {"a", Arriving, 2}, {"b", Arriving, 3}},
                   std::nullopt, 1},
        // A phone whose hello was read (a token being checked, a dialog up) goes last.
        ChoiceCase{"arriving_before_heard",
                   {{"a", Heard, 0}, {"a", Heard, 1}, {"b", Arriving, 9}},
                   std::nullopt, 2},
        ChoiceCase{"the_oldest_heard_when_all_were_heard",
                   {{"a", Heard, 5}, {"b", Heard, 4}, {"c", Heard, 6}},
                   std::nullopt, 1},
        // Within one address: the same order, on its own entries only.
        ChoiceCase{"only_the_full_address",
                   {{"a", AskedForPin, 0}, {"b", Arriving, 1}, {"b", Heard, 0}, {"b", Arriving, 2}},
                   "b", 1},
        ChoiceCase{"the_full_address_asked_for_a_pin",
                   {{"a", AskedForPin, 0}, {"b", Arriving, 1}, {"b", AskedForPin, 7}},
                   "b", 2},
        ChoiceCase{"an_address_with_nothing_open", {{"a", Arriving, 0}}, "z", std::nullopt}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// The room is the process's own: each test leaves it empty.

TEST(OpeningSlot, TheNinthFromOneAddressTakesThePlaceOfItsWorst) {
  std::deque<OpeningSlot> slots;
  for (int i = 0; i < 8; ++i) slots.emplace_back("192.168.1.5");
  slots[0].on_first_message();
  slots[3].on_first_message();
  slots[3].on_pair_required();
  OpeningSlot other("192.168.1.6");
  slots.emplace_back("192.168.1.5");
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].closed_for_room(), i == 3) << i;
  EXPECT_FALSE(slots[3].in_room());
  EXPECT_FALSE(other.closed_for_room());
}

TEST(OpeningSlot, BeyondSixtyFourAPlaceIsTakenBackAndAWelcomeGivesOneBack) {
  std::deque<OpeningSlot> slots;
  for (int i = 0; i < 64; ++i) slots.emplace_back("10.0.0." + std::to_string(i / 8));
  slots[10].on_welcome();
  EXPECT_TRUE(slots[10].welcomed());
  EXPECT_FALSE(slots[10].in_room());
  // 63 held: room for one more without closing any.
  slots.emplace_back("10.0.1.1");
  for (const auto& s : slots) EXPECT_FALSE(s.closed_for_room());
  // Full again: the oldest of a crowded address goes, not the lone newcomer.
  slots.emplace_back("10.0.1.2");
  EXPECT_TRUE(slots[0].closed_for_room());
  for (std::size_t i = 1; i < slots.size(); ++i) EXPECT_FALSE(slots[i].closed_for_room()) << i;
}

TEST(OpeningSlot, PairRequiredStartsThePinClockAndRingsTheWake) {
  OpeningSlot slot("fd00:1:2:3::/64");
  EXPECT_FALSE(slot.pin_deadline());
  slot.on_first_message();
  EXPECT_FALSE(slot.pin_deadline());
  const auto before = Clock::now();
  slot.on_pair_required();
  ASSERT_TRUE(slot.pin_deadline());
  EXPECT_GE(*slot.pin_deadline(), before + kPinWait);
  EXPECT_LE(*slot.pin_deadline(), Clock::now() + kPinWait);
  // A later pair_required does not start it again.
  const auto first = *slot.pin_deadline();
  slot.on_pair_required();
  EXPECT_EQ(*slot.pin_deadline(), first);
  slot.leave();
  EXPECT_FALSE(slot.in_room());
  EXPECT_FALSE(slot.closed_for_room());
}

}  // namespace
}  // namespace ks
