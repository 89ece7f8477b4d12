#pragma once
// After a PIN lock-out every pairing attempt is refused for a while, so that the four-digit
// PIN cannot be guessed by reconnecting over and over: 30 s after the first lock-out,
// doubling with each further one up to 15 minutes, back to 30 s after a successful pairing.

#include <chrono>
#include <mutex>

namespace ks {

class PairingCooldown {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kLongest{15 * 60};

  // Whether pairing is refused at `now`.
  bool refusing(Clock::time_point now) const;
  // Starts the next cool-down at `now` and returns its length.
  std::chrono::seconds lock_out(Clock::time_point now);
  // A successful pairing: the next lock-out starts from 30 s again.
  void paired();

 private:
  mutable std::mutex mutex_;
  std::chrono::seconds next_ = kFirst;
  Clock::time_point until_{};
};

// The one cool-down of this process, shared by every session.
PairingCooldown& pairing_cooldown();

}  // namespace ks
