#pragma once
// Who may try the PIN, and when. Each peer (an IPv4 address, an IPv6 /64) that gets the PIN
// wrong five times in a row is refused for 30 s, doubling with each further round up to
// 15 minutes; and whoever asks, at most 20 PINs are checked in any minute. So a guesser
// slows itself down, while the person at the computer can still pair from another address.
// The check, its counting and the cool-downs are one step under the lock of the PIN.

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
    Paused,       // the checks of the last minute are used up: nothing was compared
  };
  Kind kind = Kind::Checked;
  PinCheck check = PinCheck::accepted();
  // Checked: the cool-down this try started for its peer, zero when none.
  std::chrono::seconds peer_cooldown{0};
  // Checked: this try used the last check of the minute; PIN pairing is paused this long.
  std::chrono::seconds pause_began{0};
};

class PinGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kLongest{15 * 60};
  static constexpr std::size_t kWrongInARow = 5;
  static constexpr std::size_t kChecksPerMinute = 20;

  // One pair_request's PIN from `peer`, checked against `pin` unless refused.
  PinAttempt attempt(PairingPin& pin, const std::string& peer, std::string_view text, Clock::time_point now);
  // How much longer every PIN is refused; zero while checks are left.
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

  std::unordered_map<std::string, Peer> peers_;
  std::deque<Clock::time_point> checks_;  // times of the checks within the last minute
};

}  // namespace ks
