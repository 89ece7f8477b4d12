/*
 * Counts consecutive failed reads; after kTries of them it stops asking for retries until a
 * success or owner_changed resets it.
 */
#include "clipboard/read_retry.hpp"

namespace ks {

std::optional<std::chrono::milliseconds> ReadRetry::after_read(bool succeeded) {
  if (succeeded) {
    failures_ = 0;
    settled_on_failure_ = false;
    return std::nullopt;
  }
  if (settled_on_failure_) return std::nullopt;
  if (++failures_ == kTries) {
    failures_ = 0;
    settled_on_failure_ = true;
    return std::nullopt;
  }
  // Doubles each time: the third failure waits kFirstWait x 4.
  return kFirstWait * (1 << (failures_ - 1));
}

void ReadRetry::owner_changed() {
  failures_ = 0;
  settled_on_failure_ = false;
}

}  // namespace ks
