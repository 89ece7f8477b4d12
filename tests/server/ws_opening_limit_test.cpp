#include "server/opening_limit.hpp"

#include <deque>
#include <set>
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
  std::size_t closed_lately = 0;
};

struct ChoiceCase {
  const char* name;
  std::vector<Open> openings;
  Open newcomer;
  std::optional<const char*> only;
  std::set<std::size_t> closed;  // any of these; openings.size() is the newcomer
};

class OpeningChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(OpeningChoice, ClosesWhatStandsMostInTheWayAndAnyOfItsEquals) {
  const auto& c = GetParam();
  std::vector<OpeningView> views;
  for (const auto& o : c.openings) views.push_back({o.key, o.stage, o.closed_lately});
  const OpeningView newcomer{c.newcomer.key, c.newcomer.stage, c.newcomer.closed_lately};
  std::optional<std::string_view> only;
  if (c.only) only = *c.only;
  std::set<std::size_t> picked;
  for (std::size_t draw = 0; draw < 3 * (views.size() + 1); ++draw) picked.insert(opening_to_close(views, newcomer, only, draw));
  // Every equal can be drawn, and nothing else.
  EXPECT_EQ(picked, c.closed);
}

const std::size_t kNewcomer3 = 3, kNewcomer2 = 2;

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningChoice,
    testing::Values(
        // A phone asked for its PIN outlasts every connection that has said nothing yet, however
        // much that one's address weighs; a hello being answered (token, dialog) goes last.
        ChoiceCase{"least_progress_first", {{"a", AskedForPin}, {"b", Arriving}, {"c", Heard}}, {"z", Arriving}, {}, {1}},
        ChoiceCase{"silent_before_a_pin_even_when_light",
                   {{"heavy", AskedForPin, 9}, {"heavy", AskedForPin, 9}, {"light", Arriving}},
                   {"z", Arriving}, {}, {2}},
        ChoiceCase{"pin_before_heard", {{"a", Heard}, {"b", AskedForPin}}, {"z", Arriving}, {}, {1}},
        // Of equal progress: the address that holds most places and had most closed lately.
        ChoiceCase{"a_returning_flood_before_a_lone_phone",
                   {{"phone", Arriving}, {"flood", Arriving, 5}, {"other", AskedForPin}, {"flood", Arriving, 5}},
                   {"z", Arriving}, {}, {1, 3}},
        ChoiceCase{"held_places_weigh", {{"a", Arriving}, {"b", Arriving}, {"b", Arriving}}, {"z", Arriving}, {}, {1, 2}},
        ChoiceCase{"the_newcomer_counts_for_its_address",
                   {{"a", Arriving}, {"b", Arriving}, {"c", Arriving}}, {"b", Arriving}, {}, {1}},
        // Neither the oldest nor the youngest: any of the equals.
        ChoiceCase{"equals_at_random", {{"a", AskedForPin}, {"b", AskedForPin}, {"c", AskedForPin}},
                   {"z", Arriving}, {}, {0, 1, 2}},
        // A stranger that comes back at once weighs more than the phone that was there first.
        ChoiceCase{"a_comeback_is_closed_itself",
                   {{"s1", AskedForPin}, {"s2", AskedForPin}, {"phone", Arriving}}, {"s3", Arriving, 1}, {}, {kNewcomer3}},
        ChoiceCase{"a_comeback_as_heavy_as_the_worst_gets_in",
                   {{"s1", Arriving, 1}, {"s2", AskedForPin}}, {"s3", Arriving, 1}, {}, {0}},
        ChoiceCase{"accepted_never", {{"a", Accepted, 9}, {"b", AskedForPin}}, {"z", Arriving}, {}, {1}},
        ChoiceCase{"only_accepted_closes_the_newcomer", {{"a", Accepted}, {"b", Accepted}}, {"z", Arriving}, {}, {kNewcomer2}},
        // Within one full address: the same order on its own openings; the newcomer goes only
        // when none of them may.
        ChoiceCase{"only_the_full_address",
                   {{"a", Arriving, 9}, {"b", AskedForPin}, {"b", Heard}, {"b", Arriving}}, {"b", Arriving, 4}, "b", {3}},
        ChoiceCase{"the_full_address_asked_for_pins",
                   {{"a", Arriving}, {"b", AskedForPin}, {"b", AskedForPin}}, {"b", Arriving}, "b", {1, 2}},
        ChoiceCase{"the_full_address_all_accepted",
                   {{"b", Accepted}, {"b", Accepted}, {"a", Arriving}}, {"b", Arriving}, "b", {kNewcomer3}}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// The room is the process's own: each test leaves it empty, and uses addresses of its own,
// since closes are remembered for a while.

TEST(OpeningSlot, TheNinthFromOneAddressTakesThePlaceOfOneOfItsSilentOnes) {
  std::deque<OpeningSlot> slots;
  for (int i = 0; i < 8; ++i) slots.emplace_back("192.168.1.5");
  for (int i = 0; i < 6; ++i) {
    slots[i].on_first_message();
    slots[i].on_pair_required();
  }
  OpeningSlot other("192.168.1.6");
  slots.emplace_back("192.168.1.5");
  int closed = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].closed_for_room()) continue;
    ++closed;
    EXPECT_TRUE(i == 6 || i == 7) << i;
    EXPECT_FALSE(slots[i].in_room());
  }
  EXPECT_EQ(closed, 1);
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
  // Full again: one of an address that holds 8 goes, not the lone one nor the newcomer.
  slots.emplace_back("10.0.1.2");
  int closed = 0;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].closed_for_room()) {
      ++closed;
      EXPECT_TRUE(i < 64 && i / 8 != 1) << i;
    }
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(slots.back().in_room());
}

TEST(OpeningSlot, AStrangerComingBackAtOnceIsClosedItselfAndThePhoneStays) {
  // 7 strangers on each of 8 addresses and 7 alone, all asked for the PIN, and the phone.
  std::deque<OpeningSlot> slots;
  for (int i = 0; i < 63; ++i) {
    slots.emplace_back(i < 56 ? "10.1.0." + std::to_string(i / 7) : "10.1.3." + std::to_string(i));
    slots.back().on_first_message();
    slots.back().on_pair_required();
  }
  OpeningSlot phone("10.1.1.1");
  phone.on_first_message();
  phone.on_pair_required();
  // A stranger on a new address gets in: one of a crowded address goes.
  OpeningSlot newcomer("10.1.2.1");
  EXPECT_TRUE(newcomer.in_room());
  std::optional<std::size_t> gone;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].closed_for_room()) gone = i;
  ASSERT_TRUE(gone);
  EXPECT_LT(*gone, 56u);
  // It comes back: its address now outweighs everyone else's, so it is the one closed.
  OpeningSlot again("10.1.0." + std::to_string(*gone / 7));
  EXPECT_TRUE(again.closed_for_room());
  EXPECT_FALSE(again.in_room());
  EXPECT_TRUE(phone.in_room());
  EXPECT_TRUE(newcomer.in_room());
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].closed_for_room(), i == *gone) << i;
}

TEST(OpeningSlot, AnAcceptedPlaceIsNeverTakenAndOneTakenCannotBeAccepted) {
  std::deque<OpeningSlot> slots;
  for (int i = 0; i < 64; ++i) {
    slots.emplace_back("10.2.0." + std::to_string(i));
    EXPECT_TRUE(slots.back().on_accepted());
  }
  OpeningSlot newcomer("10.2.1.1");
  EXPECT_TRUE(newcomer.closed_for_room());
  EXPECT_FALSE(newcomer.on_accepted());
  for (const auto& s : slots) EXPECT_TRUE(s.in_room());
}

TEST(OpeningSlot, ASavedPairingIsUnconfirmedUntilItsPairOkIsWritten) {
  OpeningSlot slot("10.3.0.1");
  EXPECT_FALSE(slot.unconfirmed_pairing());
  slot.on_pairing_saved("tok");
  EXPECT_EQ(slot.unconfirmed_pairing(), "tok");
  slot.on_pair_ok_written();
  EXPECT_FALSE(slot.unconfirmed_pairing());
}

TEST(OpeningSlot, PairRequiredStartsThePinClockAndRingsTheWake) {
  OpeningSlot slot("fd00:1:2:3::9");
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
  // Accepted: no clock any more.
  EXPECT_TRUE(slot.on_accepted());
  EXPECT_FALSE(slot.pin_deadline());
  slot.leave();
  EXPECT_FALSE(slot.in_room());
  EXPECT_FALSE(slot.closed_for_room());
}

}  // namespace
}  // namespace ks
