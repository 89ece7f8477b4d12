/*
 * Tests ReadRetry, which after each clipboard read returns either a wait before the next try or
 * nullopt, meaning the result stands. Failures wait 100, 200, 400 and then 800 ms, and the fifth
 * failure stands. A good read or owner_changed starts the waits again from 100 ms.
 */
#include "clipboard/read_retry.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono_literals;
using Wait = std::optional<std::chrono::milliseconds>;

// One event the watcher sees: a read that succeeded or failed, or a new owner.
enum class Seen { Ok, Failed, NewOwner };

// The list of waits holds entries only for reads, so it is shorter than the list of events
// whenever a new owner appears.
struct Case {
  const char* name;
  std::vector<Seen> seen;
  // What after_read gives for each read, in order (a new owner gives nothing).
  std::vector<Wait> waits;
};

TEST(ClipReadRetry, EachOutcomeInTurn) {
  const Wait stands = std::nullopt;
  using enum Seen;
  const std::vector<Case> cases = {
      {"a good read stands", {Ok}, {stands}},
      {"failures wait longer each time, the fifth stands", {Failed, Failed, Failed, Failed, Failed},
       {100ms, 200ms, 400ms, 800ms, stands}},
      {"a good read after failures stands", {Failed, Failed, Ok}, {100ms, 200ms, stands}},
      {"after a good read, failures wait from the start", {Failed, Failed, Ok, Failed}, {100ms, 200ms, stands, 100ms}},
      {"once a failure stood, the next stand at once", {Failed, Failed, Failed, Failed, Failed, Failed, Failed},
       {100ms, 200ms, 400ms, 800ms, stands, stands, stands}},
      {"a good read brings the waits back", {Failed, Failed, Failed, Failed, Failed, Ok, Failed},
       {100ms, 200ms, 400ms, 800ms, stands, stands, 100ms}},
      {"a new owner gets tries of its own", {Failed, Failed, Failed, Failed, Failed, NewOwner, Failed, Failed},
       {100ms, 200ms, 400ms, 800ms, stands, 100ms, 200ms}},
      {"a new owner while waiting starts the waits anew", {Failed, Failed, Failed, NewOwner, Failed},
       {100ms, 200ms, 400ms, 100ms}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh ReadRetry, so no failure count carries over from an earlier case.
    ReadRetry retry;
    std::vector<Wait> got;
    for (Seen s : c.seen) {
      // A new owner produces no result of its own; it only resets the count that the next failed
      // read is measured against.
      if (s == NewOwner) retry.owner_changed();
      else got.push_back(retry.after_read(s == Ok));
    }
    EXPECT_EQ(got, c.waits) << c.name;
  }
}

}  // namespace
}  // namespace ks
