/*
 * Replays scripted timelines of dialog requests and dialog endings against DialogPacer, checking
 * for each request whether it may be asked or is held back, and for how long. A Story is a list of
 * Steps at second offsets from one fixed start. The parameterised test feeds the steps to a single
 * fresh pacer in list order, so earlier endings shape later turns. A separate test checks that
 * addresses are dropped from the pacer's memory once their rest is over.
 */
#include "config/dialog_pacer.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono_literals;
using Kind = DialogTurn::Kind;

// Every step's time is this base plus its offset. The base sits 1000 hours past the clock's zero
// point.
const auto t0 = DialogPacer::Clock::time_point{} + 1000h;

// One step of a story: at `at`, `peer` asks for a dialog (no `end`) or its dialog ends.
struct Step {
  std::chrono::seconds at;
  std::string peer;
  std::optional<DialogEnd> end;
  Kind kind = Kind::Ask;         // asking: the turn expected
  std::chrono::seconds left{0};  // asking: how long it rests; ending: the rest for everyone it began
};

// Builds a request step. The defaults expect a plain Ask with no time left.
Step asks(std::chrono::seconds at, std::string peer, Kind kind = Kind::Ask, std::chrono::seconds left = {}) {
  return {at, std::move(peer), std::nullopt, kind, left};
}
// Builds an ending step. `pause` is what ended() must return: zero unless this ending starts a
// rest for everyone.
Step ends(std::chrono::seconds at, std::string peer, DialogEnd end, std::chrono::seconds pause = {}) {
  return {at, std::move(peer), end, Kind::Ask, pause};
}

struct Story {
  const char* name;
  std::vector<Step> steps;
};

// Lets gtest print a story by its name in failure messages.
void PrintTo(const Story& s, std::ostream* os) { *os << s.name; }

class DialogPacing : public ::testing::TestWithParam<Story> {};

// Two steps at the same second both run at that second, in list order.
TEST_P(DialogPacing, Story) {
  DialogPacer pacer;
  for (const Step& step : GetParam().steps) {
    const auto now = t0 + step.at;
    if (step.end) {
      // For an ending, `left` holds the everyone-rest that the ending began, or 0s when none
      // began.
      EXPECT_EQ(pacer.ended(step.peer, *step.end, now), step.left) << "end at " << step.at.count() << " s";
      continue;
    }
    const DialogTurn turn = pacer.turn(step.peer, now);
    EXPECT_EQ(turn.kind, step.kind) << step.peer << " at " << step.at.count() << " s";
    EXPECT_EQ(turn.left, step.left) << step.peer << " at " << step.at.count() << " s";
  }
}

constexpr auto kDenied = DialogEnd::Denied;
constexpr auto kUnanswered = DialogEnd::Unanswered;
constexpr auto kApproved = DialogEnd::Approved;
// c is an IPv6 address; the stories expect it to rest exactly as the IPv4 ones do.
const std::string a = "192.168.1.20", b = "192.168.1.21", c = "fd00:1:2:3::7", d = "192.168.1.23";

constexpr auto kRests = Kind::AddressResting;
constexpr auto kAllRest = Kind::EveryoneResting;

// First story traced: the denial at 4 s rests a for 300 s, so at 5 s there are 299 s left and at
// 303 s 1 s left, and at 304 s a is asked again. b is asked at once throughout. In the fourth
// story, refusals at 0, 60 and 125 s are three within ten minutes, so ended() returns 600 s. Even
// a, whose own rest from 0 s would still run, is reported as EveryoneResting. In the fifth story,
// refusals exactly 600 s apart (0, 300, 600, then 300, 600, 900) never count as within ten
// minutes.
INSTANTIATE_TEST_SUITE_P(
    Stories, DialogPacing,
    ::testing::Values(
        Story{"a denied address rests five minutes while another is asked",
              {asks(0s, a), ends(4s, a, kDenied), asks(5s, a, kRests, 299s), asks(5s, b),
               asks(303s, a, kRests, 1s), asks(304s, a)}},
        Story{"an unanswered dialog rests its address the same",
              {asks(0s, c), ends(45s, c, kUnanswered), asks(46s, c, kRests, 299s), asks(46s, a), asks(345s, c)}},
        Story{"approvals count for nothing",
              {asks(0s, a), ends(3s, a, kApproved), asks(4s, a), ends(5s, a, kApproved), asks(6s, a),
               ends(7s, a, kApproved), asks(8s, a), ends(9s, b, kDenied), ends(10s, d, kDenied), asks(11s, a)}},
        Story{"three refused within ten minutes rest everyone for ten minutes",
              {ends(0s, a, kDenied), ends(60s, b, kUnanswered), asks(120s, d), ends(125s, d, kDenied, 600s),
               asks(126s, c, kAllRest, 599s), asks(126s, a, kAllRest, 599s), asks(724s, c, kAllRest, 1s),
               asks(725s, c),
               // the rest began afresh: one more refusal does not pause everyone again
               ends(730s, c, kDenied), asks(731s, a)}},
        Story{"refusals more than ten minutes apart never pause everyone",
              {ends(0s, a, kDenied), ends(300s, b, kDenied), ends(600s, d, kDenied), asks(601s, c),
               ends(900s, c, kDenied), asks(901s, a)}}));

// Forty denials an hour apart: each earlier address's five-minute rest is over by the next denial,
// so only the one from hour 39 is still held. Forty refusals spread over hours never pause
// everyone. At 40 h that last rest is over too, and a turn() for any address leaves the pacer
// holding no addresses at all.
TEST(DialogPacer, RestingAddressesAreForgottenWhenTheirRestEnds) {
  DialogPacer pacer;
  for (int i = 0; i < 40; ++i) pacer.ended("10.0.3." + std::to_string(i), kDenied, t0 + std::chrono::hours(i));
  EXPECT_EQ(pacer.addresses(), 1u);
  EXPECT_EQ(pacer.paused_for(t0 + 40h), 0s);
  EXPECT_EQ(pacer.turn("10.0.3.0", t0 + 40h).kind, Kind::Ask);
  EXPECT_EQ(pacer.addresses(), 0u);
}

}  // namespace
}  // namespace ks
