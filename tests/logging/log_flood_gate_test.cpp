/*
 * Tests FloodGate through a small fixture that stamps each event at a fixed origin plus an offset
 * and collects every held summary the gate reports through its callback. The tests check three
 * things. Of one repeated event, 20 pass within a second and the rest are only counted. Once a
 * later event arrives, that count comes out as a summary ahead of the event. An event's identity
 * covers both its message and its target, and a rate below the limit is never held.
 */
#include "logging/flood_gate.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace ks::log {
namespace {

using namespace std::chrono_literals;

struct Gate {
  FloodGate gate;
  std::vector<FloodGate::Held> held;
  // Every event is stamped as this origin plus an offset, so the tests set the time fully and no
  // real clock is read.
  FloodGate::Clock::time_point t0 = FloodGate::Clock::time_point{} + 1000h;

  bool admit(std::string_view message, FloodGate::Clock::duration at, std::string_view target = "t") {
    return gate.admit(3, target, message, t0 + at, [this](const FloodGate::Held& h) { held.push_back(h); });
  }
};

TEST(FloodGate, TwentyASecondPassAndTheRestAreCountedThenSummarised) {
  Gate g;
  int passed = 0;
  // Sends 500 identical events within half a second. Only 20 pass, so the other 480 are counted
  // and held back.
  for (int i = 0; i < 500; ++i) passed += g.admit("same", std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(passed, 20);
  EXPECT_TRUE(g.held.empty());
  // The next second: the count of the last one comes first, then the event passes.
  EXPECT_TRUE(g.admit("same", 1200ms));
  ASSERT_EQ(g.held.size(), 1u);
  // The count is 500 sent minus 20 passed, which is 480.
  EXPECT_EQ(g.held[0].count, 480u);
  EXPECT_EQ(g.held[0].target, "t");
  EXPECT_EQ(held_summary(g.held[0]), "\u2026 480 more like this: same");
}

TEST(FloodGate, OtherEventsAreNotHeldAndAStoppedFloodIsSummarisedByTheNextEventOfAnyKind) {
  Gate g;
  for (int i = 0; i < 30; ++i) g.admit("flood", std::chrono::milliseconds(i));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(g.admit("other " + std::to_string(i), 100ms));
  EXPECT_TRUE(g.admit("flood", 100ms, "another target"));  // the target is part of the event
  EXPECT_TRUE(g.held.empty());
  EXPECT_TRUE(g.admit("quiet", 2s));
  ASSERT_EQ(g.held.size(), 1u);
  EXPECT_EQ(g.held[0].message, "flood");
  // Of 30 floods sent in 30 ms, 20 passed, which leaves 10. The "flood" sent under another target
  // was a different event, so it did not add to this count.
  EXPECT_EQ(g.held[0].count, 10u);
}

TEST(FloodGate, ASteadyRateBelowTheLimitIsNeverHeld) {
  Gate g;
  // Events 60 ms apart come at under 17 a second, which is below the 20 that pass in one second.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(g.admit("steady", std::chrono::milliseconds(i * 60)));
  EXPECT_TRUE(g.held.empty());
}

}  // namespace
}  // namespace ks::log
