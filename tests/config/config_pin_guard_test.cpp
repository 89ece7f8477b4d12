#include "config/pin_guard.hpp"

#include <cstdio>
#include <string>
#include <utility>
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
  // Six rounds are the hour's thirty checks: past them the pauses for everyone hold the peer back.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.at(when, "10.0.0.9").peer_cooldown, 0s);
    const auto fifth = g.at(when, "10.0.0.9");
    EXPECT_EQ(fifth.kind, Kind::Checked);
    lengths.push_back(fifth.peer_cooldown);
    EXPECT_EQ(g.at(when + fifth.peer_cooldown - 1s, "10.0.0.9").kind, Kind::PeerCooling);
    when += fifth.peer_cooldown + 60s;  // past the cool-down and out of the minute's checks
  }
  EXPECT_EQ(lengths, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 480s, 900s}));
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

TEST(PinGuard, TwentyChecksAMinuteInAllThenPausedForAMinute) {
  Guarded g;
  EXPECT_EQ(g.guard.paused_for(g.t0), 0s);
  for (int peer = 0; peer < 4; ++peer)
    for (int i = 0; i < 5; ++i) {
      const auto a = g.at(std::chrono::seconds(peer * 5 + i), "10.0.1." + std::to_string(peer));
      EXPECT_EQ(a.kind, Kind::Checked);
      EXPECT_EQ(a.pause_began, peer == 3 && i == 4 ? 60s : 0s);
    }
  EXPECT_EQ(g.guard.paused_for(g.t0 + 19s), 60s);
  const std::string pin = g.pin.pin;
  EXPECT_EQ(g.at(30s, "10.0.0.20", pin).kind, Kind::Paused);
  EXPECT_EQ(g.guard.paused_for(g.t0 + 78s), 1s);
  EXPECT_EQ(g.guard.paused_for(g.t0 + 79s), 0s);
  EXPECT_EQ(g.at(79s, "10.0.0.20", pin).check, PinCheck::accepted());
}

// A guesser with a fresh address for every try, so that only the pauses hold it back.
struct Rounds : Guarded {
  int next_peer = 0;
  PinGuard::Clock::duration now{};

  // Tries at `now` until PIN pairing pauses; the checks it got, and moves `now` to the pause's end.
  std::pair<int, std::chrono::seconds> until_paused() {
    for (int checks = 1;; ++checks) {
      const auto a = at(now, "10.1." + std::to_string(next_peer++));
      EXPECT_EQ(a.kind, Kind::Checked);
      if (a.pause_began.count() > 0) {
        now += a.pause_began;
        EXPECT_EQ(at(now - 1s, "10.2.0.1").kind, Kind::Paused);
        return {checks, a.pause_began};
      }
    }
  }
};

TEST(PinGuard, EachPauseBeforeFifteenQuietMinutesDoublesUpToAnHour) {
  struct Round {
    std::chrono::seconds wait;  // after the last pause, before trying again
    int checks;                 // what the guesser gets
    std::chrono::seconds pause;
  };
  const std::vector<Round> rounds = {
      {0s, 20, 60s},   {0s, 10, 120s},  // the minute's twenty, then the hour's thirty
      {0s, 1, 240s},   {0s, 1, 480s},   {0s, 1, 960s}, {0s, 1, 1920s},
      {0s, 20, 3600s},  // the hour has passed since the first checks
      {0s, 20, 3600s},  // and so on, at most twenty an hour
      {15min, 20, 60s},  // quiet for fifteen minutes: the shortest pause again
      {14min, 10, 120s}, // not quite quiet: doubled, and the hour's thirty reached
      {3h, 20, 60s},
  };
  Rounds g;
  for (size_t i = 0; i < rounds.size(); ++i) {
    g.now += rounds[i].wait;
    const auto [checks, pause] = g.until_paused();
    EXPECT_EQ(checks, rounds[i].checks) << "round " << i;
    EXPECT_EQ(pause, rounds[i].pause) << "round " << i;
  }
}

TEST(PinGuard, AFewChecksNowAndThenAreNotQuietAndKeepThePausesDoubling) {
  Rounds g;
  EXPECT_EQ(g.until_paused().second, 60s);
  for (int i = 0; i < 3; ++i) {
    g.now += 10min;
    EXPECT_EQ(g.at(g.now, "10.3." + std::to_string(i)).pause_began, 0s);
  }
  g.now += 10min;  // 40 minutes after the pause, but never 15 of them quiet
  const auto [checks, pause] = g.until_paused();
  EXPECT_EQ(checks, 7);  // the hour's thirty
  EXPECT_EQ(pause, 120s);
}

// A day of guessing from the 49 addresses 127.0.0.2 to 127.0.0.50, taken in turn.
struct Strategy {
  const char* name;
  // How many checks it asks for at second `s` of the day, given when its last pause ended.
  int (*wants)(std::int64_t s, std::int64_t pause_ended);
};

int checks_in_a_day(const Strategy& strategy) {
  constexpr int kAddresses = 49;
  PinGuard guard;
  PairingPin pin{"1234", 5};
  const auto t0 = PinGuard::Clock::time_point{} + 1000h;
  int checks = 0, next = 0;
  std::int64_t pause_ended = -1;
  for (std::int64_t s = 0; s < 24 * 3600; ++s) {
    const auto now = t0 + std::chrono::seconds(s);
    int wanted = strategy.wants(s, pause_ended);
    // Each address in turn until the checks are had, all addresses cool down, or pairing pauses.
    for (int asked = 0; wanted > 0 && asked < kAddresses; ++asked) {
      const std::string peer = "127.0.0." + std::to_string(2 + next++ % kAddresses);
      const auto a = guard.attempt(pin, peer, "99999", now);
      if (a.kind == Kind::Paused) break;
      if (a.kind == Kind::PeerCooling) continue;
      ++checks;
      --wanted;
      if (a.pause_began.count() > 0) {
        pause_ended = s + a.pause_began.count();
        break;
      }
    }
  }
  return checks;
}

TEST(PinGuard, ADayOfGuessingFromManyAddressesGetsFewerThanAThousandChecks) {
  const Strategy strategies[] = {
      {"whenever allowed", [](std::int64_t, std::int64_t) { return 1000; }},
      {"one every 4 s, under twenty a minute", [](std::int64_t s, std::int64_t) { return s % 4 == 0 ? 1 : 0; }},
      {"one every 125 s, under thirty an hour", [](std::int64_t s, std::int64_t) { return s % 125 == 0 ? 1 : 0; }},
      {"whenever allowed after fifteen quiet minutes",
       [](std::int64_t s, std::int64_t ended) { return ended < 0 || s >= ended + 15 * 60 ? 1000 : 0; }},
  };
  for (const auto& strategy : strategies) {
    const int checks = checks_in_a_day(strategy);
    EXPECT_LT(checks, 1000) << strategy.name;
    EXPECT_GT(checks, 0) << strategy.name;
    std::printf("  %s: %d checks in a day (28800 at twenty a minute)\n", strategy.name, checks);
  }
}

TEST(PinGuard, PeersAreForgottenAFewMinutesAfterTheirLastTry) {
  Guarded g;
  for (int i = 0; i < 25; ++i) g.at(std::chrono::seconds(i * 4), "10.0.2." + std::to_string(i));
  EXPECT_EQ(g.guard.peers(), 25u);
  g.at(2h, "10.0.0.1");
  EXPECT_EQ(g.guard.peers(), 1u);
}

}  // namespace
}  // namespace ks
