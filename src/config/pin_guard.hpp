#pragma once
// Who may try the PIN, and when. Each peer (an IPv4 or IPv6 address) that gets the PIN
// wrong five times in a row is refused for 30 s, doubling with each further round up to
// 15 minutes. And whoever asks, at most 20 PINs are checked in any minute and 30 in any hour:
// reaching either pauses PIN pairing for a minute, and each pause that comes before PIN
// pairing has been quiet for 15 minutes lasts twice the one before, up to an hour. So a
// guesser on many addresses gets a few hundred checks a day, while the person at the computer
// can still pair from another address, or approve the phone in the dialog.
// The check, its counting and the pauses are one step under the lock of the PIN.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/pin.hpp"

namespace ks {

struct PinAttempt {
  enum class Kind {
    Checked,      // the PIN was compared: see `check`
    PeerCooling,  // this peer is in its cool-down: nothing was compared
    Paused,       // PIN pairing is paused: nothing was compared
  };
  Kind kind = Kind::Checked;
  PinCheck check = PinCheck::accepted();
  // Checked: the cool-down this try started for its peer, zero when none.
  std::chrono::seconds peer_cooldown{0};
  // Checked: this try reached a ceiling; PIN pairing is paused this long.
  std::chrono::seconds pause_began{0};
};

class PinGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kLongest{15 * 60};
  static constexpr std::size_t kWrongInARow = 5;
  static constexpr std::size_t kChecksPerMinute = 20;
  static constexpr std::size_t kChecksPerHour = 30;
  static constexpr std::chrono::seconds kFirstPause{60};
  static constexpr std::chrono::seconds kLongestPause{60 * 60};
  static constexpr std::chrono::seconds kQuiet{15 * 60};

  // One pair_request's PIN from `peer`, checked against `pin` unless refused.
  PinAttempt attempt(PairingPin& pin, const std::string& peer, std::string_view text, Clock::time_point now);
  // How much longer every PIN is refused; zero when PIN pairing is not paused.
  std::chrono::seconds paused_for(Clock::time_point now) const;
  // Peers remembered (bounded: forgotten 15 minutes after their last cool-down ends).
  std::size_t peers() const { return peers_.size(); }

 private:
  struct Peer {
    std::size_t wrong = 0;
    std::chrono::seconds next = kFirst;
    Clock::time_point until{};
    Clock::time_point last{};
  };
  void forget_old(Clock::time_point now);
  // Counts a check made now; pauses PIN pairing when it reaches a ceiling, giving the pause's length.
  std::chrono::seconds count_check(Clock::time_point now);

  std::unordered_map<std::string, Peer> peers_;
  std::deque<Clock::time_point> checks_;  // times of the checks within the last hour
  Clock::time_point paused_until_{};
  Clock::time_point last_check_{};
  std::chrono::seconds next_pause_ = kFirstPause;
};

}  // namespace ks
