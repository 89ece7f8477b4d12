/*
 * Decides whether a PIN try is compared at all, counts the ones that are, and sets the per-peer
 * cool-downs and global pauses reported in a PinAttempt. attempt refuses cooling peers and pauses
 * first, then trims old state, counts the check, and only then calls check_pin.
 */
#include "config/pin_guard.hpp"

#include <algorithm>

namespace ks {
namespace {

constexpr auto kMinute = std::chrono::minutes(1);
constexpr auto kHour = std::chrono::hours(1);

}  // namespace

void PinGuard::forget_old(Clock::time_point now) {
  while (!checks_.empty() && now - checks_.front() >= kHour) checks_.pop_front();
  std::erase_if(peers_, [&](const auto& entry) {
    const Peer& p = entry.second;
    return now >= std::max(p.until, p.last) + kLongest;
  });
}

std::chrono::seconds PinGuard::paused_for(Clock::time_point now) const {
  // Rounded up, so 0.2 s left reads as 1 s and never as 0 while paused.
  return now < paused_until_ ? std::chrono::ceil<std::chrono::seconds>(paused_until_ - now) : std::chrono::seconds(0);
}

std::chrono::seconds PinGuard::count_check(Clock::time_point now) {
  // Quiet since the last check and the last pause: the pauses start again from the shortest.
  if (now - std::max(last_check_, paused_until_) >= kQuiet) next_pause_ = kFirstPause;
  last_check_ = now;
  checks_.push_back(now);
  const auto in_last_minute =
      std::count_if(checks_.begin(), checks_.end(), [&](auto t) { return now - t < kMinute; });
  // This check counts too: the 20th in a minute or the 30th in an hour starts a pause, yet is
  // itself still compared.
  if (static_cast<std::size_t>(in_last_minute) < kChecksPerMinute && checks_.size() < kChecksPerHour)
    return std::chrono::seconds(0);
  const auto length = next_pause_;
  paused_until_ = now + length;
  next_pause_ = std::min(next_pause_ * 2, kLongestPause);
  return length;
}

PinAttempt PinGuard::attempt(PairingPin& pin, const std::string& peer, std::string_view text, Clock::time_point now) {
  PinAttempt out;
  // Refused tries are never counted, so they cannot lengthen a pause or reach a ceiling.
  if (auto found = peers_.find(peer); found != peers_.end() && now < found->second.until) {
    out.kind = PinAttempt::Kind::PeerCooling;
    return out;
  }
  forget_old(now);
  if (now < paused_until_) {
    out.kind = PinAttempt::Kind::Paused;
    return out;
  }
  out.pause_began = count_check(now);

  out.check = check_pin(pin, text);
  if (out.check.kind == PinCheck::Kind::Accepted) {
    peers_.erase(peer);
    return out;
  }
  Peer& p = peers_[peer];
  p.last = now;
  // Cool-downs go 30, 60, 120, 240, 480, then 900 s for each later round; the wrong count restarts
  // for each round.
  if (++p.wrong >= kWrongInARow) {
    out.peer_cooldown = p.next;
    p.until = now + p.next;
    p.next = std::min(p.next * 2, kLongest);
    p.wrong = 0;
  }
  return out;
}

}  // namespace ks
