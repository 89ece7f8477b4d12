/*
 * A process-wide, mutex-guarded cool-down. lock_out starts a period of the current length and
 * doubles the next one up to kLongest (30, 60, 120 … 900 s). paired resets both, and refusing
 * compares now with the period's end.
 */
#include "dispatch/dispatch_cooldown.hpp"

#include <algorithm>

namespace ks {

bool PairingCooldown::refusing(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return now < until_;
}

std::chrono::seconds PairingCooldown::lock_out(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto length = next_;
  until_ = now + length;
  next_ = std::min(next_ * 2, std::chrono::seconds(kLongest));
  return length;
}

void PairingCooldown::paired() {
  std::lock_guard lock(mutex_);
  next_ = kFirst;
  until_ = {};
}

PairingCooldown& pairing_cooldown() {
  static PairingCooldown cooldown;
  return cooldown;
}

}  // namespace ks
