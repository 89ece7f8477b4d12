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
};

std::vector<OpeningView> views_of(const std::vector<Open>& openings) {
  std::vector<OpeningView> views;
  for (const auto& o : openings) views.push_back({o.key, o.stage});
  return views;
}

struct ChoiceCase {
  const char* name;
  std::vector<Open> openings;  // oldest first
  std::optional<const char*> only;
  std::set<std::size_t> closed;  // any of these; openings.size() is the newcomer
};

class OpeningChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(OpeningChoice, ClosesWhatStandsMostInTheWayAndAnyOfItsEquals) {
  const auto& c = GetParam();
  const auto views = views_of(c.openings);
  std::optional<std::string_view> only;
  if (c.only) only = *c.only;
  std::set<std::size_t> picked;
  for (std::size_t draw = 0; draw < 3 * (views.size() + 1); ++draw) picked.insert(opening_to_close(views, only, draw));
  // Every equal can be drawn, and nothing else.
  EXPECT_EQ(picked, c.closed);
}

const std::size_t kNewcomer3 = 3;

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningChoice,
    testing::Values(
        // The arrivals' room is full: the oldest arrival, whatever its address holds; never one
        // that has told what it is, nor a young arrival whose token hello may be a moment away.
        ChoiceCase{"the_oldest_arrival", {{"a", AskedForPin}, {"b", Arriving}, {"c", Heard}, {"d", Arriving}}, {}, {1}},
        ChoiceCase{"the_oldest_arrival_even_from_a_lone_address",
                   {{"lone", Arriving}, {"flood", Arriving}, {"flood", Arriving}, {"flood", Arriving}}, {}, {0}},
        ChoiceCase{"never_a_pin_or_an_accepted_place",
                   {{"a", Accepted}, {"b", AskedForPin}, {"c", Heard}, {"d", Arriving}}, {}, {3}},
        // Within one full address: what made least progress, any of equals, never an accepted one.
        ChoiceCase{"only_the_full_address",
                   {{"a", Arriving}, {"b", AskedForPin}, {"b", Heard}, {"b", Arriving}}, "b", {3}},
        ChoiceCase{"the_full_address_pin_before_heard", {{"b", Heard}, {"b", AskedForPin}, {"a", Arriving}}, "b", {1}},
        ChoiceCase{"the_full_address_asked_for_pins",
                   {{"a", Arriving}, {"b", AskedForPin}, {"b", AskedForPin}}, "b", {1, 2}},
        ChoiceCase{"the_full_address_equals_at_random",
                   {{"b", Arriving}, {"b", Arriving}, {"b", Arriving}, {"a", Arriving}}, "b", {0, 1, 2}},
        ChoiceCase{"the_full_address_all_accepted",
                   {{"b", Accepted}, {"b", Accepted}, {"a", Arriving}}, "b", {kNewcomer3}}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

struct HelloCase {
  const char* name;
  std::size_t arriving, heard, asked, accepted;
  bool admitted;
};

class HelloRoom : public testing::TestWithParam<HelloCase> {};

TEST_P(HelloRoom, AdmitsAStrangersHelloWhileThoseThatSaidHelloLeaveRoom) {
  const auto& c = GetParam();
  std::vector<Open> openings;
  auto add = [&](std::size_t n, OpeningStage stage) {
    for (std::size_t i = 0; i < n; ++i) openings.push_back({i % 2 ? "a" : "b", stage});
  };
  add(c.arriving, Arriving);
  add(c.heard, Heard);
  add(c.asked, AskedForPin);
  add(c.accepted, Accepted);
  EXPECT_EQ(hello_admitted(views_of(openings)), c.admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelloRoom,
    testing::Values(HelloCase{"empty", 0, 0, 0, 0, true},
                    // Arrivals hold no stranger's place, however many.
                    HelloCase{"arrivals_only", kMaxArrivals, 0, 0, 0, true},
                    HelloCase{"one_place_left", 9, 10, 50, 3, true},
                    HelloCase{"full_of_pins", 0, 0, kMaxOpenings, 0, false},
                    HelloCase{"full_with_a_dialog_and_accepted_ones", 5, 1, kMaxOpenings - 3, 2, false}),
    [](const testing::TestParamInfo<HelloCase>& info) { return std::string(info.param.name); });

// The room is the process's own: each test leaves it empty, and uses addresses of its own,
// since closes are remembered for a while.

TEST(OpeningSlot, TheNinthFromOneAddressTakesThePlaceOfOneOfItsSilentOnes) {
  std::deque<OpeningSlot> slots;
  for (int i = 0; i < 8; ++i) slots.emplace_back("192.168.1.5");
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(slots[i].on_stranger_hello());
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

TEST(OpeningSlot, BeyondTheArrivalsRoomTheOldestGoesAndAHelloGivesAnArrivalsPlaceBack) {
  std::deque<OpeningSlot> slots;
  for (std::size_t i = 0; i < kMaxArrivals; ++i) slots.emplace_back("10.0." + std::to_string(i / 8) + ".1");
  slots[10].on_token_hello();
  EXPECT_FALSE(slots[10].in_room());
  EXPECT_FALSE(slots[10].closed_for_room());
  // One place given back: room for one more without closing any.
  slots.emplace_back("10.0.100.1");
  for (const auto& s : slots) EXPECT_FALSE(s.closed_for_room());
  // Full again: the oldest goes, whatever its address holds; the newcomer stays.
  slots.emplace_back("10.0.100.2");
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].closed_for_room(), i == 0) << i;
  EXPECT_FALSE(slots[0].refused());
  EXPECT_TRUE(slots.back().in_room());
  // A stranger's hello moves it to the strangers' room: one more arrival fits.
  EXPECT_TRUE(slots[1].on_stranger_hello());
  slots.emplace_back("10.0.100.3");
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].closed_for_room(), i == 0) << i;
}

TEST(OpeningSlot, AStrangersHelloFindingTheRoomFullIsRefusedAndThePlacesHeldAreKept) {
  std::deque<OpeningSlot> held;
  for (std::size_t i = 0; i < kMaxOpenings; ++i) {
    held.emplace_back("10.1.0." + std::to_string(i));
    ASSERT_TRUE(held.back().on_stranger_hello());
    held.back().on_pair_required();
  }
  // A phone arriving beside them holds an arrival's place; its token hello competes with nobody.
  OpeningSlot phone("10.1.1.1");
  EXPECT_TRUE(phone.in_room());
  // A stranger from a fresh address is refused, however light its address.
  OpeningSlot refused("10.1.2.1");
  EXPECT_TRUE(refused.in_room());
  EXPECT_FALSE(refused.on_stranger_hello());
  EXPECT_TRUE(refused.closed_for_room());
  EXPECT_TRUE(refused.refused());
  EXPECT_FALSE(refused.in_room());
  EXPECT_FALSE(refused.on_accepted());
  for (const auto& s : held) {
    EXPECT_TRUE(s.in_room());
    EXPECT_FALSE(s.closed_for_room());
  }
  phone.on_token_hello();
  EXPECT_FALSE(phone.in_room());
  EXPECT_FALSE(phone.closed_for_room());
  // A place given back goes to the next hello, and a refusal weighs nothing on its address.
  held[5].on_welcome();
  OpeningSlot again("10.1.2.1");
  EXPECT_TRUE(again.on_stranger_hello());
  EXPECT_TRUE(again.in_room());
}

TEST(OpeningSlot, AnAcceptedPlaceIsNeverTakenAndOneTakenCannotBeAccepted) {
  std::deque<OpeningSlot> slots;
  for (int i = 0; i < 8; ++i) {
    slots.emplace_back("10.2.0.1");
    ASSERT_TRUE(slots.back().on_stranger_hello());
    EXPECT_TRUE(slots.back().on_accepted());
  }
  OpeningSlot newcomer("10.2.0.1");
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
  EXPECT_TRUE(slot.on_stranger_hello());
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
