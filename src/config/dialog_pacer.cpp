/*
 * Tracks per-address rests and a sliding window of denied or unanswered dialogs. turn() and
 * ended() both prune expired state first.
 */
#include "config/dialog_pacer.hpp"

namespace ks {
void DialogPacer::forget_old(Clock::time_point now) {
  while (!refused_.empty() && now - refused_.front() >= kWindow) refused_.pop_front();
  std::erase_if(resting_, [&](const auto& entry) { return now >= entry.second; });
}

std::chrono::seconds DialogPacer::paused_for(Clock::time_point now) const {
  if (now >= everyone_until_) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(everyone_until_ - now);
}

DialogTurn DialogPacer::turn(const std::string& peer, Clock::time_point now) {
  forget_old(now);
  // The rest for everyone is checked before the address's own rest.
  if (auto left = paused_for(now); left.count() > 0) return {DialogTurn::Kind::EveryoneResting, left};
  if (auto found = resting_.find(peer); found != resting_.end())
    return {DialogTurn::Kind::AddressResting, std::chrono::ceil<std::chrono::seconds>(found->second - now)};
  return {};
}

std::chrono::seconds DialogPacer::ended(const std::string& peer, DialogEnd end, Clock::time_point now) {
  if (end == DialogEnd::Approved) return std::chrono::seconds(0);
  forget_old(now);
  resting_[peer] = now + kAddressRest;
  refused_.push_back(now);
  // For example, refusals at 0, 4 and 9 minutes start a 10-minute rest for everyone on the third.
  // A refusal during that rest only rests its address.
  if (refused_.size() < kRefusedForEveryone || now < everyone_until_) return std::chrono::seconds(0);
  // The rest starts afresh: the dialogs that caused it do not count towards the next one.
  refused_.clear();
  everyone_until_ = now + kEveryoneRest;
  return kEveryoneRest;
}

}  // namespace ks
