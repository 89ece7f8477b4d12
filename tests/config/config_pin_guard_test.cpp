#include "config/pin_guard.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono_literals;
using Kind = PinAttempt::Kind;

struct Guarded {
  PinGuard guard;
  PairingPin pin{"1234", 5};
  PinGuard::Clock::time_point t0 = PinGuard::Clock::time_point{} + 1000h;

  PinAttempt at(PinGuard::Clock::duration when, const std::string& peer, const std::string& text = "not a pin") {
    return guard.attempt(pin, peer, text, t0 + when);
  }
};

TEST(PinGuard, FiveWrongInARowCoolAPeerDownDoublingUpToFifteenMinutes) {
  Guarded g;
  std::vector<std::chrono::seconds> lengths;
  auto when = 0s;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.at(when, "10.0.0.9").peer_cooldown, 0s);
    const auto fifth = g.at(when, "10.0.0.9");
    EXPECT_EQ(fifth.kind, Kind::Checked);
    lengths.push_back(fifth.peer_cooldown);
    EXPECT_EQ(g.at(when + fifth.peer_cooldown - 1s, "10.0.0.9").kind, Kind::PeerCooling);
    when += fifth.peer_cooldown + 60s;  // past the cool-down and out of the minute's checks
  }
  EXPECT_EQ(lengths, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 480s, 900s, 900s, 900s}));
}

TEST(PinGuard, ACoolingPeerIsNotCheckedAndOthersAreWhileTheRightPinResetsAPeer) {
  Guarded g;
  for (int i = 0; i < 5; ++i) g.at(0s, "10.0.0.9");
  const std::string pin = g.pin.pin;  // rotated by the fifth wrong try
  EXPECT_EQ(g.at(1s, "10.0.0.9", pin).kind, Kind::PeerCooling);
  EXPECT_EQ(g.pin.pin, pin);  // nothing was counted
  const auto other = g.at(1s, "10.0.0.20", pin);
  EXPECT_EQ(other.kind, Kind::Checked);
  EXPECT_EQ(other.check, PinCheck::accepted());
  // A peer that gets it right starts again from nothing.
  for (int i = 0; i < 4; ++i) g.at(2s, "10.0.0.30");
  g.at(2s, "10.0.0.30", g.pin.pin);
  EXPECT_EQ(g.at(3s, "10.0.0.30").peer_cooldown, 0s);
}

TEST(PinGuard, TwentyChecksAMinuteInAllThenPausedForWhatIsLeftOfTheMinute) {
  Guarded g;
  EXPECT_EQ(g.guard.paused_for(g.t0), 0s);
  for (int peer = 0; peer < 4; ++peer)
    for (int i = 0; i < 5; ++i) {
      const auto a = g.at(std::chrono::seconds(peer * 5 + i), "10.0.1." + std::to_string(peer));
      EXPECT_EQ(a.kind, Kind::Checked);
      EXPECT_EQ(a.pause_began, peer == 3 && i == 4 ? 41s : 0s);
    }
  EXPECT_EQ(g.guard.paused_for(g.t0 + 19s), 41s);
  const std::string pin = g.pin.pin;
  EXPECT_EQ(g.at(30s, "10.0.0.20", pin).kind, Kind::Paused);
  EXPECT_EQ(g.guard.paused_for(g.t0 + 59s), 1s);
  EXPECT_EQ(g.guard.paused_for(g.t0 + 60s), 0s);
  EXPECT_EQ(g.at(60s, "10.0.0.20", pin).check, PinCheck::accepted());
}

TEST(PinGuard, PeersAreForgottenAFewMinutesAfterTheirLastTry) {
  Guarded g;
  for (int i = 0; i < 50; ++i) g.at(std::chrono::seconds(i * 3), "10.0.2." + std::to_string(i));
  EXPECT_EQ(g.guard.peers(), 50u);
  g.at(2h, "10.0.0.1");
  EXPECT_EQ(g.guard.peers(), 1u);
}

}  // namespace
}  // namespace ks
